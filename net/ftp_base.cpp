#include "net/ftp_base.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/lines.h"
#include "net/url.h"
#include "platform/platform.h"

namespace {

constexpr char kSourceTag[] = "src\\orvonet\\orvoftpbase";

// Reply codes the flows wait for (RFC 959).
constexpr std::int32_t kReplyFileStatusOk = 150;    // about to open the data connection
constexpr std::int32_t kReplyTransferStarting = 125;  // data connection already open
constexpr std::int32_t kReplyCommandOk = 200;
constexpr std::int32_t kReplyFileStatus = 213;
constexpr std::int32_t kReplyServiceReady = 220;
constexpr std::int32_t kReplyClosing = 221;
constexpr std::int32_t kReplyTransferComplete = 226;
constexpr std::int32_t kReplyPassive = 227;
constexpr std::int32_t kReplyLoggedIn = 230;
constexpr std::int32_t kReplyPending = 350;
constexpr std::int32_t kReplyFirstRefusal = 500;

// Both positive preliminary replies open a transfer: vsftpd says 150,
// pyftpdlib 125.
bool IsTransferStart(std::int32_t code) {
  return code == kReplyFileStatusOk || code == kReplyTransferStarting;
}

// printf into a text of any length; for traces only, commands have buffers.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(again);
  return text;
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Reads an optionally signed decimal at *cursor (blanks before it skipped),
// moving the cursor behind it. False when no digit follows or the value does
// not fit 64 bits.
bool ReadDecimal(const char** cursor, std::int64_t* value) {
  const char* p = *cursor;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!IsDigit(*p)) return false;
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  for (; IsDigit(*p); ++p) {
    const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) {
    *value = static_cast<std::int64_t>(magnitude);
  } else {
    *value = magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  *cursor = p;
  return true;
}

// One number of a 227 reply: blanks, an optional sign, digits. Values too
// large for an address byte saturate, so that the range check refuses them.
bool ReadPassiveNumber(const char** cursor, std::int32_t* value) {
  const char* p = *cursor;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!IsDigit(*p)) return false;
  std::int32_t magnitude = 0;
  for (; IsDigit(*p); ++p) magnitude = magnitude > 1000 ? magnitude : magnitude * 10 + (*p - '0');
  *value = negative ? -magnitude : magnitude;
  *cursor = p;
  return true;
}

}  // namespace

COrvoFtpBase::COrvoFtpBase(const char* url, std::int32_t retryCount,
                           std::int32_t retryWaitSeconds)
    : retriesLeft(retryCount), retryWaitSeconds(retryWaitSeconds) {
  // The outcome is not tested: only "ftp://" URLs get here, and a refused one
  // leaves an empty host that no connection reaches.
  ParsedUrl parsed;
  parsed.Parse(url ? url : "");
  host = parsed.GetHost();
  port = parsed.GetPort();
  user = parsed.GetUser();
  password = parsed.GetPassword();
  path = parsed.GetPath();
}

COrvoFtpBase::~COrvoFtpBase() = default;

void COrvoFtpBase::Trace(const char* message, std::int32_t level, int line) {
  platform::Trace(kSourceTag, line, level, message ? message : "");
}

// ---------------------------------------------------------------- commands

bool COrvoFtpBase::SendCommand(std::size_t bufferSize, const char* traceText,
                               const char* format, ...) {
  char line[kSizeCommandSize];
  if (bufferSize > sizeof line) bufferSize = sizeof line;
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, bufferSize, format, args);
  va_end(args);
  if (length < 2 || static_cast<std::size_t>(length) >= bufferSize) {
    errorCode = ftp_error::kCommandRefused;
    Trace("command line too long,refused.", 0);
    return false;
  }
  // Only the final CR LF may end a line: one of them inside an argument would
  // make the server run a second command of the argument's choosing.
  const std::size_t body = static_cast<std::size_t>(length) - 2;
  if (std::memcmp(line + body, "\r\n", 2) != 0 || std::memchr(line, '\r', body) ||
      std::memchr(line, '\n', body)) {
    errorCode = ftp_error::kCommandRefused;
    Trace("command line holds CR or LF,refused.", 0);
    return false;
  }
  if (!SendAll(line, length)) return false;
  line[body] = '\0';
  Trace(traceText ? traceText : line, 4);
  return true;
}

bool COrvoFtpBase::Login(const char* userName, const char* userPassword) {
  // Through an FTP proxy the login names the real server and its port.
  const bool sent =
      useFtpProxy ? SendCommand(kLoginCommandSize, nullptr, "USER %s@%s:%d\r\n", userName,
                                host.c_str(), static_cast<int>(port))
                  : SendCommand(kLoginCommandSize, nullptr, "USER %s\r\n", userName);
  if (!sent) return false;
  const std::int32_t code = ReadReply();
  if (code >= kReplyFirstRefusal) return false;
  if (code == kReplyLoggedIn) return true;  // no password asked
  // The password is never traced, only the command word.
  if (!SendCommand(kLoginCommandSize, "PASS", "PASS %s\r\n", userPassword)) return false;
  return ReadReply() == kReplyLoggedIn;
}

bool COrvoFtpBase::SetAsciiType() {
  if (!SendCommand(kShortCommandSize, nullptr, "TYPE A\r\n")) return false;
  if (ReadReply() != kReplyCommandOk) return false;
  asciiType = true;
  return true;
}

bool COrvoFtpBase::SetBinaryType() {
  if (!SendCommand(kShortCommandSize, nullptr, "TYPE I\r\n")) return false;
  if (ReadReply() != kReplyCommandOk) return false;
  asciiType = false;
  return true;
}

bool COrvoFtpBase::SendRestart(std::int64_t offset) {
  if (!SendCommand(kShortCommandSize, nullptr, "REST %lld\r\n", static_cast<long long>(offset)))
    return false;
  return ReadReply() == kReplyPending;
}

bool COrvoFtpBase::SendQuit() {
  if (!SendCommand(kShortCommandSize, nullptr, "QUIT\r\n")) return false;
  return ReadReply() == kReplyClosing;
}

bool COrvoFtpBase::SendList(const char* listPath) {
  return SendCommand(kPathCommandSize, nullptr, "LIST %s\r\n", listPath);
}

// ---------------------------------------------------------------- replies

std::int32_t COrvoFtpBase::ReadControlLine(char line[kLineBufferSize]) {
  for (;;) {
    const std::int32_t used = FindLine(replyBuffer, replyCount, line);
    if (used >= 0) {
      // What follows the line belongs to the next one, or the next reply.
      std::memmove(replyBuffer, replyBuffer + used, static_cast<std::size_t>(replyCount - used));
      replyCount -= used;
      return 0;
    }
    if (replyCount > kMaxPendingBytes) {
      replyCount = 0;
      Trace("server send too long msg,fail.", 0);
      return ftp_reply::kLineTooLong;
    }
    const std::int32_t got = Receive(replyBuffer + replyCount, kReplyBufferSize - replyCount);
    if (got <= 0) {
      // The socket layer has recorded why and closed the connection.
      replyCount = 0;
      return ftp_reply::kConnectionLost;
    }
    replyCount += got;
  }
}

std::int32_t COrvoFtpBase::ReadReplyLines(char firstLine[kLineBufferSize],
                                          std::int32_t lineTraceLevel) {
  firstLine[0] = '\0';
  bool haveFirst = false;
  char line[kLineBufferSize];
  for (;;) {
    const std::int32_t status = ReadControlLine(line);
    if (status < 0) return status;
    Trace(line, lineTraceLevel);
    const std::size_t length = std::strlen(line);
    if (length < 3) continue;  // not part of any reply
    if (!haveFirst) {
      std::memcpy(firstLine, line, length + 1);
      haveFirst = true;
    }
    // "123" alone ends a reply; so does "123 text". "123-text" opens a
    // multi-line reply, whose text lines may say anything until a line
    // starts with three digits and no '-' (RFC 959, 4.2).
    if (length == 3) return static_cast<std::int32_t>(std::strtol(line, nullptr, 10));
    if (line[3] == '-') continue;
    if (IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]))
      return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  }
}

std::int32_t COrvoFtpBase::ReadReply() {
  char firstLine[kLineBufferSize];
  return ReadReplyLines(firstLine, 5);
}

bool COrvoFtpBase::EnterPassive(char* dataHost, std::int32_t* dataPort) {
  if (!SendCommand(kShortCommandSize, nullptr, "PASV\r\n")) return false;
  char line[kLineBufferSize];
  const std::int32_t code = ReadReplyLines(line, 5);
  if (code < 0) return false;
  const std::size_t length = std::strlen(line);
  if (length < 5) {
    Trace("line shorter than 5,fail.", 0);
    return false;
  }
  if (code != kReplyPassive) {
    Trace("can't enter PASV mode.", 0);
    return false;
  }
  // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the first '(' behind the
  // code, the last ')' of the line.
  const char* open = std::strchr(line + 4, '(');
  const char* close = nullptr;
  for (std::size_t i = length - 1; i >= 1 && !close; --i)
    if (line[i] == ')') close = line + i;
  if (!open || !close || close < open ||
      static_cast<std::size_t>(close - open) + 1 > kMaxPassiveTextLength) {
    Trace("invalid server data.", 0);
    return false;
  }
  char text[kMaxPassiveTextLength + 1];
  const std::size_t textLength = static_cast<std::size_t>(close - open) + 1;
  std::memcpy(text, open, textLength);
  text[textLength] = '\0';

  // Six numbers, blanks allowed before each, commas right behind them.
  std::int32_t numbers[6];
  const char* cursor = text + 1;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (*cursor != ',') return false;
      ++cursor;
    }
    if (!ReadPassiveNumber(&cursor, &numbers[i])) return false;
  }
  for (std::int32_t number : numbers) {
    if (number < 0 || number > 255) {
      Trace("invalid server data.", 0);
      return false;
    }
  }
  std::snprintf(dataHost, kDataHostSize, "%d.%d.%d.%d", static_cast<int>(numbers[0]),
                static_cast<int>(numbers[1]), static_cast<int>(numbers[2]),
                static_cast<int>(numbers[3]));
  *dataPort = numbers[4] * 256 + numbers[5];
  return true;
}

bool COrvoFtpBase::QuerySize(const char* sizePath, std::int64_t* size) {
  if (!SetBinaryType()) return false;  // SIZE counts bytes only in the binary type
  if (!SendCommand(kSizeCommandSize, nullptr, "SIZE %s\r\n", sizePath)) return false;
  char line[kLineBufferSize];
  const std::int32_t code = ReadReplyLines(line, 2);
  if (code < 0) return false;
  // "213 10240": the number from the fifth character on, 0 when there is none.
  *size = std::strlen(line) > 4 ? std::strtoll(line + 4, nullptr, 10) : 0;
  return code == kReplyFileStatus;
}

bool COrvoFtpBase::ParseListLine(const char* text, std::int64_t* size) {
  // "-rw-r--r--   1 ftp ftp 10240 Jan 01 12:00 setup.exe": mode, link count,
  // owner and group, then the size.
  *size = -1;
  const char* cursor = text;
  for (int field = 0; field < 4; ++field) {
    while (IsBlank(*cursor)) ++cursor;
    if (*cursor == '\0') return false;
    while (*cursor != '\0' && !IsBlank(*cursor)) ++cursor;
  }
  std::int64_t value = -1;
  if (!ReadDecimal(&cursor, &value)) return false;
  *size = value;
  return value != -1;
}

// ---------------------------------------------------------------- transfer

const char* COrvoFtpBase::ControlPeerHost() const {
  return useFtpProxy ? ftpProxyHost.c_str() : host.c_str();
}

bool COrvoFtpBase::ConnectDataSocket(COrvoFtpSocket& socket, std::int32_t dataPort) {
  // The address in the 227 reply is not used: a server must not send us to a
  // third host, and one behind NAT announces an address we cannot reach. The
  // data connection takes the same SOCKS proxy as the control connection, or
  // none; never the FTP proxy flag.
  socket.CopyProxySettings(*this);
  return socket.Connect(ControlPeerHost(), dataPort);
}

bool COrvoFtpBase::TextsAreSafe() const {
  return !HoldsLineBreakOrNul(user) && !HoldsLineBreakOrNul(password) &&
         !HoldsLineBreakOrNul(host) && !HoldsLineBreakOrNul(path);
}

bool COrvoFtpBase::WaitRetry() {
  if (retriesLeft > INT32_MIN) --retriesLeft;
  if (retriesLeft < 1) return false;
  Trace(Format("Wait %d seconds retry ...", static_cast<int>(retryWaitSeconds)).c_str(), 2);
  const std::int64_t seconds = retryWaitSeconds > 0 ? retryWaitSeconds : 0;
  const std::int64_t milliseconds = seconds * 1000;
  platform::SleepMs(milliseconds > UINT32_MAX ? UINT32_MAX
                                              : static_cast<std::uint32_t>(milliseconds));
  return true;
}

bool COrvoFtpBase::ConnectAndGreet(const char* connectHost, std::int32_t connectPort) {
  replyCount = 0;  // nothing of an earlier connection carries over
  if (!Connect(connectHost, connectPort)) return false;
  if (ReadReply() == kReplyServiceReady) return true;
  // Left open: the next Connect closes it first.
  Trace("init code wrong,maybe server too load", 0);
  return false;
}

bool COrvoFtpBase::Open() {
  // A CR LF in a decoded path ("%0D%0A") or in the login would end our
  // command early and start one of the URL's choosing.
  if (!TextsAreSafe()) {
    errorCode = ftp_error::kUnsafeText;
    Trace("user, password, host or path holds CR, LF or NUL,quit.", 0);
    return false;
  }
  for (;;) {
    Trace(Format("connecting %s:%d ...", host.c_str(), static_cast<int>(port)).c_str(), 2);
    if (!ConnectAndGreet(host.c_str(), port)) {
      Trace("connect fail.", 1);
      if (WaitRetry()) continue;
      Trace("no retry ,quit.", 0);
      return false;
    }
    Trace("control connection ok", 3);
    if (!Login(user.c_str(), password.c_str())) {
      Close();
      Trace("login fail.", 1);
      if (WaitRetry()) continue;
      Trace("no retry,quit.", 0);
      return false;
    }
    break;
  }
  if (!SetBinaryType()) Trace("can't enter binary mode,ignore", 1);

  if (!QuerySize(path.c_str(), &fileSize)) {
    if (QueryListSize(path.c_str(), &fileSize)) {
      // The listing left the ASCII type in force; return to binary now, so
      // that the REST the caller sends next is followed by nothing but PASV.
      if (!SetBinaryType()) Trace("can't enter binary mode,ignore", 1);
    } else {
      if (!SetBinaryType()) {
        Trace("get file error,quit", 0);
        return false;
      }
      if (!StartRetrieve()) {
        Trace("file NOT exists,quit", 0);
        return false;
      }
      fileSize = -1;
    }
  }
  Trace(Format("file size=%lld", static_cast<long long>(fileSize)).c_str(), 3);
  return true;
}

bool COrvoFtpBase::QueryListSize(const char* listPath, std::int64_t* size) {
  COrvoFtpSocket listSocket;  // its destructor closes it on every way out
  if (!SetAsciiType()) return false;
  char dataHost[kDataHostSize];
  std::int32_t dataPort = 0;
  if (!EnterPassive(dataHost, &dataPort)) return false;
  if (!ConnectDataSocket(listSocket, dataPort)) {
    Trace("data connection fail", 0);
    return false;
  }
  if (!SendList(listPath)) return false;
  if (!IsTransferStart(ReadReply())) return false;

  // Only the first line matters; stop at the first receive that ends a line.
  char listing[kListingBufferSize];
  std::int32_t count = 0;
  bool complete = false;
  for (;;) {
    if (count == kListingBufferSize) break;  // full without a line end
    const std::int32_t got = listSocket.Receive(listing + count, kListingBufferSize - count);
    if (got < 0) break;
    if (got == 0) {
      complete = true;
      break;
    }
    count += got;
    if (count >= 2 && listing[count - 2] == '\r' && listing[count - 1] == '\n') {
      complete = true;
      break;
    }
  }
  if (complete) {
    listing[count >= 2 ? count - 2 : 0] = '\0';  // without the final CR LF
    Trace(listing, 2);
  }
  listSocket.Close();
  // The transfer's closing reply (226, or 426 after our early close) comes
  // whatever happened on the data connection; read it so that the next
  // command gets its own reply.
  const std::int32_t closing = ReadReply();
  if (!complete || closing != kReplyTransferComplete) return false;
  if (std::strlen(listing) < 12) return false;
  return ParseListLine(listing, size);
}

bool COrvoFtpBase::StartRetrieve() {
  if (retrieving) return true;
  // A size from a listing leaves TYPE A; RETR must run in binary.
  if (asciiType && !SetBinaryType()) return false;
  char dataHost[kDataHostSize];
  std::int32_t dataPort = 0;
  if (!EnterPassive(dataHost, &dataPort)) {
    SendQuit();
    return false;
  }
  // Connected before RETR: the server may start sending at once.
  if (!ConnectDataSocket(dataSocket, dataPort)) {
    SendQuit();
    return false;
  }
  if (!SendCommand(kPathCommandSize, nullptr, "RETR %s\r\n", path.c_str())) return false;
  if (!IsTransferStart(ReadReply())) {
    dataSocket.Close();
    return false;
  }
  retrieving = true;
  return true;
}

std::int32_t COrvoFtpBase::ReadData(char* buffer, std::int32_t size) {
  if (!buffer || size <= 0) {
    errorCode = ftp_error::kReadArguments;
    return -1;
  }
  return dataSocket.Receive(buffer, size);
}
