#include "net/url.h"

namespace {

constexpr char kAnonymousUser[] = "anonymous";
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string& DefaultPasswordStorage() {
  static std::string password = "quovel-updater@quovel.invalid";
  return password;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHexEscape(const std::string& text, std::size_t percentAt) {
  return percentAt + 2 < text.size() && HexValue(text[percentAt + 1]) >= 0 &&
         HexValue(text[percentAt + 2]) >= 0;
}

void AppendEscaped(std::string& out, unsigned char byte) {
  out += '%';
  out += kUpperHex[byte >> 4];
  out += kUpperHex[byte & 0x0F];
}

bool IsControlByte(unsigned char byte) { return byte < 32 || byte == 127; }

// A user name, password or host goes verbatim into a protocol line (USER,
// PASS, Host:, the SOCKS request); a CR or LF there would end the line early
// and let the URL write commands or headers of its own.
bool HoldsControlByte(const std::string& text) {
  for (char c : text) {
    if (IsControlByte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// The referer is cut from the URL as written, so it may still hold the raw
// bytes that EscapePath hides in the path; escape the ones that would break
// the "Referer:" line and leave the rest as written.
std::string EscapeControlBytes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsControlByte(byte)) {
      AppendEscaped(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

bool EqualsIgnoringCase(const std::string& text, const char* prefix, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The '@' that ends the login part. Read from the end of the URL, the first
// '@' whose nearest '/' to the left is the second slash of the "//" after the
// scheme counts: an '@' in the path never does, and of several '@' in the
// login part the last one ends it (a password may hold '@'). Those '@' are
// exactly the ones between the "//" and the next '/'. Reaching an '@' with no
// '/' to its left at all is an error.
struct LoginSeparator {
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
  if (segmentStart <= url.size() && url[firstSlash + 1] == '/') {
    std::size_t segmentEnd = url.find('/', segmentStart);
    if (segmentEnd == std::string::npos) segmentEnd = url.size();
    if (segmentEnd > segmentStart) {
      const std::size_t at = url.rfind('@', segmentEnd - 1);
      if (at != std::string::npos && at >= segmentStart) {
        found.result = LoginSeparator::kFound;
        found.loginStart = segmentStart;
        found.at = at;
        return found;
      }
    }
  }
  if (url.find('@') < firstSlash) found.result = LoginSeparator::kError;
  return found;
}

// The URL without user name, ':', password and '@'.
bool StripLoginText(const std::string& url, std::string& output) {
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

void ParsedUrl::SetDefaultPassword(const std::string& password) {
  DefaultPasswordStorage() = password;
}

const std::string& ParsedUrl::DefaultPassword() { return DefaultPasswordStorage(); }

bool ParsedUrl::Parse(std::string url) {
  url = TrimSpaces(url);
  isDirectory = false;
  kind = DetectKind(url);
  if (kind == kProtocolUnsupported) return false;
  if (!ParseLogin(url) || !ParseHostPort(url) || !StripLogin(url) || !ExtractPath(url)) {
    return false;
  }
  if (kind == kProtocolFtp) {
    // A folder cannot be retrieved with RETR.
    if (rawPath.back() == '/') {
      isDirectory = true;
      return false;
    }
    path = DecodePercent(rawPath);
    return true;
  }
  path = EscapePath(rawPath);
  return ExtractReferer();
}

std::string ParsedUrl::GetFileName() const {
  const std::size_t slash = rawPath.rfind('/');
  return DecodePercent(slash == std::string::npos ? rawPath : rawPath.substr(slash + 1));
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

std::string ParsedUrl::TrimSpaces(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

ProtocolKind ParsedUrl::DetectKind(const std::string& text) {
  if (text.size() < 7) return kProtocolUnsupported;
  if (EqualsIgnoringCase(text, "ftp://", 6)) return kProtocolFtp;
  if (EqualsIgnoringCase(text, "http://", 7)) return kProtocolHttp;
  return kProtocolUnsupported;
}

std::int32_t ParsedUrl::DefaultPort(ProtocolKind kind) {
  switch (kind) {
    case kProtocolFtp:
      return 21;
    case kProtocolHttp:
      return 80;
    default:
      return 0;
  }
}

std::string ParsedUrl::EscapePath(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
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
  const std::string input = text.substr(0, kMaxDecodeLength);
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && IsHexEscape(input, i)) {
      out += static_cast<char>(HexValue(input[i + 1]) * 16 + HexValue(input[i + 2]));
      i += 2;  // decoded once: the digits are never read again
    } else {
      out += input[i];
    }
  }
  return out;
}

bool ParsedUrl::ParseLogin(const std::string& url) {
  if (url.size() > kMaxUrlLength) return false;
  const LoginSeparator separator = FindLoginSeparator(url);
  if (separator.result == LoginSeparator::kError) return false;
  if (separator.result == LoginSeparator::kNone) {
    user = kAnonymousUser;
    password = DefaultPassword();
    return true;
  }
  // Taken as written, without percent-decoding; the password may hold ':'.
  const std::string login =
      url.substr(separator.loginStart, separator.at - separator.loginStart);
  const std::size_t colon = login.find(':');
  if (colon == std::string::npos || colon + 1 == login.size()) return false;
  const std::string name = login.substr(0, colon);
  if (name.size() > kMaxLoginLength || HoldsControlByte(name)) return false;
  user = name;
  const std::string secret = login.substr(colon + 1);
  if (secret.size() > kMaxLoginLength || HoldsControlByte(secret)) return false;
  password = secret;
  return true;
}

bool ParsedUrl::ParseHostPort(const std::string& url) {
  if (url.size() > kMaxUrlLength) return false;
  const LoginSeparator separator = FindLoginSeparator(url);
  std::size_t start = 0;
  if (separator.result == LoginSeparator::kError) return false;
  if (separator.result == LoginSeparator::kFound) {
    start = separator.at + 1;
  } else {
    const std::size_t slashes = url.find("//");
    if (slashes == std::string::npos) return false;
    start = slashes + 2;
  }
  // Every URL needs a path, at least "/".
  const std::size_t end = url.find('/', start);
  if (end == std::string::npos) return false;
  const std::string hostPart = url.substr(start, end - start);

  // A ':' in first place belongs to the host, so ":81" is a host name.
  const std::size_t colon = hostPart.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    if (hostPart.size() > kMaxHostLength || HoldsControlByte(hostPart)) return false;
    host = hostPart;
    port = DefaultPort(kind);
    return true;
  }
  const std::string name = hostPart.substr(0, colon);
  if (name.size() > kMaxHostLength || HoldsControlByte(name)) return false;
  host = name;
  const std::string portText = hostPart.substr(colon + 1);
  if (portText.size() > kMaxPortDigits) return false;
  std::int32_t value = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  port = value;  // not checked against 65535: the connect takes the low 16 bits
  return true;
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
  if (url.size() - hostEnd > kMaxPathLength) return false;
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
