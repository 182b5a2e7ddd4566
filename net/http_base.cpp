#include "net/http_base.h"

#include <algorithm>
#include <cstring>

#include "net/session.h"
#include "net/url.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

constexpr char kTraceTag[] = "src\\orvonet\\orvohttpbase";

constexpr char kCrLf[] = "\r\n";
constexpr char kCrLfCrLf[] = "\r\n\r\n";

constexpr char kUserAgentLine[] = "User-Agent: Mozilla/4.0(compatible;MSIE 5.00;Windows 98)";
constexpr char kAcceptLine[] = "Accept: */*";
// The file's own bytes: a compressed body must never become the file.
constexpr char kAcceptEncodingLine[] = "Accept-Encoding: identity";
constexpr char kPragmaLine[] = "Pragma: no-cache";
constexpr char kCacheControlLine[] = "Cache-Control:no-cache";

// Longest Content-Length value (spaces after the colon included) that each
// probe takes; a longer one ends the probe.
constexpr std::size_t kHeadLengthText = 25;
constexpr std::size_t kGetLengthText = 23;

// True when a Set-Cookie value carries the Secure attribute.
bool MarkedSecure(std::string_view value) {
  for (std::size_t semicolon = value.find(';'); semicolon != std::string_view::npos;
       semicolon = value.find(';', semicolon + 1)) {
    const std::string_view attribute = text::TrimSpaceTab(
        value.substr(semicolon + 1, value.find(';', semicolon + 1) - semicolon - 1));
    if (text::EqualsNoCase(attribute.substr(0, attribute.find('=')), "Secure")) return true;
  }
  return false;
}

// True when the server keeps the connection open after this answer: HTTP/1.1
// (the parser reads any later minor version as 1.1) without "Connection: close".
bool KeepsAlive(const HttpHead& head) {
  if (head.lines.empty() || head.lines.front().compare(0, 8, "HTTP/1.0") == 0) return false;
  for (const std::string& option : head.List("Connection"))
    if (text::EqualsNoCase(option, "close")) return false;
  return true;
}

// True when a WWW-Authenticate field offers the Basic scheme.
bool OffersBasic(const HttpHead& head) {
  for (const std::string& challenge : head.List("WWW-Authenticate")) {
    if (text::StartsWithNoCase(challenge, "basic") &&
        (challenge.size() == 5 || text::IsSpaceOrTab(challenge[5])))
      return true;
  }
  return false;
}

// What a failed TLS handshake reports, and whether that stands for good: a
// refused certificate or protocol stays refused, only a connection that
// failed mid-handshake may fare better on the next try.
struct TlsFailureRow {
  platform::TlsFailure failure;
  std::int32_t code;
  bool final;
};
constexpr TlsFailureRow kTlsFailureRows[] = {
    {platform::TlsFailure::kUntrusted, http_error::kTlsUntrusted, true},
    {platform::TlsFailure::kNameMismatch, http_error::kTlsNameMismatch, true},
    {platform::TlsFailure::kExpired, http_error::kTlsExpired, true},
    {platform::TlsFailure::kIo, http_error::kTlsConnection, false},
    {platform::TlsFailure::kSetup, http_error::kTlsSetup, true},
    {platform::TlsFailure::kOldProtocol, http_error::kTlsOldProtocol, true},
    {platform::TlsFailure::kWeakDigest, http_error::kTlsWeakDigest, true},
    {platform::TlsFailure::kWeakKey, http_error::kTlsWeakKey, true},
    {platform::TlsFailure::kWeakExchange, http_error::kTlsWeakExchange, true},
};

// Any failure without a row of its own is a refused handshake.
TlsFailureRow TlsFailureRowOf(platform::TlsFailure failure) {
  for (const TlsFailureRow& row : kTlsFailureRows)
    if (row.failure == failure) return row;
  return {failure, http_error::kTlsHandshake, true};
}

// What a response head that the parser refused reports.
struct HeadFailureRow {
  HttpHeadParser::Failure failure;
  std::int32_t code;
  const char* words;  // traced
};
constexpr HeadFailureRow kHeadFailureRows[] = {
    {HttpHeadParser::Failure::kTooLarge, http_error::kHeadTooLarge, "response header too large"},
    {HttpHeadParser::Failure::kNoStatusLine, http_error::kNoStatusLine, "no status line"},
    {HttpHeadParser::Failure::kNulByte, http_error::kNulInHead,
     "NUL byte in the response header"},
};

HeadFailureRow HeadFailureRowOf(HttpHeadParser::Failure failure) {
  for (const HeadFailureRow& row : kHeadFailureRows)
    if (row.failure == failure) return row;
  return {failure, http_error::kBadStatusLine, "malformed status line"};
}

}  // namespace

COrvoHttpBase::COrvoHttpBase(const char* url, std::int32_t retryCount,
                             std::int32_t retryWaitSeconds, const char* referer)
    : COrvoHttpBase(ParsedUrl::Of(url ? url : ""), retryCount, retryWaitSeconds, referer) {}

COrvoHttpBase::COrvoHttpBase(const ParsedUrl& parsed, std::int32_t retryCount,
                             std::int32_t retryWaitSeconds, const char* referer)
    : BodyResume(false),
      retries(retryCount, retryWaitSeconds),
      baseUrl(ParsedUrl::TrimSpaces(parsed.GetText())) {
  if (parsed.IsAccepted()) {
    secure = parsed.GetKind() == kProtocolHttps;
    host = parsed.GetHost();
    port = parsed.GetPort();
    path = parsed.GetPath();
    hasLogin = parsed.HasLogin();
    user = parsed.GetUser();
    password = parsed.GetPassword();
  }
  // A refused URL leaves an empty host and port 0, on which every connect fails.
  // The Host line and a proxy's absolute target name the port unless it is
  // the default (RFC 9110, 7.2): without it a proxy would go to port 80.
  requestHost = ParsedUrl::HostForUrl(host);
  if (port != ParsedUrl::DefaultPort(parsed.GetKind()) && !host.empty())
    requestHost += ":" + std::to_string(port);
  this->referer = (referer && *referer) ? std::string(referer) : parsed.GetReferer();
}

COrvoHttpBase::~COrvoHttpBase() { PutBackIfDone(); }

void COrvoHttpBase::Trace(const std::string& message, std::int32_t level, int line) {
  platform::Trace(kTraceTag, line, level, message);
}

bool COrvoHttpBase::WaitRetry() {
  const std::uint32_t asked = retryAfterMs;
  retryAfterMs = 0;
  if (!retries.Take()) return false;
  Trace("", 2);
  // The server's Retry-After, when it asks for longer than our own pause.
  if (asked > static_cast<std::int64_t>(retries.waitSeconds()) * 1000)
    platform::SleepMs(asked);
  else
    retries.Wait();
  return true;
}

bool COrvoHttpBase::AddCookie(const std::string& cookie) {
  // A control byte would reach a request line of ours.
  if (text::HoldsControlByte(cookie)) return false;
  const std::size_t nameAndValue = cookie.size() - (cookie.find('=') != std::string::npos ? 1 : 0);
  if (nameAndValue > kMaxCookieSize) {
    Trace("cookie too large,ignored", 1);
    return false;
  }
  if (cookies.size() >= kMaxCookies) {
    Trace("too many cookies,ignored", 1);
    return false;
  }
  cookies.push_back(cookie);
  return true;
}

void COrvoHttpBase::SetResumeCheck(const ReleaseMarks& marks, std::int64_t length,
                                   bool marksRequired) {
  resumeMarks = marks;
  // A control byte would reach the If-Range line.
  if (text::HoldsControlByte(marks.etag)) resumeMarks.etag.clear();
  if (text::HoldsControlByte(marks.modified)) resumeMarks.modified.clear();
  resumeLength = length;
  resumeNeedsMarks = marksRequired;
}

// ---------------------------------------------------------------- requests

void COrvoHttpBase::AddRequestHead(std::vector<RequestLine>& lines, const std::string& host,
                                   const std::string& referer) const {
  lines.push_back({kUserAgentLine, kCrLf});
  lines.push_back({kAcceptLine, kCrLf});
  lines.push_back({kAcceptEncodingLine, kCrLf});
  lines.push_back({"Host: " + host, kCrLf});
  // The secret goes out, never into a trace.
  if (!authorization.empty())
    lines.push_back({"Authorization: " + authorization, kCrLf, "Authorization: Basic <hidden>"});
  lines.push_back({"Referer: " + referer, kCrLf});
  for (const std::string& cookie : cookies)
    lines.push_back({"Cookie: " + cookie, kCrLf, std::string(), true});
}

bool COrvoHttpBase::SendRequest(const std::vector<RequestLine>& lines) {
  // Measured as if composed in the fixed buffers: each formatted line with its
  // terminator and a zero byte within kRequestLineSize, the whole request with
  // its zero byte within kRequestSize. A value holding CR or LF would smuggle
  // a header line of its own: such a request is refused too.
  // Cookies, the server's to choose, take the room that the other lines
  // leave, in their order; one that does not fit stays out of this request.
  const auto formatted = [](const RequestLine& line) {
    return line.text.size() + std::strlen(line.terminator);
  };
  std::size_t others = 0;
  for (const RequestLine& line : lines)
    if (!line.cookie) others += formatted(line);
  // A request may end with cookies: should the last stay out, the empty line
  // that ends the head goes out on its own, and has its room kept.
  if (!lines.empty() && lines.back().cookie) others += std::strlen(kCrLf);
  std::size_t cookieRoom =
      others + 1 < static_cast<std::size_t>(kRequestSize) ? kRequestSize - 1 - others : 0;
  std::string request;
  std::vector<const RequestLine*> taken;
  std::size_t leftOut = 0;
  for (const RequestLine& line : lines) {
    const std::size_t size = formatted(line);
    if (line.cookie) {
      if (size + 1 > static_cast<std::size_t>(kRequestLineSize) || size > cookieRoom) {
        ++leftOut;
        continue;
      }
      cookieRoom -= size;
    }
    if (size + 1 > static_cast<std::size_t>(kRequestLineSize) ||
        request.size() + size + 1 > static_cast<std::size_t>(kRequestSize) ||
        text::HoldsLineBreak(line.text)) {
      SetErrorCode(http_error::kRequestTooLong);
      Trace("request refused", 0);
      return false;
    }
    request += line.text;
    request += line.terminator;
    taken.push_back(&line);
  }
  if (!taken.empty() && std::strcmp(taken.back()->terminator, kCrLfCrLf) != 0) request += kCrLf;
  if (leftOut > 0) Trace(std::to_string(leftOut) + " cookies left out,request too long", 1);
  for (const RequestLine* line : taken) Trace(line->traced.empty() ? line->text : line->traced, 4);
  if (SendAll(request.data(), static_cast<std::int32_t>(request.size()))) {
    if (session) requestSentAt = platform::MonotonicMs();
    return true;
  }
  // The server closed the kept connection while it was idle: nothing was asked.
  if (reusedConnection) MarkStale();
  return false;
}

std::string COrvoHttpBase::RequestTarget(const std::string& host, const std::string& path) const {
  return useHttpProxy && !secure ? "HTTP://" + host + path : path;
}

bool COrvoHttpBase::SendHeadRequest(const std::string& host, const std::string& path,
                                    const std::string& referer) {
  std::vector<RequestLine> lines;
  lines.push_back({"HEAD " + RequestTarget(host, path) + " HTTP/1.1", kCrLf});
  AddRequestHead(lines, host, referer);
  lines.push_back({kPragmaLine, kCrLf});
  lines.push_back({kCacheControlLine, kCrLfCrLf});
  return SendRequest(lines);
}

bool COrvoHttpBase::SendGetRequest(const std::string& host, const std::string& path,
                                   const std::string& referer) {
  std::vector<RequestLine> lines;
  lines.push_back({"GET " + RequestTarget(host, path) + " HTTP/1.1", kCrLf});
  AddRequestHead(lines, host, referer);
  lines.back().terminator = kCrLfCrLf;
  return SendRequest(lines);
}

bool COrvoHttpBase::SendRangeGetRequest(const std::string& host, const std::string& path,
                                        std::int64_t offset, const std::string& referer) {
  std::vector<RequestLine> lines;
  lines.push_back({"GET " + RequestTarget(host, path) + " HTTP/1.1", kCrLf});
  AddRequestHead(lines, host, referer);
  lines.push_back({"Range: bytes=" + std::to_string(offset) + "-", kCrLf});
  // The rest only of the same file; a changed one comes whole (RFC 9110, 13.1.5).
  const std::string ifRange = resumeMarks.IfRange();
  if (!ifRange.empty()) lines.push_back({"If-Range: " + ifRange, kCrLf});
  lines.back().terminator = kCrLfCrLf;
  return SendRequest(lines);
}

// ---------------------------------------------------------------- connections

std::string COrvoHttpBase::PoolKey() const {
  // Everything the connection stands for: where it goes, by which way, with
  // which trust.
  std::string key = secure ? "https://" : "http://";
  key += requestHost + "\n" + std::to_string(port) + SocksKey();
  if (useHttpProxy) key += "\nhttp proxy " + httpProxyHost + ":" + std::to_string(httpProxyPort);
  if (secure) key += "\nca " + caFile;
  return key;
}

void COrvoHttpBase::PutBackIfDone() {
  const bool bodyDone =
      (bodyFraming == BodyFraming::kLength && bodyRemaining == 0) ||
      (bodyFraming == BodyFraming::kChunked && chunks.state() == ChunkedDecoder::State::kDone);
  if (started && keepAlive && bodyDone) PutBack();
}

void COrvoHttpBase::PutBack() {
  keepAlive = false;
  if (session) {
    if (std::unique_ptr<LiveConnection> connection = Release())
      session->Put(PoolKey(), std::move(connection), platform::MonotonicMs() - requestSentAt);
  }
  Close();
}

void COrvoHttpBase::MarkStale() {
  staleConnection = true;
  // The failure belongs to the connection, not to the request: it must not
  // stand as the object's last error once the request succeeds afresh.
  SetErrorCode(codeBeforeRequest);
}

bool COrvoHttpBase::OthersOpen() {
  Close();
  return session && session->OpenCount(PoolKey()) > 0;
}

void COrvoHttpBase::MarkCrowded(const std::string& why) {
  Trace(why + ",waiting for a connection the server took", 1);
  crowdedConnection = true;
  crowdedCode = GetErrorCode();  // stands should the wait come to nothing
  SetErrorCode(codeBeforeRequest);
}

bool COrvoHttpBase::CrowdedConnect() {
  const platform::NetError why = GetSystemCause().error;
  const bool notTaken =
      (GetConnectCause() == socket_error::kConnect &&
       (why == platform::NetError::kRefused || why == platform::NetError::kTimedOut)) ||
      GetErrorCode() == http_error::kTlsConnection;
  return notTaken && OthersOpen();
}

bool COrvoHttpBase::UseKept(std::unique_ptr<LiveConnection> kept) {
  Resume(std::move(kept));
  reusedConnection = true;
  codeBeforeRequest = GetErrorCode();
  Trace("reusing the connection to " + host + ":" + std::to_string(port), 2);
  return true;
}

bool COrvoHttpBase::ConnectForRequest(bool* final) {
  *final = false;
  keepAlive = false;
  // After a kept connection failed, the request goes on a fresh one.
  const bool mayReuse = !staleConnection;
  staleConnection = false;
  const bool crowded = crowdedConnection;
  crowdedConnection = false;
  reusedConnection = freshConnection = false;
  Close();  // the connection before goes first, and its place with it
  if (handedOver) return UseKept(std::move(handedOver));
  TransferSession::Grant grant;
  if (crowded && !session->WaitForOthers(PoolKey(), &grant)) {
    SetErrorCode(crowdedCode);
    return false;
  }
  if (session && !crowded) grant = session->Claim(PoolKey(), mayReuse);
  if (grant.kept) return UseKept(std::move(grant.kept));
  const std::int32_t codeBefore = GetErrorCode();
  while (!ConnectNew(std::move(grant.place), final)) {
    // Refused or left to time out while the server holds others of ours:
    // it takes no more, and one of those serves the request instead.
    if (*final || !CrowdedConnect()) return false;
    Trace("new connection not taken,waiting for a connection the server took", 1);
    grant = TransferSession::Grant();
    if (!session->WaitForOthers(PoolKey(), &grant)) return false;
    SetErrorCode(codeBefore);
    if (grant.kept) return UseKept(std::move(grant.kept));
  }
  freshConnection = true;
  codeBeforeRequest = codeBefore;
  return true;
}

bool COrvoHttpBase::TakeOverWhileUnanswered() {
  const std::string key = PoolKey();
  const std::int64_t deadline = requestSentAt + std::int64_t{GetIoTimeout()} * 1000;
  for (;;) {
    if (session->OpenCount(key) < 2) return false;  // none other could come back
    const std::int64_t now = platform::MonotonicMs();
    if (now >= deadline) return false;
    handedOver = session->TakeServedWithin(key, now - requestSentAt);
    if (handedOver) {
      MarkCrowded("no answer on the new connection");
      Close();
      return true;
    }
    const std::int64_t slice = std::min<std::int64_t>(deadline - now, kUnansweredSliceMs);
    if (WaitReadable(static_cast<std::uint32_t>(slice)) != 0) return false;
  }
}

bool COrvoHttpBase::ConnectNew(std::unique_ptr<ConnectionTie> place, bool* final) {
  if (!Connect(host.c_str(), port)) return false;
  TieConnection(std::move(place));
  if (!secure) return true;
  if (useHttpProxy && !OpenTunnel()) return false;
  std::string detail;
  if (!tls) {
    tls = session ? session->TlsContextFor(caFile, &detail)
                  : platform::CreateTlsContext(caFile, &detail);
    if (!tls) {
      SetErrorCode(http_error::kTlsSetup);
      Trace("TLS cannot be set up: " + detail, 0);
      Close();
      *final = true;
      return false;
    }
  }
  platform::TlsFailure failure = platform::TlsFailure::kNone;
  platform::CertProblem problem = platform::CertProblem::kNone;
  if (StartTls(*tls, host, &failure, &detail, &problem)) return true;
  const TlsFailureRow row = TlsFailureRowOf(failure);
  SetErrorCode(row.code);
  // The certificate's problem travels as the cause of the code, for the
  // error line of whoever reads it (GetTransferSystemCause).
  systemCause = SystemCause{row.code, platform::NetError::kNone, std::string(), problem};
  Trace("TLS handshake failed: " + detail, 0);
  *final = row.final;
  return false;
}

bool COrvoHttpBase::OpenTunnel() {
  // RFC 9110, 9.3.6: the proxy opens a TCP tunnel to host:port, and TLS runs
  // through it end to end; the proxy sees no more than the host's name. The
  // target always names its port, the default one too: a proxy has no
  // scheme to take a default from, and some refuse a bare host.
  const std::string authority = ParsedUrl::HostForUrl(host) + ":" + std::to_string(port);
  const std::vector<RequestLine> lines = {
      {"CONNECT " + authority + " HTTP/1.1", kCrLf},
      {"Host: " + authority, kCrLf},
      {kUserAgentLine, kCrLfCrLf},
  };
  if (!SendRequest(lines)) return false;
  HttpHead head;
  const HeadResult read = ReadHead(&head);
  if (read == HeadResult::kRead && head.status >= 200 && head.status <= 299) return true;
  if (read == HeadResult::kRead) {
    SetErrorCode(http_error::kTunnelRefused);
    connectCause = head.status;
    Trace("proxy refused CONNECT: " + (head.lines.empty() ? std::string() : head.lines.front()), 0);
  }
  Close();
  return false;
}

// ---------------------------------------------------------------- heads

COrvoHttpBase::HeadResult COrvoHttpBase::ReadHead(HttpHead* head) {
  if (freshConnection && session && TakeOverWhileUnanswered()) {
    freshConnection = false;
    return HeadResult::kClosed;
  }
  bool answered = false;
  BeginStep();
  const HeadResult result = ReadFinalHead(head, &answered);
  EndStep();
  return SettleConnection(result, answered, *head);
}

COrvoHttpBase::HeadResult COrvoHttpBase::ReadFinalHead(HttpHead* head, bool* answered) {
  HttpHeadParser parser;
  for (;;) {
    if (ReadInto(parser, answered) == ReadEnd::kFailed) return HeadResult::kReceiveFailed;
    if (parser.state() != HttpHeadParser::State::kDone) return RefuseHead(parser.failure());
    for (const std::string& line : parser.head().lines) Trace(line, 5);
    if (!parser.head().IsInterim()) break;
    parser.Reset();
  }
  *head = std::move(parser.head());
  keepAlive = KeepsAlive(*head);
  return HeadResult::kRead;
}

COrvoHttpBase::HeadResult COrvoHttpBase::RefuseHead(HttpHeadParser::Failure failure) {
  // The socket layer's code tells why the input ended.
  if (failure == HttpHeadParser::Failure::kCutShort) return HeadResult::kClosed;
  const HeadFailureRow row = HeadFailureRowOf(failure);
  SetErrorCode(row.code);
  Trace(row.words, 0);
  return HeadResult::kRefused;
}

COrvoHttpBase::HeadResult COrvoHttpBase::SettleConnection(HeadResult result, bool answered,
                                                          const HttpHead& head) {
  // A kept connection that the server closed while it was idle fails before
  // the answer's first byte: the request was never served, and goes again
  // on a fresh connection without spending a retry.
  const bool unanswered =
      !answered && (result == HeadResult::kReceiveFailed || result == HeadResult::kClosed);
  if (reusedConnection && unanswered) {
    MarkStale();
    Trace("kept connection closed by the server,asking on a new one", 1);
  } else if (freshConnection && unanswered && OthersOpen()) {
    MarkCrowded("no answer on the new connection");
  } else if (freshConnection && result == HeadResult::kRead &&
             (head.status == 503 || head.status == 421) && OthersOpen()) {
    // "Busy" before any byte of the file, from a server that serves others
    // of ours: it has as many of our connections as it takes.
    SetErrorCode(http_error::kRetrievalStatus);
    connectCause = head.status;
    MarkCrowded("busy on a new connection");
    result = HeadResult::kClosed;
  } else if (result == HeadResult::kRead) {
    NoteTaken();
  }
  reusedConnection = freshConnection = false;
  return result;
}

// ---------------------------------------------------------------- probe

std::string COrvoHttpBase::ResolveLocation(const std::string& value) const {
  return ParsedUrl::Resolve(baseUrl, value);
}

bool COrvoHttpBase::InterpretProbeHead(const HttpHead& head, bool headProbe) {
  statusCode = head.status;
  for (const HttpField& field : head.fields) {
    if (text::EqualsNoCase(field.name, "Content-Length") &&
        field.raw.size() > (headProbe ? kHeadLengthText : kGetLengthText)) {
      SetErrorCode(http_error::kLengthText);
      Trace("length error", 0);
      return false;
    }
    if (text::EqualsNoCase(field.name, "Location")) {
      redirectUrl = ResolveLocation(field.value);
      redirected = true;
    } else if (text::EqualsNoCase(field.name, "Set-Cookie")) {
      // The name=value pair; attributes are not kept. A cookie marked Secure
      // never travels over http:// (RFC 6265bis, 5.7: nor may plain http
      // set one).
      const std::string cookie(text::TrimSpaceTab(std::string_view(field.value).substr(
          0, field.value.find(';'))));
      if (secure || !MarkedSecure(field.value)) AddCookie(cookie);
    }
  }
  bool valid = true;
  fileLength = ContentLength(head, &valid);
  marks = MarksOf(head);
  return true;
}

COrvoHttpBase::ProbeOutcome COrvoHttpBase::ReadProbeResponse(bool headProbe) {
  statusCode = -1;
  fileLength = -1;
  HttpHead head;
  const HeadResult read = ReadHead(&head);
  // A HEAD answer has no body: once its head is read the connection may
  // serve again, the file's own GET mostly. After a failure status the next
  // request is a retry after a pause: the server may well drop it meanwhile.
  if (headProbe && read == HeadResult::kRead && keepAlive && head.status >= 200 &&
      head.status < 400)
    PutBack();
  else if (headProbe)
    Close();
  if (staleConnection || crowdedConnection) return ProbeOutcome::kAgain;
  switch (read) {
    case HeadResult::kRead:
      break;
    case HeadResult::kReceiveFailed:
      if (headProbe) Trace("read head error", 0);
      return ProbeOutcome::kFailed;
    case HeadResult::kClosed:
      SetErrorCode(http_error::kNoStatusLine);
      return ProbeOutcome::kFailed;
    case HeadResult::kRefused:
      return ProbeOutcome::kFailed;
  }
  if (!InterpretProbeHead(head, headProbe)) return ProbeOutcome::kFailed;

  // Presigned object-store addresses are signed for GET alone: a HEAD
  // refused with 403, 405 or 501 says nothing about the file, so ask by GET.
  if (headProbe && (statusCode == 403 || statusCode == 405 || statusCode == 501)) {
    Trace("HEAD refused,probe with GET", 1);
    return ProbeOutcome::kProbeByGet;
  }
  if (statusCode >= 200 && statusCode < 300) {
    if (fileLength == -1) {
      SetErrorCode(http_error::kNoLength);
      Trace("no file length info!", 1);
    } else {
      Trace("Get File Length=" + std::to_string(fileLength), 3);
    }
    return ProbeOutcome::kSucceeded;
  }
  if (headProbe && statusCode / 100 == 3 && !redirected && fileLength == -1)
    return ProbeOutcome::kProbeByGet;
  return JudgeProbeStatus(head, headProbe);
}

COrvoHttpBase::ProbeOutcome COrvoHttpBase::JudgeProbeStatus(const HttpHead& head,
                                                           bool headProbe) {
  // A login in the address answers one Basic challenge (RFC 7617).
  if (statusCode == 401 && hasLogin && authorization.empty() && OffersBasic(head)) {
    authorization = "Basic " + platform::Base64Encode(user + ":" + password);
    Trace("authorization required,sending the login", 2);
    return ProbeOutcome::kAgain;
  }
  // The login was refused: sending it again only repeats the wrong password.
  if (statusCode == 401 && !authorization.empty()) {
    RefuseLogin();
    return ProbeOutcome::kFailed;
  }

  if (statusCode < 200 || statusCode >= 400) {
    Trace("retcode fail", 1);
    retryAfterMs = RetryAfterMs(head);
    if (WaitRetry()) return ProbeOutcome::kRetry;
    SetErrorCode(http_error::kStatusFailed);
    Trace(headProbe ? "" : "no retry,quit", 0);
    return ProbeOutcome::kFailed;
  }
  if (redirected) {
    Trace("Redirect to:" + ParsedUrl::WithoutLogin(redirectUrl), 2);
    return ProbeOutcome::kSucceeded;
  }
  SetErrorCode(http_error::kRedirectWithoutLocation);
  if (!headProbe) Trace("retcode=3xx,but not redirect,quit.", 0);
  return ProbeOutcome::kFailed;
}

bool COrvoHttpBase::Open() { return Probe(true); }

bool COrvoHttpBase::OpenByGet() { return Probe(false); }

bool COrvoHttpBase::OpenAt(std::int64_t offset) {
  Trace("connecting  " + host + ":" + std::to_string(port) + " ...", 2);
  probing = true;
  probeOutcome = ProbeOutcome::kFailed;
  StartAt(offset);
  probing = false;
  return probeOutcome == ProbeOutcome::kSucceeded;
}

bool COrvoHttpBase::Probe(bool headProbe) {
  // The two probes trace their failures in words of their own.
  const char* connectFailed = headProbe ? "" : "connect fail";
  const char* sendFailed = headProbe ? "send requrest fail" : "send request fail";
  const char* giveUp = headProbe ? "" : "no retry,quit";
  for (;;) {
    if (headProbe) Trace("connecting  " + host + ":" + std::to_string(port) + " ...", 2);
    bool final = false;
    if (!ConnectForRequest(&final)) {
      Trace(connectFailed, 1);
      if (!final && WaitRetry()) continue;
      Trace(giveUp, 0);
      return false;
    }
    const bool sent = headProbe ? SendHeadRequest(requestHost, path, referer)
                                : SendGetRequest(requestHost, path, referer);
    if (!sent) {
      Trace(sendFailed, 1);
      if (staleConnection || WaitRetry()) continue;
      Trace(giveUp, 0);
      return false;
    }
    // A GET probe's body is not read: the connection goes with the next connect.
    switch (ReadProbeResponse(headProbe)) {
      case ProbeOutcome::kSucceeded:
        return true;
      case ProbeOutcome::kFailed:
        return false;
      case ProbeOutcome::kRetry:
      case ProbeOutcome::kAgain:
        continue;
      case ProbeOutcome::kProbeByGet:
        return headProbe && Probe(false);
    }
  }
}

// ---------------------------------------------------------------- retrieval

bool COrvoHttpBase::StartAt(std::int64_t offset) {
  if (started) return true;
  if (offset < 0) return false;  // no byte range starts before the file
  if (loginRefused) {
    SetErrorCode(http_error::kLoginRefused);
    return false;
  }
  cannotContinue = false;
  for (;;) {
    bool final = false;
    while (!ConnectForRequest(&final)) {
      Trace("connect fail", 1);
      if (final || !WaitRetry()) {
        Trace("no retry,quit", 0);
        return false;
      }
    }
    const bool sent = offset != 0 ? SendRangeGetRequest(requestHost, path, offset, referer)
                                  : SendGetRequest(requestHost, path, referer);
    if (staleConnection) continue;
    if (!sent) return false;
    if (ReadStartResponse(offset)) break;
    if (staleConnection || crowdedConnection) continue;
    // As a probe's answer it was retried already (or is to be sent again
    // with the login), or it failed.
    if (probing && (probeOutcome == ProbeOutcome::kRetry || probeOutcome == ProbeOutcome::kAgain))
      continue;
    if (probing && probeOutcome == ProbeOutcome::kFailed) return false;
    // A busy server says nothing about the file: ask again within the budget,
    // after the pause it asked for.
    if (!BusyStatus(startStatus) || !WaitRetry()) return false;
  }
  position = startedAt;
  return true;
}

bool COrvoHttpBase::ReadStartResponse(std::int64_t offset) {
  HttpHead head;
  startStatus = -1;
  switch (ReadHead(&head)) {
    case HeadResult::kRead:
      break;
    case HeadResult::kReceiveFailed:
    case HeadResult::kClosed:
      return false;  // the socket layer's code says why
    case HeadResult::kRefused:
      Close();
      return false;
  }
  startStatus = head.status;
  if (probing) {
    // No probe went before: this answer is the probe's as well (cookies,
    // Location, login, a failure status); the length is the retrieval's own.
    if (!InterpretProbeHead(head, false)) {
      Close();
      return false;
    }
    fileLength = -1;
  }
  // Beyond 0 the kept bytes are those of the recorded release, of the
  // recorded total (else the probe's).
  const StartPlan plan =
      PlanStart(head, {{offset, resumeLength >= 0 ? resumeLength : fileLength, resumeMarks,
                        resumeNeedsMarks},
                       probing,
                       !authorization.empty()});
  if (probing) {
    probeOutcome = plan.action == StartAction::kProbeStatus ? JudgeProbeStatus(head, false)
                   : plan.probeFailed                       ? ProbeOutcome::kFailed
                                                            : ProbeOutcome::kSucceeded;
  }
  return TakeStartPlan(plan, head.status);
}

bool COrvoHttpBase::TakeStartPlan(const StartPlan& plan, std::int32_t status) {
  if (plan.wholeFile) Trace("whole file to a range,starting afresh", 1);
  if (plan.cannotContinue) cannotContinue = true;
  switch (plan.action) {
    case StartAction::kProbeStatus:
      Close();
      return false;
    case StartAction::kLoginRefused:
      RefuseLogin();
      Close();
      return false;
    case StartAction::kRefuse:
      if (plan.busy) retryAfterMs = plan.retryAfterMs;
      RefuseStart(plan.code, plan.message);
      if (plan.statusIsCause) connectCause = status;  // the words name the server's answer
      return false;
    case StartAction::kNothingLeft:
      Trace("nothing left after " + std::to_string(plan.offset), 2);
      keepAlive = false;  // whatever body the answer has stays unread
      break;
    case StartAction::kTake:
      if (plan.framing == BodyFraming::kChunked) chunks = ChunkedDecoder();
      break;
  }
  bodyFraming = plan.framing;
  bodyRemaining = plan.bodyLength;
  if (plan.tellsFileLength) fileLength = plan.fileLength;
  TakeMarks(plan.marks, plan.offset);
  startedAt = plan.offset;
  started = true;
  return true;
}

void COrvoHttpBase::TakeMarks(const ReleaseMarks& answered, std::int64_t offset) {
  if (offset == 0) {
    if (!answered.empty()) marks = answered;
    return;
  }
  // The rest of the kept release: what its answer leaves out, the record
  // still knows (a mid-body resume asks with them).
  marks = answered;
  if (marks.etag.empty()) marks.etag = resumeMarks.etag;
  if (marks.modified.empty()) marks.modified = resumeMarks.modified;
}

// ---------------------------------------------------------------- body

bool COrvoHttpBase::StartBody() { return StartAt(0); }

bool COrvoHttpBase::RestartBodyAt(std::int64_t at) {
  Close();
  started = false;
  SetResumeCheck(marks, fileLength);
  return StartAt(at);
}

std::int32_t COrvoHttpBase::ReadBodyBytes(char* buffer, std::int32_t size) {
  const std::int32_t got = ReadBody(buffer, size);
  if (got != 0 || fileLength < 0 || position >= fileLength) return got;
  // A part ended before the file did: a part is no file. The rest comes with
  // a range of its own, of the same release (RestartBodyAt); an answer that
  // brings nothing is a failed read.
  Trace("part ended at " + std::to_string(position) + " of " + std::to_string(fileLength) +
            ",asking for the rest",
        2);
  if (!RestartBodyAt(position)) return -1;
  const std::int32_t more = ReadBody(buffer, size);
  return more != 0 ? more : FailBody("body cut short");
}

bool COrvoHttpBase::SpendRetry() { return WaitRetry(); }

void COrvoHttpBase::TraceResume(const std::string& message, std::int32_t level) {
  Trace(message, level);
}

void COrvoHttpBase::SetReadError(std::int32_t code) { SetErrorCode(code); }

std::int32_t COrvoHttpBase::EndBody() {
  PutBackIfDone();
  Close();
  bodyFraming = BodyFraming::kUntilClose;  // unconnected: further reads fail
  return 0;
}

void COrvoHttpBase::RefuseLogin() {
  loginRefused = true;
  SetErrorCode(http_error::kLoginRefused);
  Trace("login refused,quit", 0);
}

bool COrvoHttpBase::RefuseStart(std::int32_t code, const std::string& message, int line) {
  SetErrorCode(code);
  Trace(message, 0, line);
  Close();
  return false;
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
      if (got == 0) return FailBody("body cut short");
      if (got > 0) bodyRemaining -= got;
      // The answer is read to its end: the connection may serve the next
      // request at once, whether or not this object is read again.
      if (bodyRemaining == 0) PutBackIfDone();
      return got;
    }
    case BodyFraming::kChunked:
      return ReadChunked(buffer, size);
  }
  return -1;
}

// Chunked body (RFC 9112, 7.1): the decoder judges the framing; each call
// delivers the data of one receive at most, as a body with a length does.
// The trailer section comes within one receive time-out as a whole, as a
// head does (the decoder bounds its size): a peer that drips trailers must
// not keep the retrieval alive. None of it is body.
std::int32_t COrvoHttpBase::ReadChunked(char* buffer, std::int32_t size) {
  bool inTrailers = false;
  for (;;) {
    if (chunks.InData()) {
      const std::uint64_t left = chunks.DataLeft();
      const std::int32_t want =
          left < static_cast<std::uint64_t>(size) ? static_cast<std::int32_t>(left) : size;
      const std::int32_t got = Receive(buffer, want);
      if (got == 0) return FailBody("body cut short");
      if (got < 0) return -1;
      chunks.Feed(buffer, static_cast<std::size_t>(got));  // all of them data
      return got;
    }
    if (chunks.InTrailers() && !inTrailers) {
      // The trailers end within this call: no data comes before their end.
      inTrailers = true;
      BeginStep();
    }
    switch (chunks.state()) {
      case ChunkedDecoder::State::kMore:
        break;
      case ChunkedDecoder::State::kDone:
        EndStep();
        return EndBody();
      case ChunkedDecoder::State::kFailed:
        EndStep();
        switch (chunks.failure()) {
          case ChunkedDecoder::Failure::kCutShort:
            return FailBody("body cut short");
          case ChunkedDecoder::Failure::kTrailersTooLarge:
            return FailBody("trailers too large");
          default:
            return FailBody("chunk error");
        }
    }
    // Framing bytes up to the next data, the trailers' start, or the end.
    const auto handOver = [&] { return chunks.InData() || (chunks.InTrailers() && !inTrailers); };
    if (ReadInto(chunks, nullptr, handOver) == ReadEnd::kFailed) {
      EndStep();
      // Within the trailers, what the socket says (a time-out, mostly)
      // is told as the body that did not end.
      if (inTrailers) return FailBody("trailers not received");
      bodyFraming = BodyFraming::kUntilClose;  // unconnected: further reads fail
      return -1;
    }
  }
}
