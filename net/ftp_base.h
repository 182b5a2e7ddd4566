// COrvoFtpBase: one passive-mode FTP download (RFC 959; EPSV, RFC 2428). The object is the
// control connection itself and owns the data connection of the retrieval.
//
// Open connects, reads the greeting, logs in, sets the binary type and finds
// the size (SIZE, or the fifth field of a LIST line, or else the "(N bytes)"
// of the 150 reply to RETR, which Open then sends). The transfer API then
// sends REST with its start offset and reads blocks; the first read enters
// passive mode, connects the data connection and sends RETR.
//
// Every wait is one blocking socket call bounded by the socket time-outs, or
// the retry sleep of Open. Open's retry budget is shared by connection and
// login failures and never refilled.
//
// Control connections are kept between files within the run's session
// (net/session.h, set with SetSession; without one nothing is kept): once a
// retrieval has ended cleanly (the data connection's end and the 2xx reply
// after it read), or when nothing had to be retrieved (an empty file), the
// transfer API's close hands the logged-in control connection to the
// session, under the server, the login and the proxies; the next Open to
// the same key takes it and skips the connection and the login. A kept
// connection that fails before any reply to its first command is replaced
// by a fresh login at once, without spending a retry: the server closed it
// while idle, which says nothing about the file. A failed or aborted
// retrieval's connection is never kept. A server that does not take a new
// control connection (refused, timed out, no greeting, 421) while it holds
// others of ours costs no retry either: the login waits for one of those
// (TransferSession::WaitForOthers).
//
// Replies are read through the control connection's receive buffer: bytes
// that arrive behind a reply (a "226" in the same packet as its "150", say)
// wait there for the next reply read instead of being lost. One reply, all
// its lines, must arrive within the receive time-out as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "net/body_resume.h"
#include "net/ftp_reply.h"
#include "net/ftp_socket.h"
#include "net/retry.h"

class ParsedUrl;
class TransferSession;

// Reply reader results besides the three-digit codes.
namespace ftp_reply {
// A receive yielded no bytes (the server closed) or failed before the reply
// was complete; the socket layer has closed the control connection.
constexpr std::int32_t kConnectionLost = -2;
// A line longer than kMaxLineLength, or a reply of more than kMaxReplyLines.
constexpr std::int32_t kLineTooLong = -3;
}  // namespace ftp_reply

class COrvoFtpBase : public COrvoFtpSocket, public BodyResume {
 public:
  // The longest reply line, and the most lines of one reply; beyond either
  // the reply counts as garbage.
  static constexpr std::size_t kMaxLineLength = FtpReplyParser::kMaxLineLength;
  static constexpr std::size_t kMaxReplyLines = FtpReplyParser::kMaxReplyLines;
  // The longest command lines sent, CR LF and a terminating zero included.
  // A path goes as long as it is: only the server knows what it takes.
  static constexpr std::size_t kLoginCommandSize = 256;   // USER, PASS
  static constexpr std::size_t kShortCommandSize = 30;   // REST, TYPE, PASV, QUIT
  static constexpr std::size_t kPathCommandSize = std::numeric_limits<std::size_t>::max();
  // The listing read for the size: only its first line matters.
  static constexpr std::int32_t kListingBufferSize = 1024;

  // Takes host, port, user, password and the percent-decoded path from the
  // URL; the transfer API creates this class for "ftp://" URLs only.
  COrvoFtpBase(const ParsedUrl& url, std::int32_t retryCount, std::int32_t retryWaitSeconds);
  // Parses url and takes the form above.
  COrvoFtpBase(const char* url, std::int32_t retryCount, std::int32_t retryWaitSeconds);
  ~COrvoFtpBase() override;

  // Hands the message to platform::Trace, tagged with this class's source and
  // the line of the reporting statement. The level is not printed.
  virtual void Trace(const std::string& message, std::int32_t level,
                     int line = __builtin_LINE());

  // ------------------------------------------------------- transfer flow
  // Connects, logs in and finds the size; true when the size was found or,
  // without one, the retrieval has started (fileSize -1).
  bool Open();
  std::int64_t GetFileSize() const { return fileSize; }
  // The file's modification time by MDTM (RFC 3659), "YYYYMMDDHHMMSS": what
  // tells a resumed staging file from a new release of the same size. Asked
  // once, on the idle control connection; "" when the server gives none.
  std::string GetValidator();
  // Enters passive mode, connects the data connection and sends RETR, once
  // per object; later calls return true at once. A RETR answered 425 or
  // 426 (the server could not open the data connection) is tried once more
  // with a new passive port, within the retry budget.
  bool StartRetrieve();
  // Bytes read from the data connection, 0 at the end of the file, -1 on
  // failure. The end is the server's closing of the data connection followed
  // by a 2xx reply; a 426 or 451 there means the file was cut short, and so
  // does a close short of the known length (SIZE, a listing, or the 150
  // reply's "(N bytes)"), whatever the reply.
  std::int32_t ReadData(char* buffer, std::int32_t size);
  // Read (BodyResume) is ReadData as the transfer API reads: starts the
  // retrieval when needed, and after a failed read or start begins again (a
  // new control connection, REST at the first byte not yet delivered, RETR).
  // The transfer API's close, before the connection is closed: when the
  // retrieval ended cleanly, the control connection goes to the pool. A
  // retrieval read up to its known size has its end (the data connection's
  // close and the 2xx reply) read here first, within the I/O time-out.
  void PutBackIfDone();

  bool ConnectAndGreet(const char* host, std::int32_t port);
  // Spends one unit of the retry budget; true (after the sleep) when another
  // attempt may follow.
  bool WaitRetry();
  bool QueryListSize(const char* path, std::int64_t* size);

  // ------------------------------------------------------- control channel
  // The code of the next complete reply, or ftp_reply::kConnectionLost /
  // kLineTooLong. Multi-line replies are read whole.
  std::int32_t ReadReply();
  bool Login(const char* user, const char* password);
  bool SetAsciiType();
  bool SetBinaryType();
  bool SendRestart(std::int64_t offset);
  // The last REST was refused with a permanent (5xx) reply.
  bool RestartRefused() const { return restartRefused; }
  bool SendQuit();
  // The data port from EPSV's 229 reply, or (EPSV answered otherwise, on
  // this login) PASV's 227 reply, whose address is not used: see
  // ConnectDataSocket.
  bool EnterPassive(std::int32_t* dataPort);
  bool SendList(const char* path);
  // True on 213 with a number; the size is -1 whenever it is not known.
  bool QuerySize(const char* path, std::int64_t* size);
  // The fifth field of a Unix-style listing line; false (size -1) when it is
  // missing or no number.
  static bool ParseListLine(const char* text, std::int64_t* size);

  // The run's session, whose control connections this object shares; set
  // before Open. Null: it keeps nothing.
  void SetSession(TransferSession* shared) { session = shared; }

  // For tests and traces: the transfer type last confirmed by the server.
  bool IsAsciiType() const { return asciiType; }
  bool IsRetrieving() const { return retrieving; }
  const COrvoFtpSocket& DataSocket() const { return dataSocket; }

 private:
  // Composes one command of fewer than bufferSize bytes, sends it and
  // traces it at level 4 (traceText replaces the line, for PASS). Refuses,
  // sending nothing, a line that does not fit or holds CR or LF of its own.
  bool SendCommand(std::size_t bufferSize, const char* traceText, const char* format, ...);
  // Reads one complete reply, tracing each line at lineTraceLevel as it
  // comes; the reply's first line goes to firstLine (empty when none came).
  std::int32_t ReadReplyLines(std::string* firstLine, std::int32_t lineTraceLevel);
  // The code of a reply; a refusal (any other code) sets refusedCode, a lost
  // connection or garbage keeps the code its reader set. True when accepted.
  bool Expect(std::int32_t reply, std::int32_t wanted, std::int32_t refusedCode);
  // The data connection goes where the control connection went: the FTP
  // server, or the FTP proxy when one is set.
  std::string ControlPeerHost() const;
  // A 227 or 229 answer without a usable port: false, with its code.
  bool RefusePassiveAnswer();
  bool ConnectDataSocket(COrvoFtpSocket& socket, std::int32_t dataPort);
  // Passive mode and socket's connection to its port (EPSV's port that
  // cannot be reached: PASV once).
  bool OpenDataConnection(COrvoFtpSocket& socket);
  // The length of the 150 reply line to RETR, when nothing gave one before.
  void TakeAnnouncedLength(const std::string& line);
  // TYPE A or TYPE I.
  bool SetType(bool ascii);
  // Takes over the code of a failed data connection, so that the handle
  // (this object) reports it.
  void ReportDataFailure(const COrvoFtpSocket& socket);
  bool TextsAreSafe() const;
  // Connects (or takes a kept connection), reads the greeting and logs in;
  // with retry within the retry budget, else once.
  bool ConnectAndLogIn(bool retry);
  // TYPE I after the login; a kept connection that turns out closed is
  // replaced by a fresh login (false with *lost when that fails).
  bool SetBinaryOnLogin(bool retry, bool* lost);
  // What the session files this object's control connection under.
  std::string PoolKey() const;
  // Takes a kept control connection of PoolKey (true), or else the place
  // for a new one.
  bool TakeKeptConnection();
  void UseKept(std::unique_ptr<LiveConnection> kept);
  // The server did not take the new control connection while it holds
  // others of ours: waits for one of those. True with a kept one in use
  // (reusedConnection) or the place for another new one; false when the
  // failure stands.
  bool WaitForCrowded();
  // The kept connection failed before any reply: the failure belongs to the
  // connection, not to the file, and does not stand as the last error.
  void MarkStale();
  // The steps of the mid-body resume (BodyResume). RestartBodyAt connects
  // and logs in again, then REST at (unless 0).
  bool StartBody() override;
  bool RestartBodyAt(std::int64_t at) override;
  std::int32_t ReadBodyBytes(char* buffer, std::int32_t size) override;
  bool SpendRetry() override;
  void TraceResume(const std::string& message, std::int32_t level) override;
  void SetReadError(std::int32_t code) override;

  std::string host;
  std::int32_t port = 0;
  std::string user;
  std::string password;
  std::string path;
  std::int64_t fileSize = -1;
  bool retrieving = false;
  bool dataEnded = false;  // the data connection ended, cleanly or not
  std::int64_t retrieveFrom = 0;  // the offset the running RETR started at
  std::int64_t dataReceived = 0;  // ... and the bytes its data connection brought
  bool retrievalDone = false;  // ... cleanly, and its 2xx reply was read
  COrvoFtpSocket dataSocket;
  RetryBudget retries;

  // Set once TYPE A was accepted, cleared by an accepted TYPE I: a listing
  // leaves the connection in ASCII, and RETR must not run in it.
  bool asciiType = false;
  // EPSV failed on this control connection: PASV only from now.
  bool epsvRefused = false;
  std::string validator;
  bool validatorAsked = false;
  bool restartRefused = false;
  // reusedConnection: the control connection came from the pool and no reply
  // has arrived on it yet; staleConnection: it failed before one did.
  bool reusedConnection = false;
  bool staleConnection = false;
  std::int32_t codeBeforeReuse = 0;
  TransferSession* session = nullptr;
  std::unique_ptr<ConnectionTie> newPlace;  // for the next new control connection
  bool notTaken = false;  // the last new connection: refused, timed out, no greeting, 421
  std::int32_t codeBeforeConnect = 0;
  // A REST was accepted and waits for its RETR: the login may not serve
  // another file.
  bool restartPending = false;
  std::string QueryModificationTime();
};
