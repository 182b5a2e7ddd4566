// COrvoHttpBase: the HTTP/1.1 transfer of one file named by one URL.
//
// The object is at once the protocol state and the connection (it is a
// COrvoSocket). Its requests: the HEAD probe (Open, with a GET probe when a
// 3xx answer gives neither a target nor a length), then the retrieval GET
// (StartAt, ranged when the offset is not 0), whose body ReadBody delivers.
// Redirects are never followed here: the caller asks IsRedirect and opens the
// target with a new object.
//
// Connections are kept alive within the run's session (net/session.h, set
// with SetSession; without one nothing is kept): one whose answer was read
// to its end (a HEAD answer, a body to its length or last chunk) and that
// the server keeps open (HTTP/1.1, no "Connection: close") goes back to the
// session when the answer ends or the object closes, and a request takes a
// kept connection of its key before it connects. A kept connection that
// fails before its answer's first byte is replaced by a fresh one at once,
// without spending a retry: the server closed it while idle, which says
// nothing about the file. A new connection that the server does not take
// while it holds others of ours (refused, timed out, unanswered, or
// answered 503 or 421) costs no retry either: the request waits for one of
// those (TransferSession::WaitForOthers). Every check of the answers holds
// on a kept connection as on a new one.
//
// One retry budget, set at construction and never refilled, is shared by all
// flows of the object; each retry first sleeps retryWaitSeconds, or longer
// when the answer's Retry-After asks so (at most 30 s). A retrieval answered
// 5xx or 429 is asked again within that budget.
//
// Every response head is read by the one head parser (net/http_head.h)
// through the connection's receive buffer, within one receive time-out as a
// whole. The body that ReadBody delivers is the entity only: a chunked body
// is decoded, a body with a length ends exactly there, and a body that the
// server cuts short is a failure, never a clean end. Only a 200 from 0 or
// a 206 from the offset asked carries the file (net/resume_check.h judges
// the answer): a 204, another 2xx or a 304 fails with a code of its own,
// and a retrieval at an offset is accepted only as a 206 of the kept
// release for that very offset, so resumed files are never spliced with
// the wrong bytes. A 206 part that ends before the file's total is no
// file: Read asks for the rest with a range of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/body_resume.h"
#include "net/http_chunked.h"
#include "net/http_head.h"
#include "net/http_socket.h"
#include "net/http_start.h"
#include "net/resume_check.h"
#include "net/retry.h"

class ParsedUrl;
class TransferSession;

class COrvoHttpBase : public COrvoHttpSocket, public BodyResume {
 public:
  // referer: the Referer text; an empty one (or null) takes the URL's own
  // referer (the URL without login, up to its last '/').
  COrvoHttpBase(const ParsedUrl& url, std::int32_t retryCount, std::int32_t retryWaitSeconds,
                const char* referer);
  // Parses url and takes the form above.
  COrvoHttpBase(const char* url, std::int32_t retryCount, std::int32_t retryWaitSeconds,
                const char* referer);
  ~COrvoHttpBase() override;

  // The sink of every progress and protocol line; line is that of the
  // reporting statement. Levels: 0 gives up, 1 retried or ignored failure,
  // 2 progress, 3 success milestone, 4 request line sent, 5 header line received.
  virtual void Trace(const std::string& message, std::int32_t level,
                     int line = __builtin_LINE());

  // The HEAD probe: true for a 2xx answer (length known or -1) or a 3xx
  // answer with a Location.
  bool Open();
  // The GET probe, run by Open for a 3xx answer without Location or length.
  bool OpenByGet();
  // The one-request open: no probe, the retrieval's GET from offset (ranged,
  // with If-Range, beyond 0) is judged as the probe's answer first (status,
  // redirect, cookies, login) and then as the retrieval's. True when it
  // passed as a probe (see Open: IsRedirect then tells a redirect); the
  // retrieval may still have refused it (IsStarted false, CannotContinue
  // for proof). A 200 to the range is taken as the retrieval from byte 0
  // (StartedAt 0): the server proved it cannot continue, and its answer
  // already brings the whole file.
  bool OpenAt(std::int64_t offset);
  // Where the running retrieval began: the offset asked for, or 0 after a
  // 200 to a range in OpenAt.
  std::int64_t StartedAt() const { return startedAt; }
  // Starts the retrieval at offset: true when the answer was accepted and the
  // connection stands at the first body byte. Does nothing once started.
  bool StartAt(std::int64_t offset);
  // After a start that was not accepted: whether the answer proves that the
  // server cannot continue the file at that offset (a whole file to a
  // ranged GET, another total or validator, a 416 of another length); a
  // busy server or a dropped connection proves nothing.
  bool CannotContinue() const { return cannotContinue; }
  // Body bytes placed in buffer (at most size), 0 at the end of the body,
  // -1 on failure (also for a body cut short). After the 0, further reads fail.
  std::int32_t ReadBody(char* buffer, std::int32_t size);
  // Read (BodyResume) is ReadBody as the transfer API reads: a retrieval not
  // started yet starts at 0; after a failed read the next one first starts
  // the retrieval again (a ranged GET) at the first byte not yet delivered.

  // Spends one retry of the shared budget; true (after the wait) when granted.
  bool WaitRetry();
  // Keeps a cookie's "name=value" for the later requests, within the limits
  // of RFC 6265 (6.1) that browsers and curl keep as well: at most
  // kMaxCookieSize bytes of name and value, at most kMaxCookies (the jar is
  // one host's: a redirect opens a new object). A cookie beyond them, or
  // one holding a control byte, is ignored: false.
  bool AddCookie(const std::string& cookie);
  static constexpr std::size_t kMaxCookieSize = 4096;
  static constexpr std::size_t kMaxCookies = 50;

  // https: the PEM bundle trusted instead of the system's store (orvo-fetch's
  // --cacert); set before Open. Certificates are checked either way.
  void SetCaFile(const std::string& path) { caFile = path; }
  // The run's session, whose connections and TLS sessions this object
  // shares; set before Open. Null: it keeps nothing.
  void SetSession(TransferSession* shared) { session = shared; }

  bool IsRedirect() const { return statusCode / 100 == 3 && redirected; }
  std::string GetRedirectUrl() const { return redirectUrl; }
  // The probe's length, replaced by the retrieval's once it started (the
  // Content-Length of the GET from 0, -1 for a body without one; the total
  // of a resumed range or of a part).
  std::int64_t GetFileLength() const { return fileLength; }
  // The marks of the file's release (ETag, Last-Modified) of the
  // retrieval's answer (the probe's until then); a resumed retrieval's are
  // completed by the resume check's.
  const ReleaseMarks& GetMarks() const { return marks; }
  // A start at an offset other than 0 asks for the rest of the release that
  // marks name (If-Range with its strong ETag, else its date) and takes
  // only a 206 of that release whose total is length (when not -1); see
  // net/resume_check.h. marksRequired: kept bytes that no digest checks
  // (ResumeAsk::marksRequired).
  void SetResumeCheck(const ReleaseMarks& marks, std::int64_t length,
                      bool marksRequired = false);

  // The three requests. Each is composed whole, traced line by line and sent
  // with SendAll; a request that does not fit its buffers, or whose values
  // hold CR or LF, is refused (false, nothing sent). Cookies that would not
  // fit beside the other lines are left out: they never make a request too
  // long.
  bool SendHeadRequest(const std::string& host, const std::string& path,
                       const std::string& referer);
  bool SendGetRequest(const std::string& host, const std::string& path,
                      const std::string& referer);
  bool SendRangeGetRequest(const std::string& host, const std::string& path,
                           std::int64_t offset, const std::string& referer);

  // Reads the retrieval answer's head, leaving the connection at the first
  // body byte, and applies what the start's plan (net/http_start.h) makes of it.
  bool ReadStartResponse(std::int64_t offset);

  // Read-only views for callers and tests.
  std::int32_t GetStatusCode() const { return statusCode; }
  const std::vector<std::string>& GetCookies() const { return cookies; }
  bool IsStarted() const { return started; }
  std::int32_t GetRetriesLeft() const { return retries.left(); }
  const std::string& GetHost() const { return host; }
  std::int32_t GetPort() const { return port; }
  const std::string& GetRequestHost() const { return requestHost; }
  const std::string& GetReferer() const { return referer; }
  const std::string& GetPath() const { return path; }

  // The longest request line and request, terminators and a zero byte
  // included: room for an 8 KiB address and the cookies of a store.
  static constexpr std::int32_t kRequestLineSize = 16 * 1024;
  static constexpr std::int32_t kRequestSize = 32 * 1024;

 private:
  // kAgain: ask once more at once, without spending a retry (a challenge
  // answered with the address's login).
  enum class ProbeOutcome { kSucceeded, kFailed, kRetry, kAgain, kProbeByGet };
  // How reading a response head ended.
  enum class HeadResult { kRead, kReceiveFailed, kClosed, kRefused };
  struct RequestLine {
    std::string text;
    const char* terminator;  // CR LF, or CR LF CR LF for the last line
    std::string traced = std::string();  // what the trace shows instead, when not empty
    bool cookie = false;                 // left out when the request has no room for it
  };

  // Reads the final head of a response (interim 1xx heads are traced and
  // skipped), tracing each line at level 5. kRefused sets its own code.
  HeadResult ReadHead(HttpHead* head);
  // The read of ReadHead, within its step: *answered once a byte came.
  HeadResult ReadFinalHead(HttpHead* head, bool* answered);
  // A head the parser failed: kClosed when it was cut short (the socket
  // layer's code says why), else kRefused with the code of the failure.
  HeadResult RefuseHead(HttpHeadParser::Failure failure);
  // What a head read on a kept or a new connection tells of the connection
  // (stale, crowded, taken by the server); result, or kClosed when "busy"
  // means that the server took no more connections.
  HeadResult SettleConnection(HeadResult result, bool answered, const HttpHead& head);
  // The probe loop of Open (HEAD) and OpenByGet (GET).
  bool Probe(bool headProbe);
  ProbeOutcome ReadProbeResponse(bool headProbe);
  // Judges an interpreted answer's status as a probe's (login, failure
  // statuses with their retries, redirects).
  ProbeOutcome JudgeProbeStatus(const HttpHead& head, bool headProbe);
  // False when the probe must end at once (a Content-Length value too long).
  bool InterpretProbeHead(const HttpHead& head, bool headProbe);
  std::string ResolveLocation(const std::string& value) const;
  void AddRequestHead(std::vector<RequestLine>& lines, const std::string& host,
                      const std::string& referer) const;
  bool SendRequest(const std::vector<RequestLine>& lines);
  // The request target: absolute ("HTTP://host/path") to a plain HTTP proxy,
  // the path alone otherwise (also inside an https tunnel).
  std::string RequestTarget(const std::string& host, const std::string& path) const;

  // Gets a connection for one request: a kept one of the session, or a new
  // one (ConnectNew). A failure sets its code; *final tells that no retry
  // can help (the server's certificate was refused).
  bool ConnectForRequest(bool* final);
  // Connects to the server or the proxy (its place in the session tied to
  // it), then for https the CONNECT tunnel through an HTTP proxy and the
  // TLS handshake.
  bool ConnectNew(std::unique_ptr<ConnectionTie> place, bool* final);
  bool UseKept(std::unique_ptr<LiveConnection> kept);
  // What the session files this object's connections under.
  std::string PoolKey() const;
  // A connection whose answer was read to its end, and that the server
  // keeps open, goes to the session for the next request to the same key.
  void PutBackIfDone();
  void PutBack();
  void MarkStale();
  // Closes the connection; true when the session has others open to the key.
  bool OthersOpen();
  // A new connection that the server did not take: the request waits for
  // one it took (ConnectForRequest), and the failure does not stand.
  void MarkCrowded(const std::string& why);
  bool CrowdedConnect();
  // A new connection that the server leaves unanswered while it serves
  // another of ours (a server of one connection at a time, ours in its
  // backlog): once a kept connection came back that served its whole
  // request in less time than this one has waited, the request goes on that
  // one (true). Waits in slices on the socket meanwhile; false as soon as
  // bytes come, the step's time is up, or no other connection is open.
  bool TakeOverWhileUnanswered();
  static constexpr std::uint32_t kUnansweredSliceMs = 5;
  bool OpenTunnel();

  // The steps of the mid-body resume (BodyResume).
  bool StartBody() override;
  bool RestartBodyAt(std::int64_t at) override;
  std::int32_t ReadBodyBytes(char* buffer, std::int32_t size) override;
  bool SpendRetry() override;
  void TraceResume(const std::string& message, std::int32_t level) override;
  void SetReadError(std::int32_t code) override;

  // Ends the body: closes the connection; later reads fail as unconnected.
  std::int32_t EndBody();
  // A 401 answered the address's login: final for this login (the code,
  // the trace); no later start sends it again.
  void RefuseLogin();
  // Refuses the retrieval's answer: the code, the trace, the connection closed.
  bool RefuseStart(std::int32_t code, const std::string& message, int line = __builtin_LINE());
  // The marks of an accepted retrieval's answer: from 0 they replace the
  // probe's (when it gave any); beyond it they are completed by the resume
  // check's.
  void TakeMarks(const ReleaseMarks& answered, std::int64_t offset);
  // Carries out the plan of a retrieval's answer of status (PlanStart):
  // refuses it, or takes its framing, length and marks; true when the body
  // may be read.
  bool TakeStartPlan(const StartPlan& plan, std::int32_t status);
  std::int32_t FailBody(const char* message, int line = __builtin_LINE());
  // A chunked body: the framing goes from the receive buffer through the
  // decoder, the data straight into buffer.
  std::int32_t ReadChunked(char* buffer, std::int32_t size);

  std::vector<std::string> cookies;
  RetryBudget retries;
  bool secure = false;  // https://: every connection runs TLS
  std::string caFile;
  TransferSession* session = nullptr;
  // Shared with every object of the same trust in the session: it offers
  // the last TLS session to the server again.
  std::shared_ptr<platform::TlsContext> tls;
  std::string baseUrl;  // as given: what a relative Location is resolved against
  bool started = false;
  std::int64_t fileLength = -1;
  bool redirected = false;
  std::string redirectUrl;
  std::int32_t statusCode = -1;
  std::string host;
  std::int32_t port = 0;
  std::string requestHost;  // host, and ":port" unless 80: the Host line and proxy target
  std::string referer;
  std::string path;

  // Basic login from the address, sent once the server asks for it.
  bool hasLogin = false;
  std::string user;
  std::string password;
  std::string authorization;
  bool loginRefused = false;  // a 401 answered it: no request goes out again

  ReleaseMarks marks;
  ReleaseMarks resumeMarks;
  bool cannotContinue = false;
  std::int32_t startStatus = -1;  // of the last retrieval answer
  std::int64_t startedAt = 0;
  // Inside OpenAt: the retrieval's answer is the probe's too, and how it
  // passed as one.
  bool probing = false;
  ProbeOutcome probeOutcome = ProbeOutcome::kFailed;
  std::uint32_t retryAfterMs = 0;  // the last answer's Retry-After, for the next WaitRetry
  std::int64_t resumeLength = -1;
  bool resumeNeedsMarks = false;

  // Kept connections. keepAlive: the last answer leaves the connection
  // open; reusedConnection: the connection was kept and no byte of its
  // answer has arrived yet; staleConnection: such a connection failed
  // before its answer began, so the request goes again on a fresh one.
  // freshConnection: a new connection, no byte of its answer yet;
  // crowdedConnection: the server did not take it, so the request goes
  // again on one it took (handedOver, when one came already).
  bool keepAlive = false;
  bool reusedConnection = false;
  bool staleConnection = false;
  bool freshConnection = false;
  bool crowdedConnection = false;
  std::unique_ptr<LiveConnection> handedOver;
  std::int32_t codeBeforeRequest = 0;
  std::int32_t crowdedCode = 0;
  std::int64_t requestSentAt = 0;  // monotonic ms, with a session

  // The body of the accepted retrieval answer.
  BodyFraming bodyFraming = BodyFraming::kUntilClose;
  std::int64_t bodyRemaining = 0;  // kLength: bytes to come
  ChunkedDecoder chunks;           // kChunked
};
