// Fuzzes the URL parser on any bytes: ParsedUrl::Parse, GetFileName,
// ComposeUrlWithLogin, EscapePath and DecodePercent, and the signature a
// fragment carries (release/release.h), with what the headers promise as checks.
//
// Input: the URL itself. For ComposeUrlWithLogin the input is cut at its
// first two tabs into URL, user name and password ("fuzzuser" and "fuzzpass"
// when missing).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_peer.h"  // FUZZ_CHECK
#include "release/release.h"
#include "net/url.h"

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// No byte that would end or break a protocol line (USER, Host:, Referer:).
bool FreeOfControlBytes(const std::string& text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return false;
  }
  return true;
}

// Fit for an HTTP request line: printable ASCII without the unsafe
// characters, and every '%' the start of an escape.
bool IsEscapedPath(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= 32 || byte >= 127) return false;
    if (std::string("\"<>\\^`{|}").find(text[i]) != std::string::npos) return false;
    if (text[i] == '%' && !(i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])))
      return false;
  }
  return true;
}

void CheckParse(const std::string& text) {
  ParsedUrl url;
  const bool ok = url.Parse(text);
  FUZZ_CHECK(url.GetKind() == ParsedUrl::DetectKind(ParsedUrl::TrimSpaces(text)));

  // A field is written only once accepted, so its limits hold either way.
  FUZZ_CHECK(url.GetUser().size() <= ParsedUrl::kMaxLoginLength);
  FUZZ_CHECK(url.GetPassword() == ParsedUrl::DefaultPassword() ||
             url.GetPassword().size() <= ParsedUrl::kMaxLoginLength);
  FUZZ_CHECK(url.GetHost().size() <= ParsedUrl::kMaxHostLength);
  FUZZ_CHECK(FreeOfControlBytes(url.GetUser()));
  FUZZ_CHECK(FreeOfControlBytes(url.GetPassword()));
  FUZZ_CHECK(FreeOfControlBytes(url.GetHost()));
  FUZZ_CHECK(url.GetPort() >= 0 && url.GetPort() <= 99999);
  FUZZ_CHECK(url.GetRawPath().size() <= ParsedUrl::kMaxPathLength);
  const std::string fileName = url.GetFileName();
  FUZZ_CHECK(fileName.size() <= url.GetRawPath().size());

  if (ok) {
    FUZZ_CHECK(!url.GetRawPath().empty() && url.GetRawPath()[0] == '/');
    FUZZ_CHECK(!url.IsDirectory());
    if (url.GetKind() == kProtocolHttp || url.GetKind() == kProtocolHttps) {
      FUZZ_CHECK(url.GetPath() == ParsedUrl::EscapePath(url.GetRawPath()));
      FUZZ_CHECK(FreeOfControlBytes(url.GetReferer()));
    } else {
      FUZZ_CHECK(url.GetKind() == kProtocolFtp);
      FUZZ_CHECK(url.GetPath() == ParsedUrl::DecodePercent(url.GetRawPath()));
    }
  }

  // Parsing the same text again on the used object changes nothing.
  ParsedUrl again = url;
  FUZZ_CHECK(again.Parse(text) == ok);
  FUZZ_CHECK(again.GetHost() == url.GetHost() && again.GetPort() == url.GetPort() &&
             again.GetUser() == url.GetUser() && again.GetPassword() == url.GetPassword() &&
             again.GetPath() == url.GetPath() && again.GetReferer() == url.GetReferer() &&
             again.IsDirectory() == url.IsDirectory());

  // A referer set beforehand is kept.
  ParsedUrl preset;
  preset.SetReferer("http://referer.fuzz.test/page");
  preset.Parse(text);
  FUZZ_CHECK(preset.GetReferer() == "http://referer.fuzz.test/page");

  // A signature the fragment carries comes back the same from its own text.
  std::string der;
  const std::int32_t signature = release::SignatureOf(url, &der);
  FUZZ_CHECK(signature == 0 || signature == release_error::kUnsigned ||
             signature == release_error::kSignatureMalformed);
  if (signature == 0) {
    std::string again;
    FUZZ_CHECK(release::SignatureOf(
                   ParsedUrl::Of("http://h/f#sig=" + release::EncodeSignature(der)), &again) == 0);
    FUZZ_CHECK(again == der);
  }
}

void CheckCompose(const std::string& text) {
  const std::size_t firstTab = text.find('\t');
  const std::size_t secondTab =
      firstTab == std::string::npos ? std::string::npos : text.find('\t', firstTab + 1);
  const std::string url = text.substr(0, firstTab);
  std::string user = "fuzzuser";
  std::string password = "fuzzpass";
  if (firstTab != std::string::npos) {
    user = text.substr(firstTab + 1, secondTab == std::string::npos ? std::string::npos
                                                                    : secondTab - firstTab - 1);
  }
  if (secondTab != std::string::npos) password = text.substr(secondTab + 1);

  std::string output = "untouched";
  if (!ParsedUrl::ComposeUrlWithLogin(url, user, password, output)) {
    FUZZ_CHECK(output == "untouched");
    return;
  }
  FUZZ_CHECK(!user.empty() && !password.empty());
  FUZZ_CHECK(output.find("//" + user + ":" + password + "@") != std::string::npos);

  // A login that the parser can take back (a user name without ':', '@',
  // '/' or '#', a password without '/' or '#' (which starts the fragment),
  // both short and printable) comes back out of the new URL, which
  // otherwise names what the old one named.
  ParsedUrl before;
  if (!before.Parse(url) || output.size() > ParsedUrl::kMaxUrlLength ||
      user.find_first_of(":@/#") != std::string::npos ||
      password.find_first_of("/#") != std::string::npos ||
      user.size() > ParsedUrl::kMaxLoginLength || password.size() > ParsedUrl::kMaxLoginLength ||
      !FreeOfControlBytes(user) || !FreeOfControlBytes(password)) {
    return;
  }
  ParsedUrl after;
  FUZZ_CHECK(after.Parse(output));
  FUZZ_CHECK(after.GetUser() == user && after.GetPassword() == password);
  FUZZ_CHECK(after.GetKind() == before.GetKind() && after.GetHost() == before.GetHost() &&
             after.GetPort() == before.GetPort() && after.GetPath() == before.GetPath() &&
             after.GetUrlWithoutLogin() == before.GetUrlWithoutLogin());
}

void CheckEscapeAndDecode(const std::string& text) {
  const std::string escaped = ParsedUrl::EscapePath(text);
  FUZZ_CHECK(IsEscapedPath(escaped));
  FUZZ_CHECK(ParsedUrl::EscapePath(escaped) == escaped);
  if (text.find('%') == std::string::npos && escaped.size() <= ParsedUrl::kMaxDecodeLength) {
    FUZZ_CHECK(ParsedUrl::DecodePercent(escaped) == text);
  }

  const std::string decoded = ParsedUrl::DecodePercent(text);
  FUZZ_CHECK(decoded.size() <= text.size() && decoded.size() <= ParsedUrl::kMaxDecodeLength);

  const std::string trimmed = ParsedUrl::TrimSpaces(text);
  FUZZ_CHECK(trimmed.empty() || (trimmed.front() != ' ' && trimmed.back() != ' '));
}

// The name a file gets from an address, and the target of a Location.
void CheckNameAndReference(const std::string& text) {
  std::string name;
  if (ParsedUrl::FileNameOf(text, &name)) {
    FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    FUZZ_CHECK(FreeOfControlBytes(name));
    FUZZ_CHECK(name.find_first_of("<>:\"/\\|?*") == std::string::npos);
  }
  const std::string target = ParsedUrl::Resolve("http://h.fuzz.test/a/b/c.bin?x=1", text);
  FUZZ_CHECK(target.find('#') == std::string::npos);
  // The path (after any "scheme://authority", before the query) holds no
  // dot segment.
  std::string path = target.substr(0, target.find('?'));
  const std::size_t authority = path.find("//");
  if (authority != std::string::npos && path.find_first_of("/?", 0) == authority) {
    const std::size_t slash = path.find('/', authority + 2);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  FUZZ_CHECK(path.find("/../") == std::string::npos && path.find("/./") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckParse(text);
  CheckCompose(text);
  CheckEscapeAndDecode(text);
  CheckNameAndReference(text);
  return 0;
}
