#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/platform.h"
#include "platform/text.h"

namespace {

// ParseLogin sets these when the address carries no login; the password reaches it through
// DefaultPassword.
constexpr char kAnonymousUser[] = "anonymous";
constexpr char kAnonymousPassword[] = "quovel-updater@quovel.invalid";
// Indexed by a 4-bit nibble value in AppendEscaped.
constexpr char kUpperHex[] = "0123456789ABCDEF";


// True only when two hex digits follow the '%' inside text: in "a%41" (percentAt 1) it holds,
// while "a%4" at the end fails because percentAt + 2 is not below the size.
bool IsHexEscape(const std::string& text, std::size_t percentAt) {
  return percentAt + 2 < text.size() && ::text::HexDigitValue(text[percentAt + 1]) >= 0 &&
         ::text::HexDigitValue(text[percentAt + 2]) >= 0;
}

// Writes one byte as '%' and two upper-case hex digits: a space (0x20) becomes "%20", byte 0xE9
// becomes "%E9".
void AppendEscaped(std::string& out, unsigned char byte) {
  out += '%';
  out += kUpperHex[byte >> 4];
  out += kUpperHex[byte & 0x0F];
}

// The referer is cut from the URL as written, so it may still hold the raw
// bytes that EscapePath hides in the path; escape the ones that would break
// the "Referer:" line and leave the rest as written.
std::string EscapeControlBytes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each byte that IsControlByte accepts becomes a %XY escape; every other byte is copied
  // unchanged.
  for (char c : text) {
    if (::text::IsControlByte(c)) {
      AppendEscaped(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// The '@' that ends the login part. Read from the end of the URL, the first
// '@' whose nearest '/' to the left is the second slash of the "//" after the
// scheme counts: an '@' in the path never does, and of several '@' in the
// login part the last one ends it (a password may hold '@'). Those '@' are
// exactly the ones between the "//" and the next '/'. Reaching an '@' with no
// '/' to its left at all is an error.
struct LoginSeparator {
  // loginStart and at are meaningful only with kFound.
  enum Result { kNone, kFound, kError } result = kNone;
  std::size_t loginStart = 0;  // behind the "//"
  std::size_t at = 0;          // the '@'
};

LoginSeparator FindLoginSeparator(const std::string& url) {
  LoginSeparator found;
  const std::size_t firstSlash = url.find('/');
  if (firstSlash == std::string::npos) {
    if (url.find('@') != std::string::npos) found.result = LoginSeparator::kError;
    return found;
  }
  const std::size_t segmentStart = firstSlash + 2;
  // segmentStart <= size keeps url[firstSlash + 1] inside the string when the first '/' is the
  // last byte.
  if (segmentStart <= url.size() && url[firstSlash + 1] == '/') {
    std::size_t segmentEnd = url.find('/', segmentStart);
    if (segmentEnd == std::string::npos) segmentEnd = url.size();
    if (segmentEnd > segmentStart) {
      // rfind from segmentEnd - 1 takes the last '@' of the segment, so a password holding '@'
      // stays whole; the >= check rejects an '@' found left of the "//".
      const std::size_t at = url.rfind('@', segmentEnd - 1);
      if (at != std::string::npos && at >= segmentStart) {
        found.result = LoginSeparator::kFound;
        found.loginStart = segmentStart;
        found.at = at;
        return found;
      }
    }
  }
  // With no '@' in the login segment, an '@' before the first '/' is an error; npos never compares
  // below firstSlash, and an '@' in the path is allowed.
  if (url.find('@') < firstSlash) found.result = LoginSeparator::kError;
  return found;
}

// The URL without user name, ':', password and '@'.
bool StripLoginText(const std::string& url, std::string& output) {
  // Fewer than two '/' fails here, so WithoutLogin then keeps the text unchanged.
  const std::size_t firstSlash = url.find('/');
  if (firstSlash == std::string::npos ||
      url.find('/', firstSlash + 1) == std::string::npos) {
    return false;
  }
  const LoginSeparator separator = FindLoginSeparator(url);
  switch (separator.result) {
    case LoginSeparator::kError:
      return false;
    case LoginSeparator::kNone:
      output = url;
      return true;
    case LoginSeparator::kFound:
      output = url.substr(0, separator.loginStart) + url.substr(separator.at + 1);
      return true;
  }
  return false;
}

}  // namespace

std::string ParsedUrl::DefaultPassword() { return kAnonymousPassword; }

// Parse's result is dropped; a refusal shows only in the object's failure field.
ParsedUrl ParsedUrl::Of(const std::string& url) {
  ParsedUrl parsed;
  parsed.Parse(url);
  return parsed;
}

bool ParsedUrl::Parse(std::string url) {
  // text and textWithoutLogin keep the address as given, spaces included; every later step works
  // on the trimmed by-value copy.
  text = url;
  textWithoutLogin = WithoutLogin(text);
  url = TrimSpaces(url);
  targetFileName = LastSegmentOf(url);
  // Reset so a reused object keeps no earlier flags; referer is left alone, which ExtractReferer
  // relies on for a preset value.
  isDirectory = false;
  failure = Failure::kNone;
  kind = DetectKind(url);
  if (kind == kProtocolUnsupported) return Refuse(Failure::kUnsupported);
  // The fragment belongs to the client alone: it is never sent and is no
  // part of the path (RFC 3986, 3.5).
  const std::size_t hash = url.find('#');
  fragment = hash == std::string::npos ? std::string() : url.substr(hash + 1);
  if (hash != std::string::npos) url.erase(hash);
  // Measured after the fragment is cut, so a long fragment does not count toward kMaxUrlLength.
  if (url.size() > kMaxUrlLength) return Refuse(Failure::kTooLong);
  if (!ParseLogin(url)) return Refuse(Failure::kLogin);
  // ParseHostPort may already have stored kNoPath or kPort through Refuse; only otherwise is the
  // reason kHost.
  if (!ParseHostPort(url)) return Refuse(failure == Failure::kNone ? Failure::kHost : failure);
  // Fills urlWithoutLogin, which ExtractReferer reads later.
  if (!StripLogin(url)) return Refuse(Failure::kLogin);
  if (!ExtractPath(url)) return Refuse(failure == Failure::kNone ? Failure::kNoPath : failure);
  // Runs on the still-escaped path, so "%2E%2E" is no dot segment here; only FTP decodes
  // afterwards.
  rawPath = RemoveDotSegments(rawPath);
  if (kind == kProtocolFtp) {
    // A folder cannot be retrieved with RETR.
    if (rawPath.back() == '/') {
      isDirectory = true;
      return Refuse(Failure::kFolder);
    }
    // FTP gets the decoded bytes; HTTP instead keeps the escapes as written and escapes what would
    // break the request line.
    path = DecodePercent(rawPath);
    return true;
  }
  path = EscapePath(rawPath);
  // ExtractReferer never fails, so an HTTP address reaching here always parses.
  return ExtractReferer();
}

// Returning false lets each failing step write "return Refuse(...)".
bool ParsedUrl::Refuse(Failure why) {
  failure = why;
  return false;
}

namespace {

// The five parts of a URI reference (RFC 3986, appendix B).
struct UriParts {
  bool hasScheme = false;
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
};

UriParts SplitUri(const std::string& text) {
  UriParts parts;
  // The fragment is dropped, so Resolve never returns one.
  std::string rest = text.substr(0, text.find('#'));
  const std::size_t colon = rest.find(':');
  const std::size_t firstDelimiter = rest.find_first_of("/?#");
  // A ':' counts as the scheme end only before any '/', '?' or '#' and after a leading letter:
  // "//h:80/x" and "./a:b" have no scheme.
  if (colon != std::string::npos && colon > 0 && colon < firstDelimiter &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    parts.hasScheme = true;
    parts.scheme = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  if (rest.compare(0, 2, "//") == 0) {
    // The authority runs to the next '/' or '?'; '#' was already cut.
    const std::size_t end = rest.find_first_of("/?", 2);
    parts.hasAuthority = true;
    parts.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
  }
  const std::size_t question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string::npos) {
    parts.hasQuery = true;
    parts.query = rest.substr(question + 1);
  }
  return parts;
}

}  // namespace

// The query is split off first so dots inside it stay untouched. Trace "/a/b/../c": output "/a",
// then "/a/b", then "/../" drops "/b" leaving "/a", then "/c" gives "/a/c".
std::string ParsedUrl::RemoveDotSegments(const std::string& path) {
  const std::size_t question = path.find('?');
  std::string input = path.substr(0, question);
  std::string output;
  // RFC 3986, 5.2.4, step by step.
  while (!input.empty()) {
    if (input.compare(0, 3, "../") == 0) {
      input.erase(0, 3);
    } else if (input.compare(0, 2, "./") == 0) {
      input.erase(0, 2);
    } else if (input.compare(0, 3, "/./") == 0) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.compare(0, 4, "/../") == 0 || input == "/..") {
      // Exactly "/.." becomes "/"; otherwise "/../c" continues as "/c". The last output segment
      // goes with its leading '/'.
      input = input.size() == 3 ? "/" : input.substr(3);
      const std::size_t slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // Moves the first segment, its leading '/' included, up to but not including the next '/'.
      const std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return question == std::string::npos ? output : output + path.substr(question);
}

std::string ParsedUrl::Resolve(const std::string& base, const std::string& reference) {
  const UriParts b = SplitUri(base);
  const UriParts r = SplitUri(reference);
  UriParts t;
  if (r.hasScheme) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    t.hasScheme = b.hasScheme;
    t.scheme = b.scheme;
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      t.hasAuthority = b.hasAuthority;
      t.authority = b.authority;
      // An empty reference path keeps the base path; "?x" replaces only the query, and "" keeps
      // the base query too.
      if (r.path.empty()) {
        t.path = b.path;
        t.hasQuery = r.hasQuery || b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = RemoveDotSegments(r.path);
        } else if (b.hasAuthority && b.path.empty()) {
          t.path = RemoveDotSegments("/" + r.path);
        } else {
          // Merges by keeping the base path through its last '/' and appending the reference path.
          const std::size_t slash = b.path.rfind('/');
          t.path = RemoveDotSegments(
              (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path);
        }
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
    }
  }
  std::string out;
  if (t.hasScheme) out += t.scheme + ":";
  if (t.hasAuthority) out += "//" + t.authority;
  out += t.path;
  if (t.hasQuery) out += "?" + t.query;
  return out;
}

// Counts every '&'-separated field whose key matches case-insensitively and stores only the first
// value, so callers can detect duplicates: "a=1&&A=2" for key "a" returns 2 with value "1". Fields
// without '=' are skipped; value is untouched when nothing matches.
int ParsedUrl::GetFragmentField(const std::string& key, std::string* value) const {
  int found = 0;
  for (std::size_t start = 0; start <= fragment.size();) {
    // A missing '&' yields the fragment's size, so start becomes size + 1 and the loop ends; the
    // <= bound still visits an empty last field after a trailing '&'.
    const std::size_t end = std::min(fragment.find('&', start), fragment.size());
    const std::string field = fragment.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = field.find('=');
    if (equals == std::string::npos || !::text::EqualsNoCase(field.substr(0, equals), key))
      continue;
    if (found++ == 0) *value = field.substr(equals + 1);
  }
  return found;
}

// Decodes the part after the last '/' of rawPath, which already had its dot segments removed.
std::string ParsedUrl::GetFileName() const {
  const std::size_t slash = rawPath.rfind('/');
  return DecodePercent(slash == std::string::npos ? rawPath : rawPath.substr(slash + 1));
}

// name is filled even when the check fails.
bool ParsedUrl::FileNameOf(const std::string& url, std::string* name) {
  *name = LastSegmentOf(TrimSpaces(url));
  return IsSafeFileName(*name);
}

std::string ParsedUrl::LastSegmentOf(const std::string& trimmed) {
  std::size_t start = 0;
  const std::size_t scheme = trimmed.find("://");
  if (scheme != std::string::npos) {
    start = trimmed.find('/', scheme + 3);
    if (start == std::string::npos) start = trimmed.size();
  }
  std::string path = trimmed.substr(start);
  path = path.substr(0, path.find_first_of("?#"));
  const std::size_t slash = path.rfind('/');
  return DecodePercent(slash == std::string::npos ? path : path.substr(slash + 1));
}

namespace {

// Windows opens a device for these names in every folder, whatever follows
// the first dot and whatever the case ("con.txt", "Aux", "lpt9.bin"), and
// counts the superscript digits (in UTF-8 here) as digits of COM and LPT.
bool IsDeviceName(std::string_view name) {
  // Only the part before the first dot decides: "con.txt" and "CON.tar.gz" both give "CON".
  std::string_view stem = name.substr(0, name.find('.'));
  // "CON .txt" is the console too: the spaces before the dot do not count.
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    if (::text::EqualsNoCase(stem, device)) return true;
  if (!::text::StartsWithNoCase(stem, "COM") && !::text::StartsWithNoCase(stem, "LPT"))
    return false;
  // A bare "COM" or "LPT" leaves number empty and is no device.
  const std::string_view number = stem.substr(3);
  if (number.size() == 1) return ::text::IsDigit(number[0]);
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";  // ¹ ² ³
}

}  // namespace

// Runs on decoded names, so "a%2Fb" arrives as "a/b" and is refused for its '/'.
bool ParsedUrl::IsSafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (::text::IsControlByte(c) ||
        std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      return false;
  // Windows drops a last dot or space: "a.dll." would become "a.dll".
  if (name.back() == '.' || name.back() == ' ') return false;
  return !IsDeviceName(name);
}

bool ParsedUrl::ComposeUrlWithLogin(const std::string& url, const std::string& user,
                                    const std::string& password, std::string& output) {
  if (user.empty() || password.empty()) return false;
  std::string stripped;
  if (!StripLoginText(url, stripped)) return false;
  const std::size_t slashes = stripped.find("//");
  if (slashes == std::string::npos) return false;
  output = stripped.substr(0, slashes + 2) + user + ":" + password + "@" +
           stripped.substr(slashes + 2);
  return true;
}

// Only ' ' is trimmed; an all-space text becomes empty.
std::string ParsedUrl::TrimSpaces(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

ProtocolKind ParsedUrl::DetectKind(const std::string& text) {
  if (text.size() < 7) return kProtocolUnsupported;
  if (::text::StartsWithNoCase(text, "ftp://")) return kProtocolFtp;
  if (::text::StartsWithNoCase(text, "http://")) return kProtocolHttp;
  if (::text::StartsWithNoCase(text, "https://")) return kProtocolHttps;
  return kProtocolUnsupported;
}

std::int32_t ParsedUrl::DefaultPort(ProtocolKind kind) {
  switch (kind) {
    case kProtocolFtp:
      return 21;
    case kProtocolHttp:
      return 80;
    case kProtocolHttps:
      return 443;
    default:
      return 0;
  }
}

std::string ParsedUrl::EscapePath(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Space, control bytes and every byte of 127 or more are escaped: UTF-8 "é" becomes "%C3%A9".
    // Reserved characters such as '/', '?', '&' and '=' pass as written.
    bool escape = byte <= 32 || byte >= 127;
    switch (byte) {
      case '%':
        // An escape already written in the URL passes; a lone '%' is a
        // literal percent sign.
        escape = !IsHexEscape(text, i);
        break;
      case '"':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        escape = true;
        break;
      default:
        break;
    }
    if (escape) {
      AppendEscaped(out, byte);
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ParsedUrl::DecodePercent(const std::string& text) {
  // Text beyond kMaxDecodeLength bytes is dropped before decoding.
  const std::string input = text.substr(0, kMaxDecodeLength);
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && IsHexEscape(input, i)) {
      out += static_cast<char>(::text::HexDigitValue(input[i + 1]) * 16 + ::text::HexDigitValue(input[i + 2]));
      // So "%2541" decodes to "%41", not to "A".
      i += 2;  // decoded once: the digits are never read again
    } else {
      out += input[i];
    }
  }
  return out;
}

bool ParsedUrl::ParseLogin(const std::string& url) {
  const LoginSeparator separator = FindLoginSeparator(url);
  if (separator.result == LoginSeparator::kError) return false;
  hasLogin = separator.result == LoginSeparator::kFound;
  if (!hasLogin) {
    user = kAnonymousUser;
    password = DefaultPassword();
    return true;
  }
  // Taken as written, without percent-decoding; the password may hold ':'.
  const std::string login =
      url.substr(separator.loginStart, separator.at - separator.loginStart);
  const std::size_t colon = login.find(':');
  // "u@h" (no ':') and "u:@h" (empty password) are refused; the first ':' splits, so "u:a:b" gives
  // password "a:b".
  if (colon == std::string::npos || colon + 1 == login.size()) return false;
  const std::string name = login.substr(0, colon);
  if (name.size() > kMaxLoginLength || ::text::HoldsControlByte(name)) return false;
  user = name;
  const std::string secret = login.substr(colon + 1);
  if (secret.size() > kMaxLoginLength || ::text::HoldsControlByte(secret)) return false;
  password = secret;
  return true;
}

bool ParsedUrl::ParseHostPort(const std::string& url) {
  const LoginSeparator separator = FindLoginSeparator(url);
  std::size_t start = 0;
  if (separator.result == LoginSeparator::kError) return false;
  if (separator.result == LoginSeparator::kFound) {
    // The host starts after the login's '@', or else after the "//".
    start = separator.at + 1;
  } else {
    const std::size_t slashes = url.find("//");
    if (slashes == std::string::npos) return false;
    start = slashes + 2;
  }
  // Every URL needs a path, at least "/".
  const std::size_t end = url.find('/', start);
  if (end == std::string::npos) return Refuse(Failure::kNoPath);
  const std::string hostPart = url.substr(start, end - start);

  // An IPv6 literal stands in brackets (RFC 3986, 3.2.2); without them its
  // colons could not be told from the port's.
  if (!hostPart.empty() && hostPart[0] == '[') {
    const std::size_t close = hostPart.find(']');
    platform::SocketAddress literal;
    if (close == std::string::npos ||
        !platform::ParseAddressLiteral(hostPart.substr(1, close - 1), &literal) ||
        literal.family != platform::kFamilyIPv6)
      return false;
    const std::string rest = hostPart.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    host = hostPart.substr(1, close - 1);
    port = DefaultPort(kind);
    return rest.empty() || ParsePort(rest.substr(1));
  }
  // More than one ':' without brackets can only be an IPv6 literal and is refused.
  if (std::count(hostPart.begin(), hostPart.end(), ':') > 1) return false;  // a bare IPv6 literal

  // A ':' in first place belongs to the host, so ":81" is a host name.
  const std::size_t colon = hostPart.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    if (hostPart.size() > kMaxHostLength || ::text::HoldsControlByte(hostPart)) return false;
    host = hostPart;
    port = DefaultPort(kind);
    return true;
  }
  const std::string name = hostPart.substr(0, colon);
  if (name.size() > kMaxHostLength || ::text::HoldsControlByte(name)) return false;
  host = name;
  return ParsePort(hostPart.substr(colon + 1));
}

bool ParsedUrl::ParsePort(const std::string& portText) {
  std::uint64_t value = 0;
  if (portText.size() > kMaxPortDigits ||
      (!portText.empty() && !::text::ParseDecimal(portText, &value)))
    return Refuse(Failure::kPort);
  port = static_cast<std::int32_t>(value);  // not checked against 65535: the connect takes the low 16 bits
  return true;
}

// Falls back to the unchanged text when stripping fails.
std::string ParsedUrl::WithoutLogin(const std::string& url) {
  std::string out;
  return StripLoginText(url, out) ? out : url;
}

// Puts brackets back around a host holding ':', so "::1" becomes "[::1]" for building URLs.
std::string ParsedUrl::HostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool ParsedUrl::StripLogin(const std::string& url) {
  return StripLoginText(url, urlWithoutLogin);
}

bool ParsedUrl::ExtractPath(const std::string& url) {
  const std::size_t first = url.find('/');
  if (first == std::string::npos) return false;
  const std::size_t second = url.find('/', first + 1);
  if (second == std::string::npos) return false;
  const std::size_t hostEnd = url.find('/', second + 1);
  if (hostEnd == std::string::npos) return false;
  rawPath = url.substr(hostEnd);
  return true;
}

bool ParsedUrl::ExtractReferer() {
  if (!referer.empty()) return true;  // preset with SetReferer
  const std::size_t slash = urlWithoutLogin.rfind('/');
  if (slash == std::string::npos) {
    referer.clear();
    return true;
  }
  // May end inside the query when its last '/' stands there.
  referer = EscapeControlBytes(urlWithoutLogin.substr(0, slash));
  return true;
}
