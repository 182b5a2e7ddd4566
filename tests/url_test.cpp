#include "net/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kDefaultPassword[] = "quovel-updater@quovel.invalid";

// Control bytes made readable for SCOPED_TRACE.
std::string Visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte >= 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

struct UrlRow {
  std::string url;
  bool parsed;
  ProtocolKind kind;
  std::string user;
  std::string password;
  std::string host;
  std::int32_t port;
  std::string rawPath;
  std::string path;
  std::string urlWithoutLogin;
  std::string referer;
  bool isDirectory;
};

// Each row runs on a fresh object, so for a refused URL the row shows what the
// transfer objects (which never test Parse's result) would connect with: only
// the fields of the steps that accepted their part are set.
TEST(ParsedUrlTest, SplitsUrlsIntoTheirParts) {
  const std::string anon = "anonymous";
  const std::string pw = kDefaultPassword;
  const std::vector<UrlRow> rows = {
      // url, parsed, kind, user, password, host, port, rawPath, path, urlWithoutLogin, referer, isDirectory
      {"http://h/", true, kProtocolHttp, anon, pw, "h", 80, "/", "/", "http://h/", "http://h", false},
      {"HTTP://H:81/a b.zip", true, kProtocolHttp, anon, pw, "H", 81, "/a b.zip", "/a%20b.zip",
       "HTTP://H:81/a b.zip", "HTTP://H:81", false},
      {"ftp://h/pub/a%20b.bin", true, kProtocolFtp, anon, pw, "h", 21, "/pub/a%20b.bin",
       "/pub/a b.bin", "ftp://h/pub/a%20b.bin", "", false},
      {"FtP://h/f", true, kProtocolFtp, anon, pw, "h", 21, "/f", "/f", "FtP://h/f", "", false},
      // A folder: refused, and the path is never filled.
      {"ftp://h/pub/", false, kProtocolFtp, anon, pw, "h", 21, "/pub/", "", "ftp://h/pub/", "",
       true},
      // No '/' after the host: refused before host and port are set.
      {"http://h", false, kProtocolHttp, anon, pw, "", 0, "", "", "", "", false},
      {"ftp://h", false, kProtocolFtp, anon, pw, "", 0, "", "", "", "", false},
      // An empty port text is port 0.
      {"http://h:/x", true, kProtocolHttp, anon, pw, "h", 0, "/x", "/x", "http://h:/x", "http://h:",
       false},
      {"http:///x", true, kProtocolHttp, anon, pw, "", 80, "/x", "/x", "http:///x", "http://",
       false},
      // A ':' in first place is part of the host.
      {"http://:81/x", true, kProtocolHttp, anon, pw, ":81", 80, "/x", "/x", "http://:81/x",
       "http://:81", false},
      {"http://h:65536/x", true, kProtocolHttp, anon, pw, "h", 65536, "/x", "/x",
       "http://h:65536/x", "http://h:65536", false},
      {"http://h:123456/x", false, kProtocolHttp, anon, pw, "h", 0, "", "", "", "", false},
      {"http://h:8a/x", false, kProtocolHttp, anon, pw, "h", 0, "", "", "", "", false},
      // The referer ends at the last '/', even inside the query.
      {"http://h/x?u=/y", true, kProtocolHttp, anon, pw, "h", 80, "/x?u=/y", "/x?u=/y",
       "http://h/x?u=/y", "http://h/x?u=", false},
      {"gopher://h/x", false, kProtocolUnsupported, "", "", "", 0, "", "", "", "", false},
      {"ftp:/h", false, kProtocolUnsupported, "", "", "", 0, "", "", "", "", false},
      {"ftp://", false, kProtocolUnsupported, "", "", "", 0, "", "", "", "", false},
      // Only the byte 32 is trimmed.
      {"  http://h/x  ", true, kProtocolHttp, anon, pw, "h", 80, "/x", "/x", "http://h/x",
       "http://h", false},
      {"\thttp://h/x", false, kProtocolUnsupported, "", "", "", 0, "", "", "", "", false},
      {"      ", false, kProtocolUnsupported, "", "", "", 0, "", "", "", "", false},

      // Login cases.
      // User and password as written; the host starts behind the '@' and the
      // login leaves the URL with its '@'.
      {"ftp://joe:se%20cret@h:2121/pub/f.bin", true, kProtocolFtp, "joe", "se%20cret", "h", 2121,
       "/pub/f.bin", "/pub/f.bin", "ftp://h:2121/pub/f.bin", "", false},
      // The last '@' of the login part ends it; the password keeps ':' and '@'.
      {"http://joe:pa:ss@word@h/d/f", true, kProtocolHttp, "joe", "pa:ss@word", "h", 80, "/d/f",
       "/d/f", "http://h/d/f", "http://h/d", false},
      // A login without ':', or with an empty password, is refused.
      {"http://joe@h/f", false, kProtocolHttp, "", "", "", 0, "", "", "", "", false},
      {"http://joe:@h/f", false, kProtocolHttp, "", "", "", 0, "", "", "", "", false},
      // An empty user name is accepted.
      {"http://:pw@h/f", true, kProtocolHttp, "", "pw", "h", 80, "/f", "/f", "http://h/f",
       "http://h", false},
      // An '@' in the path is no login; the host ends at the first '/'.
      {"http://h/a@b/c", true, kProtocolHttp, anon, pw, "h", 80, "/a@b/c", "/a@b/c",
       "http://h/a@b/c", "http://h/a@b", false},
      {"ftp://h/x:y@z/f", true, kProtocolFtp, anon, pw, "h", 21, "/x:y@z/f", "/x:y@z/f",
       "ftp://h/x:y@z/f", "", false},

      // Control bytes never reach a protocol line through the login or host:
      // the URL is refused and the field is left unset.
      {"ftp://us\r\ner:pw@h/f", false, kProtocolFtp, "", "", "", 0, "", "", "", "", false},
      {"ftp://user:pw\r\nDELE x@h/f", false, kProtocolFtp, "user", "", "", 0, "", "", "", "",
       false},
      {"http://h\r\nX-Evil:1/f", false, kProtocolHttp, anon, pw, "", 0, "", "", "", "", false},
      {"http://h\x7f/f", false, kProtocolHttp, anon, pw, "", 0, "", "", "", "", false},
      {std::string("http://h\0x:80/f", 15), false, kProtocolHttp, anon, pw, "", 0, "", "", "", "",
       false},
      // In an HTTP path they are escaped, and escaped in the referer too.
      {"http://h/a\r\nHost: evil/b", true, kProtocolHttp, anon, pw, "h", 80, "/a\r\nHost: evil/b",
       "/a%0D%0AHost:%20evil/b", "http://h/a\r\nHost: evil/b", "http://h/a%0D%0AHost: evil", false},
      // An FTP path is decoded as written; the FTP client refuses CR LF there.
      {"ftp://h/a%0D%0Ab", true, kProtocolFtp, anon, pw, "h", 21, "/a%0D%0Ab", "/a\r\nb",
       "ftp://h/a%0D%0Ab", "", false},
  };
  for (const UrlRow& row : rows) {
    SCOPED_TRACE(Visible(row.url));
    ParsedUrl url;
    EXPECT_EQ(row.parsed, url.Parse(row.url));
    EXPECT_EQ(row.kind, url.GetKind());
    EXPECT_EQ(row.user, url.GetUser());
    EXPECT_EQ(row.password, url.GetPassword());
    EXPECT_EQ(row.host, url.GetHost());
    EXPECT_EQ(row.port, url.GetPort());
    EXPECT_EQ(row.rawPath, url.GetRawPath());
    EXPECT_EQ(row.path, url.GetPath());
    EXPECT_EQ(row.urlWithoutLogin, url.GetUrlWithoutLogin());
    EXPECT_EQ(row.referer, url.GetReferer());
    EXPECT_EQ(row.isDirectory, url.IsDirectory());
  }
}

TEST(ParsedUrlTest, EnforcesLengthLimitsAtTheirEdges) {
  const std::string user29(29, 'u');
  const std::string pass29(29, 'p');
  const std::string host255(255, 'h');
  // Presigned addresses run to several KiB: 8192 bytes are taken.
  const std::string url8192 = "http://h/" + std::string(8183, 'a');
  ASSERT_EQ(8192u, url8192.size());
  struct Row {
    const char* what;
    std::string url;
    bool parsed;
  };
  const std::vector<Row> rows = {
      {"user of 29", "ftp://" + user29 + ":p@h/f", true},
      {"user of 30", "ftp://" + user29 + "u:p@h/f", false},
      {"password of 29", "ftp://u:" + pass29 + "@h/f", true},
      {"password of 30", "ftp://u:" + pass29 + "p@h/f", false},
      {"URL of 8192", url8192, true},
      {"URL of 8193", url8192 + "a", false},
      {"URL of 8192 between spaces", "  " + url8192 + " ", true},
      {"URL of 8192 with a fragment behind it", url8192 + "#sha256=" + std::string(64, '0'), true},
      {"host of 255", "http://" + host255 + "/f", true},
      {"host of 256", "http://" + host255 + "h/f", false},
      {"host of 255 with port", "http://" + host255 + ":80/f", true},
      {"host of 256 with port", "http://" + host255 + "h:80/f", false},
      {"port of 5 digits", "http://h:99999/f", true},
      {"port of 6 digits", "http://h:000080/f", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ParsedUrl url;
    EXPECT_EQ(row.parsed, url.Parse(row.url));
  }
  ParsedUrl tooLong;
  EXPECT_FALSE(tooLong.Parse(url8192 + "a"));
  EXPECT_EQ(tooLong.GetFailure(), ParsedUrl::Failure::kTooLong);

  ParsedUrl longest;
  ASSERT_TRUE(longest.Parse("ftp://" + user29 + ":" + pass29 + "@" + host255 + ":99999/f"));
  EXPECT_EQ(user29, longest.GetUser());
  EXPECT_EQ(pass29, longest.GetPassword());
  EXPECT_EQ(host255, longest.GetHost());
  EXPECT_EQ(99999, longest.GetPort());
}

TEST(ParsedUrlTest, EscapePathLeavesOnlySafeBytes) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"/a b", "/a%20b"},
      {"/%41%2f%2F", "/%41%2f%2F"},  // escapes already written pass
      {"/100%", "/100%25"},
      {"/%4", "/%254"},
      {"/%4g%zz%", "/%254g%25zz%25"},
      {"\x01\x1f\x7f\x80\xff", "%01%1F%7F%80%FF"},
      {std::string("/a\0b", 4), "/a%00b"},
      {"/\xd6\xd0\xce\xc4.exe", "/%D6%D0%CE%C4.exe"},  // GBK bytes
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/AZaz09!#$&'()*+,-.:;=?@[]_~", "/AZaz09!#$&'()*+,-.:;=?@[]_~"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Visible(row.in));
    EXPECT_EQ(row.out, ParsedUrl::EscapePath(row.in));
  }
}

TEST(ParsedUrlTest, DecodePercentDecodesOnceFromLeftToRight) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"/a%20b", "/a b"},
      {"%2541", "%41"},  // decoded once: never "A"
      {"%%41", "%A"},
      {"%4a%4A", "JJ"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%00", std::string("\0", 1)},
      {"%D6%d0", "\xd6\xd0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(row.out, ParsedUrl::DecodePercent(row.in));
  }
  // Only the first 8193 bytes (a whole path) are decoded; the rest is dropped.
  EXPECT_EQ(std::string(8192, 'a') + "%",
            ParsedUrl::DecodePercent(std::string(8192, 'a') + "%41"));
}

TEST(ParsedUrlTest, GetFileNameIsTheDecodedLastComponent) {
  struct Row {
    std::string url;
    std::string name;
  };
  const std::vector<Row> rows = {
      {"http://h/dir/setup%20v2.exe", "setup v2.exe"},
      {"ftp://u:p@h/pub/a%2541", "a%41"},
      {"http://h/a%2Fb", "a/b"},  // split before decoding
      {"http://h/x?u=/y", "y"},
      {"http://h/", ""},
      {"ftp://h/pub/", ""},  // a refused folder still has its raw path
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    ParsedUrl url;
    url.Parse(row.url);
    EXPECT_EQ(row.name, url.GetFileName());
  }
  EXPECT_EQ("", ParsedUrl().GetFileName());
}

TEST(ParsedUrlTest, ComposeUrlWithLoginReplacesTheLogin) {
  struct Row {
    const char* url;
    const char* user;
    const char* password;
    bool composed;
    const char* out;  // "untouched" when refused
  };
  const std::vector<Row> rows = {
      {"ftp://h/f", "u", "p", true, "ftp://u:p@h/f"},
      {"ftp://old:pw@h:2121/f", "u", "p@ss", true, "ftp://u:p@ss@h:2121/f"},
      {"http://h/a@b", "u", "p", true, "http://u:p@h/a@b"},
      {"ftp://h/f", "", "p", false, "untouched"},
      {"ftp://h/f", "u", "", false, "untouched"},
      {"http:/h/x", "u", "p", false, "untouched"},  // no "//"
      {"h", "u", "p", false, "untouched"},          // no two slashes
      {"a@b/c/d", "u", "p", false, "untouched"},    // '@' before any '/'
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    std::string out = "untouched";
    EXPECT_EQ(row.composed, ParsedUrl::ComposeUrlWithLogin(row.url, row.user, row.password, out));
    EXPECT_EQ(row.out, out);
  }

  std::string composed;
  ASSERT_TRUE(ParsedUrl::ComposeUrlWithLogin("ftp://h/f", "me", "a:b@c", composed));
  ParsedUrl url;
  ASSERT_TRUE(url.Parse(composed));
  EXPECT_EQ("me", url.GetUser());
  EXPECT_EQ("a:b@c", url.GetPassword());
  EXPECT_EQ("h", url.GetHost());
}

TEST(ParsedUrlTest, PresetRefererIsKept) {
  ParsedUrl url;
  url.SetReferer("http://elsewhere/page");
  ASSERT_TRUE(url.Parse("http://h/d/f"));
  EXPECT_EQ("http://elsewhere/page", url.GetReferer());
}

TEST(ParsedUrlTest, AnonymousLoginUsesTheDefaultPassword) {
  EXPECT_EQ(kDefaultPassword, ParsedUrl::DefaultPassword());
  ParsedUrl anonymous;
  anonymous.Parse("ftp://h/f");
  ParsedUrl withLogin;
  withLogin.Parse("ftp://u:p@h/f");

  EXPECT_EQ("anonymous", anonymous.GetUser());
  EXPECT_EQ(kDefaultPassword, anonymous.GetPassword());
  EXPECT_EQ("p", withLogin.GetPassword());
}

}  // namespace

namespace {

// What the newer address forms give: https, IPv6 literals in brackets, the
// fragment kept apart, dot segments resolved, and why a URL was refused.
TEST(ParsedUrlTest, HttpsIpv6FragmentsAndDotSegments) {
  struct Row {
    std::string url;
    bool parsed;
    ProtocolKind kind;
    std::string host;
    std::int32_t port;
    std::string path;
    std::string fragment;
    ParsedUrl::Failure failure;
  };
  using F = ParsedUrl::Failure;
  const std::vector<Row> rows = {
      {"https://h/f", true, kProtocolHttps, "h", 443, "/f", "", F::kNone},
      {"HTTPS://h:8443/f", true, kProtocolHttps, "h", 8443, "/f", "", F::kNone},
      {"http://[::1]/f", true, kProtocolHttp, "::1", 80, "/f", "", F::kNone},
      {"http://[2001:db8::7]:8080/f", true, kProtocolHttp, "2001:db8::7", 8080, "/f", "", F::kNone},
      {"ftp://u:p@[::1]:2121/pub/f", true, kProtocolFtp, "::1", 2121, "/pub/f", "", F::kNone},
      {"http://::1/f", false, kProtocolHttp, "", 0, "", "", F::kHost},
      {"http://[::1/f", false, kProtocolHttp, "", 0, "", "", F::kHost},
      {"http://[example.org]/f", false, kProtocolHttp, "", 0, "", "", F::kHost},
      {"http://[::1]x/f", false, kProtocolHttp, "", 0, "", "", F::kHost},
      {"http://[::1]:8a/f", false, kProtocolHttp, "::1", 80, "", "", F::kPort},
      {"http://h/f.bin#sha256=ab", true, kProtocolHttp, "h", 80, "/f.bin", "sha256=ab", F::kNone},
      {"http://h/a/./b/../c?x=/../y", true, kProtocolHttp, "h", 80, "/a/c?x=/../y", "", F::kNone},
      {"ftp://h/a/../f", true, kProtocolFtp, "h", 21, "/f", "", F::kNone},
      {"gopher://h/f", false, kProtocolUnsupported, "", 0, "", "", F::kUnsupported},
      {"http://h", false, kProtocolHttp, "", 0, "", "", F::kNoPath},
      {"http://u@h/f", false, kProtocolHttp, "", 0, "", "", F::kLogin},
      {"ftp://h/pub/", false, kProtocolFtp, "h", 21, "", "", F::kFolder},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    ParsedUrl url;
    EXPECT_EQ(url.Parse(row.url), row.parsed);
    EXPECT_EQ(url.GetKind(), row.kind);
    EXPECT_EQ(url.GetHost(), row.host);
    EXPECT_EQ(url.GetPort(), row.port);
    EXPECT_EQ(url.GetPath(), row.path);
    EXPECT_EQ(url.GetFragment(), row.fragment);
    EXPECT_EQ(url.GetFailure(), row.failure);
  }
  EXPECT_EQ(ParsedUrl::HostForUrl("::1"), "[::1]");
  EXPECT_EQ(ParsedUrl::HostForUrl("h.example"), "h.example");
}

// The name a downloaded file gets: the last path segment, decoded, without
// query or fragment; names that could leave the folder or that Windows
// cannot create are refused on every platform.
TEST(ParsedUrlTest, FileNamesComeFromTheDecodedLastSegment) {
  struct Row {
    const char* url;
    bool safe;
    std::string name;
  } rows[] = {
      {"http://h/pub/setup.exe", true, "setup.exe"},
      {"http://h/f.bin?v=2", true, "f.bin"},
      {"https://h/my%20file.bin#sha256=00", true, "my file.bin"},
      {"http://h/d/?x=1", false, ""},
      {"ftp://h/a%2Fb", false, "a/b"},
      {"http://h/%2e%2e", false, ".."},
      {"http://h/.", false, "."},
      {"http://h/a%5Cb", false, "a\\b"},
      {"http://h/a:b", false, "a:b"},
      {"http://h/a%3Fb", false, "a?b"},
      {"http://h/a*b", false, "a*b"},
      {"http://h/a%22b", false, "a\"b"},
      {"http://h/a%3Cb%3E", false, "a<b>"},
      {"http://h/a%7Cb", false, "a|b"},
      {"http://h/a%0Ab", false, "a\nb"},
      {"http://h/%D6%D0.exe", true, "\xd6\xd0.exe"},
      {"http://h", false, ""},
      // Addresses that Parse refuses still name a file (the open then fails).
      {"  http://h/x.bin  ", true, "x.bin"},
      {"gopher://h/x.bin", true, "x.bin"},
      {"http://u@h/x.bin", true, "x.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    std::string name;
    EXPECT_EQ(ParsedUrl::FileNameOf(row.url, &name), row.safe);
    EXPECT_EQ(name, row.name);
    // The address parsed once where it enters gives the same name.
    const ParsedUrl parsed = ParsedUrl::Of(row.url);
    EXPECT_EQ(parsed.GetTargetFileName(), row.name);
    EXPECT_EQ(parsed.GetText(), row.url);
  }
}

// Names Windows opens as a device or shortens are refused on every
// platform, so that an address installs the same file everywhere; names that
// only look like one pass.
TEST(ParsedUrlTest, DeviceNamesAndTrailingDotsOrSpacesAreRefused) {
  struct Row {
    const char* name;
    bool safe;
  } rows[] = {
      {"CON", false},        {"con.txt", false},       {"Aux", false},
      {"NUL", false},        {"prn.tar.gz", false},    {"COM1.dll", false},
      {"com0", false},       {"COM9.bin", false},      {"lpt9.bin", false},
      {"LPT0", false},       {"CON .txt", false},      {"COM\xC2\xB9", false},
      {"lpt\xC2\xB2.bin", false}, {"Com\xC2\xB3.x", false},
      {"a.dll.", false},     {"a.dll ", false},        {"a. ", false},
      {"COM10.bin", true},   {"CONSOLE.txt", true},    {"LPT.bin", true},
      {"icon.png", true},    {"com1x.txt", true},      {"COM\xC2\xB4", true},
      {"x.con", true},       {"a.dll.x", true},        {" a.dll", true},
      {"nul_setup.exe", true}, {"COM\xE2\x81\xB4", true},  // superscript four: no device
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParsedUrl::IsSafeFileName(row.name), row.safe);
  }
}

}  // namespace
