#include "net/http_base.h"

#include <cstring>
#include <limits>

#include "net/lines.h"
#include "net/url.h"
#include "platform/platform.h"

namespace {

constexpr char kTraceTag[] = "src\\orvonet\\orvohttpbase";

constexpr char kCrLf[] = "\r\n";
constexpr char kCrLfCrLf[] = "\r\n\r\n";

constexpr char kUserAgentLine[] = "User-Agent: Mozilla/4.0(compatible;MSIE 5.00;Windows 98)";
constexpr char kAcceptLine[] = "Accept: */*";
constexpr char kPragmaLine[] = "Pragma: no-cache";
constexpr char kCacheControlLine[] = "Cache-Control:no-cache";
constexpr char kConnectionLine[] = "Connection: close";

// Longest Content-Length value (spaces after the colon included) that each
// probe takes; a longer one ends the probe.
constexpr std::size_t kHeadLengthText = 25;
constexpr std::size_t kGetLengthText = 23;

// The framing buffer of a chunked body: holds one chunk-size or trailer line.
constexpr std::int32_t kChunkBufferSize = 4096;

// Case-insensitive prefix test on 8-bit text.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    char a = *text, b = *prefix;
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

bool EqualsNoCase(const std::string& text, const char* word) {
  return text.size() == std::strlen(word) && StartsWithNoCase(text.c_str(), word);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
// The white space that the C run time's decimal conversions skip.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* SkipSpaces(const char* text) {
  while (*text == ' ') ++text;
  return text;
}

std::string Trimmed(const char* text) {
  while (IsSpaceOrTab(*text)) ++text;
  std::string value(text);
  while (!value.empty() && IsSpaceOrTab(value.back())) value.pop_back();
  return value;
}

// The status code of a line that begins with "HTTP/1.": the three characters
// after the version and one space, converted like atoi (0 without digits).
std::int32_t ParseStatus(const char* line) {
  const std::size_t length = std::strlen(line);
  if (length <= 9) return 0;
  std::string digits(line + 9, length - 9 < 3 ? length - 9 : 3);
  const char* p = digits.c_str();
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int32_t value = 0;
  for (; IsDigit(*p); ++p) value = value * 10 + (*p - '0');
  return negative ? -value : value;
}

// A Content-Length value: leading white space, then decimal digits up to the
// first non-digit. No digits, a sign, or a value beyond the 64-bit range is
// no length at all (-1): a wrong length would cut or pad the file.
std::int64_t ParseLength(const char* text) {
  while (IsCSpace(*text)) ++text;
  if (*text == '+') ++text;
  if (!IsDigit(*text)) return -1;
  std::int64_t value = 0;
  for (; IsDigit(*text); ++text) {
    const int digit = *text - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  return value;
}

// The first byte position of a Content-Range value "bytes FIRST-LAST/TOTAL";
// -1 when the value names no such range.
std::int64_t ParseRangeStart(const char* value) {
  while (IsSpaceOrTab(*value)) ++value;
  if (!StartsWithNoCase(value, "bytes")) return -1;
  value += 5;
  if (!IsSpaceOrTab(*value)) return -1;
  while (IsSpaceOrTab(*value)) ++value;
  if (!IsDigit(*value)) return -1;
  const std::int64_t first = ParseLength(value);
  while (IsDigit(*value)) ++value;
  return *value == '-' ? first : -1;
}

// A chunk-size line (RFC 9112, 7.1): hex digits, optional white space, then
// nothing or a chunk extension after ';'. -1 when malformed or too large.
std::int64_t ParseChunkSize(const char* line) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hexValue(*line) < 0) return -1;
  std::int64_t value = 0;
  for (; hexValue(*line) >= 0; ++line) {
    if (value > (std::numeric_limits<std::int64_t>::max() >> 4)) return -1;
    value = (value << 4) | hexValue(*line);
  }
  while (IsSpaceOrTab(*line)) ++line;
  return (*line == '\0' || *line == ';') ? value : -1;
}

// True for a scheme (RFC 3986: a letter, then letters, digits, '+', '-', '.')
// directly followed by "://".
bool HasSchemeAndAuthority(const std::string& value) {
  std::size_t i = 0;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (value.empty() || !isAlpha(value[0])) return false;
  while (i < value.size() && (isAlpha(value[i]) || IsDigit(value[i]) || value[i] == '+' ||
                              value[i] == '-' || value[i] == '.'))
    ++i;
  return value.compare(i, 3, "://") == 0;
}

bool HoldsLineBreak(const std::string& value) {
  return value.find_first_of("\r\n") != std::string::npos;
}

// The path up to, not including, its last '/': the folder that relative
// redirect targets are resolved against.
std::string PathPrefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

#define HTTP_TRACE(message, level) Trace((message), (level), __LINE__)

COrvoHttpBase::COrvoHttpBase(const char* url, std::int32_t retryCount,
                             std::int32_t retryWaitSeconds, const char* referer)
    : retriesLeft(retryCount), retryWaitSeconds(retryWaitSeconds) {
  ParsedUrl parsed;
  if (parsed.Parse(url ? url : "")) {
    host = parsed.GetHost();
    port = parsed.GetPort();
    path = parsed.GetPath();
  }
  // A refused URL leaves an empty host and port 0, on which every connect fails.
  // The Host line and a proxy's absolute target name the port unless it is
  // the default (RFC 9110, 7.2): without it a proxy would go to port 80.
  requestHost = host;
  if (port != 80 && !host.empty()) requestHost += ":" + std::to_string(port);
  this->referer = (referer && *referer) ? std::string(referer) : parsed.GetReferer();
}

COrvoHttpBase::~COrvoHttpBase() = default;

void COrvoHttpBase::Trace(const std::string& message, std::int32_t level, int line) {
  platform::Trace(kTraceTag, line, level, message);
}

bool COrvoHttpBase::WaitRetry() {
  --retriesLeft;
  if (retriesLeft <= 0) return false;
  HTTP_TRACE("", 2);
  std::int64_t ms = static_cast<std::int64_t>(retryWaitSeconds) * 1000;
  if (ms < 0) ms = 0;
  if (ms > std::numeric_limits<std::uint32_t>::max()) ms = std::numeric_limits<std::uint32_t>::max();
  platform::SleepMs(static_cast<std::uint32_t>(ms));
  return true;
}

void COrvoHttpBase::AddCookie(const std::string& cookie) { cookies.push_back(cookie); }

// ---------------------------------------------------------------- requests

void COrvoHttpBase::AddRequestHead(std::vector<RequestLine>& lines, const std::string& host,
                                   const std::string& referer) const {
  lines.push_back({kUserAgentLine, kCrLf});
  lines.push_back({kAcceptLine, kCrLf});
  lines.push_back({"Host: " + host, kCrLf});
  lines.push_back({"Referer: " + referer, kCrLf});
  for (const std::string& cookie : cookies) lines.push_back({"Cookie: " + cookie, kCrLf});
}

bool COrvoHttpBase::SendRequest(const std::vector<RequestLine>& lines) {
  // Measured as if composed in the fixed buffers: each formatted line with its
  // terminator and a zero byte within kRequestLineSize, the whole request with
  // its zero byte within kRequestSize. A value holding CR or LF would smuggle
  // a header line of its own: such a request is refused too.
  std::string request;
  for (const RequestLine& line : lines) {
    const std::size_t formatted = line.text.size() + std::strlen(line.terminator);
    if (formatted + 1 > static_cast<std::size_t>(kRequestLineSize) ||
        request.size() + formatted + 1 > static_cast<std::size_t>(kRequestSize) ||
        HoldsLineBreak(line.text)) {
      SetErrorCode(http_error::kRequestTooLong);
      HTTP_TRACE("request refused", 0);
      return false;
    }
    request += line.text;
    request += line.terminator;
  }
  for (const RequestLine& line : lines) HTTP_TRACE(line.text, 4);
  return SendAll(request.data(), static_cast<std::int32_t>(request.size()));
}

bool COrvoHttpBase::SendHeadRequest(const std::string& host, const std::string& path,
                                    const std::string& referer) {
  std::vector<RequestLine> lines;
  lines.push_back({useHttpProxy ? "HEAD HTTP://" + host + path + " HTTP/1.1"
                                : "HEAD " + path + " HTTP/1.1",
                   kCrLf});
  AddRequestHead(lines, host, referer);
  lines.push_back({kPragmaLine, kCrLf});
  lines.push_back({kCacheControlLine, kCrLf});
  lines.push_back({kConnectionLine, kCrLfCrLf});
  return SendRequest(lines);
}

bool COrvoHttpBase::SendGetRequest(const std::string& host, const std::string& path,
                                   const std::string& referer) {
  std::vector<RequestLine> lines;
  lines.push_back({useHttpProxy ? "GET HTTP://" + host + path + " HTTP/1.1"
                                : "GET " + path + " HTTP/1.1",
                   kCrLf});
  AddRequestHead(lines, host, referer);
  lines.push_back({kConnectionLine, kCrLfCrLf});
  return SendRequest(lines);
}

bool COrvoHttpBase::SendRangeGetRequest(const std::string& host, const std::string& path,
                                        std::int64_t offset, const std::string& referer) {
  std::vector<RequestLine> lines;
  lines.push_back({useHttpProxy ? "GET HTTP://" + host + path + " HTTP/1.1"
                                : "GET " + path + " HTTP/1.1",
                   kCrLf});
  AddRequestHead(lines, host, referer);
  lines.push_back({kConnectionLine, kCrLf});
  lines.push_back({"Range: bytes=" + std::to_string(offset) + "-", kCrLfCrLf});
  return SendRequest(lines);
}

// ---------------------------------------------------------------- probe

std::int32_t COrvoHttpBase::FindHeaderEnd(const char* bytes, std::int32_t count) {
  for (std::int32_t i = 3; i < count; ++i) {
    if (bytes[i - 3] == '\r' && bytes[i - 2] == '\n' && bytes[i - 1] == '\r' && bytes[i] == '\n')
      return i;
  }
  return 0;
}

std::string COrvoHttpBase::ResolveLocation(const std::string& value,
                                           const std::string& pathPrefix) const {
  if (HasSchemeAndAuthority(value)) return value;
  if (value.compare(0, 2, "//") == 0) return "http:" + value;
  // A relative target stays on this server, port included.
  std::string origin = "http://" + host;
  if (port != 80) origin += ":" + std::to_string(port);
  if (!value.empty() && value[0] == '/') return origin + value;
  return origin + pathPrefix + "/" + value;
}

bool COrvoHttpBase::InterpretProbeLine(const char* line, bool headProbe,
                                       const std::string& pathPrefix) {
  if (StartsWithNoCase(line, "HTTP/1.")) {
    statusCode = ParseStatus(line);
  } else if (StartsWithNoCase(line, "CONTENT-LENGTH:")) {
    const char* value = line + 15;
    if (std::strlen(value) > (headProbe ? kHeadLengthText : kGetLengthText)) {
      HTTP_TRACE("length error", 0);
      return false;
    }
    fileLength = ParseLength(value);
  } else if (StartsWithNoCase(line, "LOCATION:")) {
    redirectUrl = ResolveLocation(SkipSpaces(line + 9), pathPrefix);
    redirected = true;
  } else if (StartsWithNoCase(line, "SET-COOKIE:")) {
    const char* value = SkipSpaces(line + 11);
    const std::string cookie(value, std::strcspn(value, ";"));
    // A lone CR or LF inside the line must never reach a request of ours.
    if (!HoldsLineBreak(cookie)) AddCookie(cookie);
  }
  return true;
}

COrvoHttpBase::ProbeOutcome COrvoHttpBase::ReadProbeResponse(bool headProbe) {
  const std::string pathPrefix = PathPrefix(path);
  char header[kProbeHeaderSize];
  std::int32_t count = 0;
  std::int32_t end = 0;
  while ((end = FindHeaderEnd(header, count)) == 0) {
    // A full buffer asks for 0 bytes, which Receive refuses (code 12).
    const std::int32_t got = Receive(header + count, kProbeHeaderSize - count);
    if (got < 0) {
      if (headProbe) HTTP_TRACE("read head error", 0);
      return ProbeOutcome::kFailed;
    }
    if (got == 0) break;  // closed before the end: no header text at all
    count += got;
  }
  if (headProbe) Close();

  // The header text ends before the final LF; bytes after it are ignored.
  statusCode = -1;
  fileLength = -1;
  char line[kLineBufferSize];
  for (std::int32_t pos = 0;;) {
    const std::int32_t next = FindLine(header + pos, end - pos, line);
    if (next < 0) break;
    pos += next;
    if (line[0]) HTTP_TRACE(line, 5);
    if (!InterpretProbeLine(line, headProbe, pathPrefix)) return ProbeOutcome::kFailed;
  }

  if (statusCode == -1) {
    SetErrorCode(http_error::kNoStatusLine);
    return ProbeOutcome::kFailed;
  }
  if (statusCode < 200 || statusCode >= 400) {
    HTTP_TRACE("retcode fail", 1);
    if (WaitRetry()) return ProbeOutcome::kRetry;
    SetErrorCode(http_error::kStatusFailed);
    HTTP_TRACE(headProbe ? "" : "no retry,quit", 0);
    return ProbeOutcome::kFailed;
  }
  if (statusCode < 300) {
    if (fileLength == -1) {
      SetErrorCode(http_error::kNoLength);
      HTTP_TRACE("no file length info!", 1);
    } else {
      HTTP_TRACE("Get File Length=" + std::to_string(fileLength), 3);
    }
    return ProbeOutcome::kSucceeded;
  }
  if (redirected) {
    HTTP_TRACE("Redirect to:" + redirectUrl, 2);
    return ProbeOutcome::kSucceeded;
  }
  if (headProbe && fileLength == -1) return ProbeOutcome::kProbeByGet;
  SetErrorCode(http_error::kRedirectWithoutLocation);
  if (!headProbe) HTTP_TRACE("retcode=3xx,but not redirect,quit.", 0);
  return ProbeOutcome::kFailed;
}

bool COrvoHttpBase::Open() {
  for (;;) {
    HTTP_TRACE("connecting  " + host + ":" + std::to_string(port) + " ...", 2);
    if (!Connect(host.c_str(), port)) {
      HTTP_TRACE("", 1);
      if (WaitRetry()) continue;
      HTTP_TRACE("", 0);
      return false;
    }
    if (!SendHeadRequest(requestHost, path, referer)) {
      HTTP_TRACE("send requrest fail", 1);
      if (WaitRetry()) continue;
      HTTP_TRACE("", 0);
      return false;
    }
    switch (ReadProbeResponse(true)) {
      case ProbeOutcome::kSucceeded:
        return true;
      case ProbeOutcome::kFailed:
        return false;
      case ProbeOutcome::kRetry:
        continue;
      case ProbeOutcome::kProbeByGet:
        return OpenByGet();
    }
  }
}

bool COrvoHttpBase::OpenByGet() {
  for (;;) {
    if (!Connect(host.c_str(), port)) {
      HTTP_TRACE("connect fail", 1);
      if (WaitRetry()) continue;
      HTTP_TRACE("no retry,quit", 0);
      return false;
    }
    if (!SendGetRequest(requestHost, path, referer)) {
      HTTP_TRACE("send request fail", 1);
      if (WaitRetry()) continue;
      HTTP_TRACE("no retry,quit", 0);
      return false;
    }
    // The connection stays open after the header; the next connect ends it.
    switch (ReadProbeResponse(false)) {
      case ProbeOutcome::kSucceeded:
        return true;
      case ProbeOutcome::kRetry:
        continue;
      case ProbeOutcome::kFailed:
      case ProbeOutcome::kProbeByGet:
        return false;
    }
  }
}

// ---------------------------------------------------------------- retrieval

bool COrvoHttpBase::StartAt(std::int64_t offset) {
  if (started) return true;
  if (offset < 0) return false;  // no byte range starts before the file
  while (!Connect(host.c_str(), port)) {
    HTTP_TRACE("connect fail", 1);
    if (!WaitRetry()) {
      HTTP_TRACE("no retry,quit", 0);
      return false;
    }
  }
  const bool sent = offset != 0 ? SendRangeGetRequest(requestHost, path, offset, referer)
                                : SendGetRequest(requestHost, path, referer);
  if (!sent) return false;
  return ReadStartResponse(offset);
}

bool COrvoHttpBase::ReadStartResponse(std::int64_t offset) {
  // Byte by byte after the first four, so that not one body byte is taken.
  char header[kStartHeaderSize];
  std::int32_t count = Receive(header, 4);
  if (count <= 0) return false;
  while (count < kStartHeaderLimit &&
         !(count >= 4 && std::memcmp(header + count - 4, kCrLfCrLf, 4) == 0)) {
    const std::int32_t got = Receive(header + count, 1);
    if (got <= 0) return false;
    count += got;
  }
  if (count >= kStartHeaderLimit) return false;

  std::int32_t status = -1;
  std::int64_t contentLength = -1;
  bool hasContentRange = false;
  std::int64_t rangeStart = -1;
  int codingLines = 0;
  bool chunked = false;
  char line[kLineBufferSize];
  for (std::int32_t pos = 0;;) {
    const std::int32_t next = FindLine(header + pos, count - pos, line);
    if (next < 0) break;
    pos += next;
    if (line[0]) HTTP_TRACE(line, 5);
    if (StartsWithNoCase(line, "HTTP/1.")) {
      status = ParseStatus(line);
    } else if (StartsWithNoCase(line, "CONTENT-LENGTH:")) {
      contentLength = ParseLength(line + 15);
    } else if (StartsWithNoCase(line, "CONTENT-RANGE:")) {
      hasContentRange = true;
      rangeStart = ParseRangeStart(line + 14);
    } else if (StartsWithNoCase(line, "TRANSFER-ENCODING:")) {
      ++codingLines;
      chunked = EqualsNoCase(Trimmed(line + 18), "chunked");
    }
  }

  if (status < 200 || status > 299) {
    HTTP_TRACE("retcode=" + std::to_string(status) + ",fail", 0);
    return false;
  }
  // Only the chunked coding is decoded here; any other would reach the file.
  if (codingLines > 1 || (codingLines == 1 && !chunked)) {
    SetErrorCode(http_error::kTransferCoding);
    HTTP_TRACE("transfer coding not supported,fail", 0);
    Close();
    return false;
  }
  // A resumed file takes only the bytes that follow what it holds: a whole
  // file (200) or a range starting elsewhere would corrupt it.
  if ((offset != 0 && status != 206) || (hasContentRange && rangeStart != offset)) {
    SetErrorCode(http_error::kRangeNotHonoured);
    HTTP_TRACE("retcode=" + std::to_string(status) + ",range not honoured,fail", 0);
    Close();
    return false;
  }

  if (chunked) {
    bodyFraming = BodyFraming::kChunked;
    chunkState = ChunkState::kSizeLine;
    chunkBuffer.assign(kChunkBufferSize, '\0');
    chunkBegin = chunkEnd = 0;
  } else if (contentLength >= 0) {
    bodyFraming = BodyFraming::kLength;
    bodyRemaining = contentLength;
  } else {
    bodyFraming = BodyFraming::kUntilClose;
  }
  started = true;
  return true;
}

// ---------------------------------------------------------------- body

std::int32_t COrvoHttpBase::EndBody() {
  Close();
  bodyFraming = BodyFraming::kUntilClose;  // unconnected: further reads fail
  return 0;
}

std::int32_t COrvoHttpBase::FailBody(const char* message, int line) {
  SetErrorCode(http_error::kBodyIncomplete);
  Trace(message, 0, line);
  Close();
  bodyFraming = BodyFraming::kUntilClose;
  return -1;
}

std::int32_t COrvoHttpBase::ReadBody(char* buffer, std::int32_t size) {
  if (!buffer || size <= 0) {
    SetErrorCode(socket_error::kReceiveArguments);
    return -1;
  }
  if (!started) {
    // Whatever the connection holds now is no retrieval body.
    Close();
    SetErrorCode(socket_error::kReceiveNotConnected);
    return -1;
  }
  switch (bodyFraming) {
    case BodyFraming::kUntilClose:
      return Receive(buffer, size);
    case BodyFraming::kLength: {
      if (bodyRemaining == 0) return EndBody();
      const std::int32_t want =
          bodyRemaining < size ? static_cast<std::int32_t>(bodyRemaining) : size;
      const std::int32_t got = Receive(buffer, want);
      if (got == 0) return FailBody("body cut short", __LINE__);
      if (got > 0) bodyRemaining -= got;
      return got;
    }
    case BodyFraming::kChunked:
      return ReadChunked(buffer, size);
  }
  return -1;
}

bool COrvoHttpBase::TakeChunkLine(char* line, std::int32_t* length) {
  for (;;) {
    const std::int32_t next = FindLine(chunkBuffer.data() + chunkBegin, chunkEnd - chunkBegin, line);
    if (next >= 0) {
      chunkBegin += next;
      *length = next - 2;
      return true;
    }
    if (chunkBegin > 0) {
      std::memmove(chunkBuffer.data(), chunkBuffer.data() + chunkBegin,
                   static_cast<std::size_t>(chunkEnd - chunkBegin));
      chunkEnd -= chunkBegin;
      chunkBegin = 0;
    }
    if (chunkEnd == kChunkBufferSize) {
      FailBody("chunk error", __LINE__);
      return false;
    }
    const std::int32_t got = Receive(chunkBuffer.data() + chunkEnd, kChunkBufferSize - chunkEnd);
    if (got == 0) {
      FailBody("body cut short", __LINE__);
      return false;
    }
    if (got < 0) return false;
    chunkEnd += got;
  }
}

// Chunked body (RFC 9112, 7.1): size line, data, CR LF, ..., a last chunk of
// size 0, trailer lines, an empty line. Extensions and trailers are skipped.
std::int32_t COrvoHttpBase::ReadChunked(char* buffer, std::int32_t size) {
  char line[kLineBufferSize];
  std::int32_t length = 0;
  for (;;) {
    switch (chunkState) {
      case ChunkState::kSizeLine: {
        if (!TakeChunkLine(line, &length)) return -1;
        bodyRemaining = ParseChunkSize(line);
        if (bodyRemaining < 0) return FailBody("chunk error", __LINE__);
        chunkState = bodyRemaining == 0 ? ChunkState::kTrailer : ChunkState::kData;
        break;
      }
      case ChunkState::kData: {
        const std::int32_t want =
            bodyRemaining < size ? static_cast<std::int32_t>(bodyRemaining) : size;
        std::int32_t got;
        if (chunkBegin < chunkEnd) {
          got = chunkEnd - chunkBegin < want ? chunkEnd - chunkBegin : want;
          std::memcpy(buffer, chunkBuffer.data() + chunkBegin, static_cast<std::size_t>(got));
          chunkBegin += got;
        } else {
          got = Receive(buffer, want);
          if (got == 0) return FailBody("body cut short", __LINE__);
          if (got < 0) return -1;
        }
        bodyRemaining -= got;
        if (bodyRemaining == 0) chunkState = ChunkState::kDataEnd;
        return got;
      }
      case ChunkState::kDataEnd:
        if (!TakeChunkLine(line, &length)) return -1;
        if (length != 0) return FailBody("chunk error", __LINE__);
        chunkState = ChunkState::kSizeLine;
        break;
      case ChunkState::kTrailer:
        if (!TakeChunkLine(line, &length)) return -1;
        if (length == 0) chunkState = ChunkState::kDone;
        break;
      case ChunkState::kDone:
        return EndBody();
    }
  }
}
