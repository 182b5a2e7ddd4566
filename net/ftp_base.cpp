#include "net/ftp_base.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "net/line_parser.h"
#include "net/session.h"
#include "net/url.h"
#include "platform/platform.h"
#include "platform/text.h"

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
constexpr std::int32_t kReplyExtendedPassive = 229;
constexpr std::int32_t kReplyLoggedIn = 230;
constexpr std::int32_t kReplyPending = 350;
constexpr std::int32_t kReplyNotAvailable = 421;
constexpr std::int32_t kReplyNoDataConnection = 425;
constexpr std::int32_t kReplyTransferAborted = 426;
constexpr std::int32_t kReplyFirstRefusal = 500;

// Both positive preliminary replies open a transfer: vsftpd says 150,
// pyftpdlib 125.
bool IsTransferStart(std::int32_t code) {
  return code == kReplyFileStatusOk || code == kReplyTransferStarting;
}

bool IsCompletion(std::int32_t code) { return code >= 200 && code <= 299; }

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

COrvoFtpBase::COrvoFtpBase(const char* url, std::int32_t retryCount,
                           std::int32_t retryWaitSeconds)
    : COrvoFtpBase(ParsedUrl::Of(url ? url : ""), retryCount, retryWaitSeconds) {}

COrvoFtpBase::COrvoFtpBase(const ParsedUrl& parsed, std::int32_t retryCount,
                           std::int32_t retryWaitSeconds)
    : BodyResume(true), retries(retryCount, retryWaitSeconds) {
  // The outcome is not tested: only "ftp://" URLs get here, and a refused one
  // leaves an empty host that no connection reaches.
  host = parsed.GetHost();
  port = parsed.GetPort();
  user = parsed.GetUser();
  password = parsed.GetPassword();
  path = parsed.GetPath();
}

COrvoFtpBase::~COrvoFtpBase() = default;

void COrvoFtpBase::Trace(const std::string& message, std::int32_t level, int line) {
  platform::Trace(kSourceTag, line, level, message);
}

// ---------------------------------------------------------------- commands

bool COrvoFtpBase::SendCommand(std::size_t bufferSize, const char* traceText,
                               const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
  if (length > 0) std::vsnprintf(&line[0], line.size(), format, again);
  va_end(again);
  if (length < 2 || static_cast<std::size_t>(length) >= bufferSize) {
    errorCode = ftp_error::kCommandRefused;
    Trace("command line too long,refused.", 0);
    return false;
  }
  line.resize(static_cast<std::size_t>(length));
  // Only the final CR LF may end a line: one of them inside an argument would
  // make the server run a second command of the argument's choosing.
  const std::size_t body = line.size() - 2;
  if (line.compare(body, 2, "\r\n") != 0 || line.find_first_of("\r\n") < body) {
    errorCode = ftp_error::kCommandRefused;
    Trace("command line holds CR or LF,refused.", 0);
    return false;
  }
  if (!SendAll(line.data(), length)) {
    // The server closed the kept connection while it was idle: nothing was asked.
    if (reusedConnection) MarkStale();
    return false;
  }
  line.resize(body);
  Trace(traceText ? std::string(traceText) : line, 4);
  return true;
}

bool COrvoFtpBase::Expect(std::int32_t reply, std::int32_t wanted, std::int32_t refusedCode) {
  if (reply == wanted) return true;
  // A lost connection or garbage keeps the code its reader set.
  if (reply >= 0) errorCode = refusedCode;
  return false;
}

bool COrvoFtpBase::Login(const char* userName, const char* userPassword) {
  // Through an FTP proxy the login names the real server and its port.
  const bool sent =
      useFtpProxy ? SendCommand(kLoginCommandSize, nullptr, "USER %s@%s:%d\r\n", userName,
                                ParsedUrl::HostForUrl(host).c_str(), static_cast<int>(port))
                  : SendCommand(kLoginCommandSize, nullptr, "USER %s\r\n", userName);
  if (!sent) return false;
  const std::int32_t code = ReadReply();
  if (code == kReplyLoggedIn) return true;  // no password asked
  if (code < 0 || code >= kReplyFirstRefusal) return Expect(code, kReplyLoggedIn, ftp_error::kLoginRefused);
  // The password is never traced, only the command word.
  if (!SendCommand(kLoginCommandSize, "PASS", "PASS %s\r\n", userPassword)) return false;
  return Expect(ReadReply(), kReplyLoggedIn, ftp_error::kLoginRefused);
}

bool COrvoFtpBase::SetType(bool ascii) {
  if (!SendCommand(kShortCommandSize, nullptr, ascii ? "TYPE A\r\n" : "TYPE I\r\n")) return false;
  // Any completion counts: some servers answer 202 for a type already set.
  const std::int32_t reply = ReadReply();
  if (!IsCompletion(reply)) return Expect(reply, kReplyCommandOk, ftp_error::kTypeRefused);
  asciiType = ascii;
  return true;
}

bool COrvoFtpBase::SetAsciiType() { return SetType(true); }

bool COrvoFtpBase::SetBinaryType() { return SetType(false); }

bool COrvoFtpBase::SendRestart(std::int64_t offset) {
  restartRefused = false;
  if (!SendCommand(kShortCommandSize, nullptr, "REST %lld\r\n", static_cast<long long>(offset)))
    return false;
  const std::int32_t reply = ReadReply();
  // A permanent negative reply: this server does not continue files.
  restartRefused = reply >= 500 && reply <= 599;
  if (!Expect(reply, kReplyPending, ftp_error::kRestartRefused)) return false;
  position = offset;
  restartPending = offset > 0;
  return true;
}

bool COrvoFtpBase::SendQuit() {
  if (!SendCommand(kShortCommandSize, nullptr, "QUIT\r\n")) return false;
  return ReadReply() == kReplyClosing;
}

bool COrvoFtpBase::SendList(const char* listPath) {
  return SendCommand(kPathCommandSize, nullptr, "LIST %s\r\n", listPath);
}

// ---------------------------------------------------------------- replies

std::int32_t COrvoFtpBase::ReadReplyLines(std::string* firstLine, std::int32_t lineTraceLevel) {
  FtpReplyParser parser;
  const FtpReply& reply = parser.reply();
  bool answered = false;
  // The whole reply, every line of it, within one receive time-out. A
  // receive that fails or yields nothing has made the socket layer record
  // why and close the connection.
  BeginStep();
  ReadInto(parser, &answered);
  EndStep();
  for (const std::string& line : reply.lines) Trace(line, lineTraceLevel);
  *firstLine = reply.FirstLine();
  // A kept connection that ends before the first byte of its first reply
  // was closed by the server while idle.
  const bool cutShort = parser.state() != FtpReplyParser::State::kDone &&
                        parser.failure() == FtpReplyParser::Failure::kCutShort;
  if (reusedConnection && !answered && cutShort) MarkStale();
  reusedConnection = false;
  if (parser.state() == FtpReplyParser::State::kDone) return reply.code;
  if (cutShort) return ftp_reply::kConnectionLost;
  errorCode = ftp_error::kReplyTooLong;
  Trace("server send too long msg,fail.", 0);
  return ftp_reply::kLineTooLong;
}

std::int32_t COrvoFtpBase::ReadReply() {
  std::string firstLine;
  return ReadReplyLines(&firstLine, 5);
}

bool COrvoFtpBase::EnterPassive(std::int32_t* dataPort) {
  // EPSV first (RFC 2428): it works over IPv6 and through NAT. A server that
  // answers it with anything but a usable 229 gets PASV, now and for the
  // rest of the login.
  if (!epsvRefused) {
    if (!SendCommand(kShortCommandSize, nullptr, "EPSV\r\n")) return false;
    std::string line;
    const std::int32_t code = ReadReplyLines(&line, 5);
    if (code < 0) return false;
    const std::optional<std::uint16_t> port =
        code == kReplyExtendedPassive ? ParseExtendedPassiveAnswer(line) : std::nullopt;
    if (port) {
      *dataPort = *port;
      return true;
    }
    epsvRefused = true;
    Trace("EPSV refused, trying PASV", 1);
  }
  if (!SendCommand(kShortCommandSize, nullptr, "PASV\r\n")) return false;
  std::string line;
  const std::int32_t code = ReadReplyLines(&line, 5);
  if (code < 0) return false;
  if (line.size() < 5) {
    errorCode = ftp_error::kPassiveRefused;
    Trace("line shorter than 5,fail.", 0);
    return false;
  }
  if (code != kReplyPassive) {
    errorCode = ftp_error::kPassiveRefused;
    Trace("can't enter PASV mode.", 0);
    return false;
  }
  const std::optional<FtpPassiveAddress> answer = ParsePassiveAnswer(line);
  if (!answer) return RefusePassiveAnswer();
  *dataPort = answer->port;
  return true;
}

bool COrvoFtpBase::RefusePassiveAnswer() {
  errorCode = ftp_error::kBadPassiveReply;
  Trace("invalid server data.", 0);
  return false;
}

bool COrvoFtpBase::QuerySize(const char* sizePath, std::int64_t* size) {
  *size = -1;
  if (!SetBinaryType()) return false;  // SIZE counts bytes only in the binary type
  if (!SendCommand(kPathCommandSize, nullptr, "SIZE %s\r\n", sizePath)) return false;
  std::string line;
  const std::int32_t code = ReadReplyLines(&line, 2);
  if (code != kReplyFileStatus) return false;
  // "213 10240": a reply without a number ("213 unknown") gives no size.
  const std::string_view number =
      text::TrimSpaceTab(line.size() > 4 ? std::string_view(line).substr(4) : std::string_view());
  return text::ParseLength(number, size);
}

bool COrvoFtpBase::ParseListLine(const char* text, std::int64_t* size) {
  // "-rw-r--r--   1 ftp ftp 10240 Jan 01 12:00 setup.exe": mode, link count,
  // owner and group, then the size.
  *size = -1;
  const char* cursor = text;
  for (int field = 0; field < 4; ++field) {
    while (IsFtpBlank(*cursor)) ++cursor;
    if (*cursor == '\0') return false;
    while (*cursor != '\0' && !IsFtpBlank(*cursor)) ++cursor;
  }
  while (IsFtpBlank(*cursor)) ++cursor;
  std::uint64_t value = 0;
  std::size_t used = 0;
  if (!text::ParseDecimalPrefix(cursor, &value, &used) ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  *size = static_cast<std::int64_t>(value);
  return true;
}

// ---------------------------------------------------------------- transfer

std::string COrvoFtpBase::ControlPeerHost() const {
  // Through SOCKS the proxy resolves the name again; directly, the very
  // address the control connection reached, so that a host with several
  // addresses (IPv4 and IPv6) cannot send the data elsewhere.
  if (useSocksProxy) return useFtpProxy ? ftpProxyHost : host;
  return platform::AddressText(GetPeerAddress());
}

bool COrvoFtpBase::ConnectDataSocket(COrvoFtpSocket& socket, std::int32_t dataPort) {
  // The address in a 227 reply is not used: a server must not send us to a
  // third host, and one behind NAT announces an address we cannot reach. The
  // data connection takes the same SOCKS proxy as the control connection, or
  // none; never the FTP proxy flag.
  socket.CopyProxySettings(*this);
  if (socket.Connect(ControlPeerHost().c_str(), dataPort)) return true;
  ReportDataFailure(socket);
  return false;
}

bool COrvoFtpBase::OpenDataConnection(COrvoFtpSocket& socket) {
  for (;;) {
    const bool askingEpsv = !epsvRefused;
    std::int32_t dataPort = 0;
    if (!EnterPassive(&dataPort)) return false;
    const std::int32_t codeBefore = errorCode;
    if (ConnectDataSocket(socket, dataPort)) return true;
    // A port from EPSV that takes no connection (a firewall that knows
    // PASV alone, say): PASV once, on this login.
    if (!askingEpsv || epsvRefused) return false;
    epsvRefused = true;
    errorCode = codeBefore;
    Trace("EPSV port unreachable, trying PASV", 1);
  }
}

void COrvoFtpBase::ReportDataFailure(const COrvoFtpSocket& socket) {
  errorCode = socket.GetErrorCode();
  connectCause = socket.GetConnectCause();
  systemCause = socket.GetSystemCause();
}

bool COrvoFtpBase::TextsAreSafe() const {
  return !HoldsLineBreakOrNul(user) && !HoldsLineBreakOrNul(password) &&
         !HoldsLineBreakOrNul(host) && !HoldsLineBreakOrNul(path);
}

bool COrvoFtpBase::WaitRetry() {
  if (!retries.Take()) return false;
  Trace("Wait " + std::to_string(retries.waitSeconds()) + " seconds retry ...", 2);
  retries.Wait();
  return true;
}

bool COrvoFtpBase::ConnectAndGreet(const char* connectHost, std::int32_t connectPort) {
  epsvRefused = false;  // a new connection may reach another server
  reusedConnection = false;
  restartPending = false;
  notTaken = false;
  codeBeforeConnect = errorCode;
  if (!Connect(connectHost, connectPort)) {
    newPlace.reset();
    const platform::NetError why = systemCause.error;
    notTaken = connectCause == socket_error::kConnect &&
               (why == platform::NetError::kRefused || why == platform::NetError::kTimedOut);
    return false;
  }
  TieConnection(std::move(newPlace));
  const std::int32_t greeting = ReadReply();
  if (Expect(greeting, kReplyServiceReady, ftp_error::kGreeting)) {
    NoteTaken();
    return true;
  }
  // "421 too many connections" (vsftpd's max_per_ip, pure-ftpd's -c), or
  // no greeting at all.
  notTaken = greeting == kReplyNotAvailable || greeting == ftp_reply::kConnectionLost;
  // Left open: the next Connect closes it first.
  Trace("init code wrong,maybe server too load", 0);
  return false;
}

bool COrvoFtpBase::WaitForCrowded() {
  if (!session || !notTaken) return false;
  notTaken = false;
  Close();
  const std::string key = PoolKey();
  if (session->OpenCount(key) == 0) return false;
  Trace("server takes no more connections,waiting for one of ours", 1);
  TransferSession::Grant grant;
  if (!session->WaitForOthers(key, &grant)) return false;
  errorCode = codeBeforeConnect;  // the refusal said nothing about the file
  if (grant.kept) {
    UseKept(std::move(grant.kept));
  } else {
    newPlace = std::move(grant.place);
  }
  return true;
}

bool COrvoFtpBase::Open() {
  // A CR LF in a decoded path ("%0D%0A") or in the login would end our
  // command early and start one of the URL's choosing.
  if (!TextsAreSafe()) {
    errorCode = ftp_error::kUnsafeText;
    Trace("user, password, host or path holds CR, LF or NUL,quit.", 0);
    return false;
  }
  if (!TakeKeptConnection() && !ConnectAndLogIn(true)) return false;
  bool lost = false;
  if (!SetBinaryOnLogin(true, &lost)) {
    if (lost) return false;
    Trace("can't enter binary mode,ignore", 1);
  }

  if (!QuerySize(path.c_str(), &fileSize)) {
    if (QueryListSize(path.c_str(), &fileSize)) {
      // The listing left the ASCII type in force; return to binary now, so
      // that the REST the caller sends next is followed by nothing but PASV.
      if (!SetBinaryType()) Trace("can't enter binary mode,ignore", 1);
    } else {
      fileSize = -1;
      // No size is no failure: the retrieval's own steps say how it goes.
      errorCode = 0;
      if (!SetBinaryType()) {
        Trace("get file error,quit", 0);
        return false;
      }
      if (!StartRetrieve()) {
        Trace("file NOT exists,quit", 0);
        return false;
      }
    }
  }
  Trace("file size=" + std::to_string(fileSize), 3);
  return true;
}

bool COrvoFtpBase::ConnectAndLogIn(bool retry) {
  for (;;) {
    // Every attempt holds a place among the session's connections, or
    // takes a kept one.
    if (session && !newPlace && TakeKeptConnection()) return true;
    Trace("connecting " + host + ":" + std::to_string(port) + " ...", 2);
    if (!ConnectAndGreet(host.c_str(), port)) {
      if (WaitForCrowded()) {
        if (reusedConnection) return true;
        continue;  // the server may take a new one now: no retry spent
      }
      Trace("connect fail.", 1);
      if (retry && WaitRetry()) continue;
      Trace("no retry ,quit.", 0);
      return false;
    }
    Trace("control connection ok", 3);
    if (Login(user.c_str(), password.c_str())) return true;
    Close();
    Trace("login fail.", 1);
    if (retry && WaitRetry()) continue;
    Trace("no retry,quit.", 0);
    return false;
  }
}

bool COrvoFtpBase::SetBinaryOnLogin(bool retry, bool* lost) {
  *lost = false;
  bool binary = SetBinaryType();
  while (staleConnection) {
    // Not the file's fault: a fresh login, and the budget stays whole.
    staleConnection = false;
    Trace("kept control connection closed by the server,logging in afresh", 1);
    if (!ConnectAndLogIn(retry)) {
      *lost = true;
      return false;
    }
    binary = SetBinaryType();
  }
  return binary;
}

// ---------------------------------------------------------------- kept connections

std::string COrvoFtpBase::PoolKey() const {
  // A kept connection is logged in: the login belongs to the key as much as
  // the server and the way there.
  std::string key = "ftp://" + host + "\n" + std::to_string(port) + "\nlogin " + user + ":" +
                    password + SocksKey();
  if (useFtpProxy) key += "\nftp proxy " + ftpProxyHost + ":" + std::to_string(ftpProxyPort);
  return key;
}

bool COrvoFtpBase::TakeKeptConnection() {
  if (!session) return false;
  TransferSession::Grant grant = session->Claim(PoolKey());
  if (!grant.kept) {
    newPlace = std::move(grant.place);
    return false;
  }
  UseKept(std::move(grant.kept));
  return true;
}

void COrvoFtpBase::UseKept(std::unique_ptr<LiveConnection> kept) {
  Resume(std::move(kept));
  epsvRefused = false;
  restartPending = false;
  reusedConnection = true;
  codeBeforeReuse = errorCode;
  Trace("reusing the control connection to " + host + ":" + std::to_string(port), 2);
}

void COrvoFtpBase::MarkStale() {
  staleConnection = true;
  reusedConnection = false;
  errorCode = codeBeforeReuse;
}

void COrvoFtpBase::PutBackIfDone() {
  if (!session || !IsConnected()) return;
  if (retrieving) {
    if (!dataEnded) {
      // The transfer API stops reading at the known size; the end is still
      // to be read. Short of the size the transfer was aborted, and the
      // server would still be sending.
      if (fileSize < 0 || position != fileSize) return;
      char beyond = 0;
      if (ReadData(&beyond, 1) != 0) return;
    }
    if (!retrievalDone) return;
  } else if (restartPending || errorCode != 0) {
    // Nothing retrieved (an empty file, a whole kept one) leaves the login
    // clean, unless a REST waits for its RETR or a step failed.
    return;
  }
  // Release keeps nothing with unread bytes behind the reply. How long the
  // request took matters to HTTP alone (TransferSession::TakeServedWithin).
  if (std::unique_ptr<LiveConnection> connection = Release())
    session->Put(PoolKey(), std::move(connection), 0);
}

bool COrvoFtpBase::QueryListSize(const char* listPath, std::int64_t* size) {
  *size = -1;
  COrvoFtpSocket listSocket;  // its destructor closes it on every way out
  if (!SetAsciiType()) return false;
  if (!OpenDataConnection(listSocket)) {
    Trace("data connection fail", 0);
    return false;
  }
  if (!SendList(listPath)) return false;
  const std::int32_t started = ReadReply();
  if (!IsTransferStart(started)) {
    if (started >= 0) errorCode = ftp_error::kListFailed;
    return false;
  }

  // Only the first line matters.
  LineParser line(kListingBufferSize);
  listSocket.ReadInto(line);
  const bool complete = line.state() == LineParser::State::kDone;
  const std::string& listing = line.line();
  if (complete) Trace(listing, 2);
  listSocket.Close();
  // The transfer's closing reply (226, or 426 after our early close) comes
  // whatever happened on the data connection; read it so that the next
  // command gets its own reply.
  const std::int32_t closing = ReadReply();
  if (closing < 0) return false;
  if (!complete || closing != kReplyTransferComplete || listing.size() < 12 ||
      !ParseListLine(listing.c_str(), size)) {
    errorCode = ftp_error::kListFailed;
    return false;
  }
  return true;
}

bool COrvoFtpBase::StartRetrieve() {
  if (retrieving) return true;
  // A size from a listing leaves TYPE A; RETR must run in binary.
  if (asciiType && !SetBinaryType()) return false;
  // A failed step keeps its own code: QUIT's reply is no news.
  const auto quit = [this] {
    const std::int32_t code = errorCode;
    SendQuit();
    errorCode = code;
    return false;
  };
  for (bool again = false;; again = true) {
    // Connected before RETR: the server may start sending at once.
    if (!OpenDataConnection(dataSocket)) return quit();
    if (!SendCommand(kPathCommandSize, nullptr, "RETR %s\r\n", path.c_str())) return false;
    restartPending = false;
    std::string line;
    const std::int32_t reply = ReadReplyLines(&line, 5);
    if (IsTransferStart(reply)) {
      TakeAnnouncedLength(line);
      break;
    }
    if (reply >= 0) errorCode = ftp_error::kRetrieveRefused;
    dataSocket.Close();
    // The server could not open its end of the data connection (another
    // session took the passive port, say): passive mode once more, on the
    // same login, within the retry budget. The REST went with the RETR.
    if (again || (reply != kReplyNoDataConnection && reply != kReplyTransferAborted) ||
        !WaitRetry())
      return false;
    Trace("no data connection,entering passive mode again", 1);
    if (position > 0 && !SendRestart(position)) return false;
  }
  retrieving = true;
  retrieveFrom = position;
  dataReceived = 0;
  return true;
}

void COrvoFtpBase::TakeAnnouncedLength(const std::string& line) {
  // Without SIZE and a listing, the 150's "(N bytes)" is all that tells a
  // whole file from one cut short. A retrieval from an offset may announce
  // what is left rather than the file: only one from the start counts.
  if (fileSize >= 0 || position != 0) return;
  if (const std::optional<std::int64_t> announced = ParseAnnouncedLength(line)) {
    fileSize = *announced;
    Trace("file size announced: " + std::to_string(fileSize), 3);
  }
}

std::int32_t COrvoFtpBase::ReadData(char* buffer, std::int32_t size) {
  if (!buffer || size <= 0) {
    errorCode = ftp_error::kReadArguments;
    return -1;
  }
  if (!retrieving || dataEnded) {
    errorCode = socket_error::kReceiveNotConnected;
    return -1;
  }
  const std::int32_t got = dataSocket.Receive(buffer, size);
  if (got > 0) {
    NoteProgress();  // the control connection's retrieval moves
    dataReceived += got;
    return got;
  }
  dataEnded = true;
  if (got < 0) {
    ReportDataFailure(dataSocket);
    return -1;
  }
  // The server closed the data connection: its reply says whether that was
  // the end of the file (226) or a transfer cut short (426, 451).
  const std::int32_t reply = ReadReply();
  if (!IsCompletion(reply)) {
    if (reply >= 0) {
      errorCode = ftp_error::kTransferFailed;
      Trace("transfer failed: " + std::to_string(reply), 0);
    }
    return -1;
  }
  // A 226 does not make a cut file whole: a known length does.
  const std::int64_t missing = fileSize - retrieveFrom - dataReceived;
  if (fileSize >= 0 && missing > 0) {
    errorCode = ftp_error::kTransferShort;
    Trace("data connection closed with " + std::to_string(missing) + " bytes remaining", 0);
    return -1;
  }
  retrievalDone = true;
  return 0;
}

bool COrvoFtpBase::StartBody() { return StartRetrieve(); }

std::int32_t COrvoFtpBase::ReadBodyBytes(char* buffer, std::int32_t size) {
  return ReadData(buffer, size);
}

bool COrvoFtpBase::SpendRetry() { return WaitRetry(); }

void COrvoFtpBase::TraceResume(const std::string& message, std::int32_t level) {
  Trace(message, level);
}

void COrvoFtpBase::SetReadError(std::int32_t code) { errorCode = code; }

bool COrvoFtpBase::RestartBodyAt(std::int64_t at) {
  dataSocket.Close();
  retrieving = false;
  dataEnded = false;
  Close();  // in the middle of a retrieval: its place goes too
  bool lost = false;
  if ((!TakeKeptConnection() && !ConnectAndLogIn(false)) || !SetBinaryOnLogin(false, &lost))
    return false;
  // The rest of another file would corrupt the one begun.
  if (!validator.empty()) {
    const std::string now = QueryModificationTime();
    if (!now.empty() && now != validator) {
      errorCode = ftp_error::kFileChanged;
      Trace("file changed on the server,quit", 0);
      return false;
    }
  }
  return at == 0 || SendRestart(at);
}

std::string COrvoFtpBase::GetValidator() {
  if (!validatorAsked && !retrieving && IsConnected()) {
    validatorAsked = true;
    validator = QueryModificationTime();
  }
  return validator;
}

std::string COrvoFtpBase::QueryModificationTime() {
  if (!SendCommand(kPathCommandSize, nullptr, "MDTM %s\r\n", path.c_str())) return std::string();
  std::string line;
  if (ReadReplyLines(&line, 2) != kReplyFileStatus || line.size() < 5) return std::string();
  const std::string mark(text::TrimSpaceTab(std::string_view(line).substr(4)));
  return text::HoldsControlByte(mark) ? std::string() : mark;
}
