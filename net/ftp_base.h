// COrvoFtpBase: one passive-mode FTP download (RFC 959). The object is the
// control connection itself and owns the data connection of the retrieval.
//
// Open connects, reads the greeting, logs in, sets the binary type and finds
// the size (SIZE, or the fifth field of a LIST line). The transfer API then
// sends REST with its start offset and reads blocks; the first read enters
// passive mode, connects the data connection and sends RETR.
//
// Every wait is one blocking socket call bounded by the socket time-outs, or
// the retry sleep of Open. Open's retry budget is shared by connection and
// login failures and never refilled.
//
// The control channel keeps one receive buffer for the life of the
// connection: bytes that arrive behind a reply (a "226" in the same packet as
// its "150", say) wait there for the next reply read instead of being lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/ftp_socket.h"

// Reply reader results besides the three-digit codes.
namespace ftp_reply {
// A receive yielded no bytes (the server closed) or failed before the reply
// was complete; the socket layer has closed the control connection.
constexpr std::int32_t kConnectionLost = -2;
// More than kMaxPendingBytes arrived without a line end.
constexpr std::int32_t kLineTooLong = -3;
}  // namespace ftp_reply

class COrvoFtpBase : public COrvoFtpSocket {
 public:
  // Receive buffer of the control channel, and how much of it may hold an
  // unfinished line before the reply counts as garbage.
  static constexpr std::int32_t kReplyBufferSize = 1024;
  static constexpr std::int32_t kMaxPendingBytes = 1000;
  // Command line buffers, terminating zero included.
  static constexpr std::size_t kLoginCommandSize = 256;   // USER, PASS
  static constexpr std::size_t kShortCommandSize = 30;   // REST, TYPE, PASV, QUIT
  static constexpr std::size_t kPathCommandSize = 512;    // LIST, RETR
  static constexpr std::size_t kSizeCommandSize = 1024;
  // The listing read for the size: only its first line matters.
  static constexpr std::int32_t kListingBufferSize = 1024;
  // The bracketed address of a 227 reply, brackets included.
  static constexpr std::size_t kMaxPassiveTextLength = 31;
  // Room for the data host text of EnterPassive ("255.255.255.255").
  static constexpr std::size_t kDataHostSize = 24;

  // Takes host, port, user, password and the percent-decoded path from the
  // URL; the transfer API creates this class for "ftp://" URLs only.
  COrvoFtpBase(const char* url, std::int32_t retryCount, std::int32_t retryWaitSeconds);
  ~COrvoFtpBase() override;

  // Hands the message to platform::Trace, tagged with this class's source and
  // the line of the reporting statement. The level is not printed.
  virtual void Trace(const char* message, std::int32_t level, int line = __builtin_LINE());

  // ------------------------------------------------------- transfer flow
  // Connects, logs in and finds the size; true when the size was found or,
  // without one, the retrieval has started (fileSize -1).
  bool Open();
  std::int64_t GetFileSize() const { return fileSize; }
  // Enters passive mode, connects the data connection and sends RETR, once
  // per object; later calls return true at once.
  bool StartRetrieve();
  // Bytes read from the data connection, 0 at the end of the file, -1 on failure.
  std::int32_t ReadData(char* buffer, std::int32_t size);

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
  bool SendQuit();
  // Fills the data host text (at least kDataHostSize bytes) and port from the
  // 227 reply.
  bool EnterPassive(char* dataHost, std::int32_t* dataPort);
  bool SendList(const char* path);
  // True on 213; the size is stored whenever a reply was read.
  bool QuerySize(const char* path, std::int64_t* size);
  // The fifth field of a Unix-style listing line; true unless missing or -1.
  static bool ParseListLine(const char* text, std::int64_t* size);

  // For tests and traces: the transfer type last confirmed by the server.
  bool IsAsciiType() const { return asciiType; }
  bool IsRetrieving() const { return retrieving; }
  const COrvoFtpSocket& DataSocket() const { return dataSocket; }

 private:
  // Composes one command into a buffer of bufferSize bytes, sends it and
  // traces it at level 4 (traceText replaces the line, for PASS). Refuses,
  // sending nothing, a line that does not fit or holds CR or LF of its own.
  bool SendCommand(std::size_t bufferSize, const char* traceText, const char* format, ...);
  // Reads one complete reply, tracing each line at lineTraceLevel; the first
  // line goes to firstLine (empty when the reply was not read).
  std::int32_t ReadReplyLines(char firstLine[256], std::int32_t lineTraceLevel);
  // The next CR LF line of the control connection, from the kept bytes or
  // new receives; a negative ftp_reply code when none can be had.
  std::int32_t ReadControlLine(char line[256]);
  // The data connection goes where the control connection went: the FTP
  // server, or the FTP proxy when one is set.
  const char* ControlPeerHost() const;
  bool ConnectDataSocket(COrvoFtpSocket& socket, std::int32_t dataPort);
  bool TextsAreSafe() const;

  std::string host;
  std::int32_t port = 0;
  std::string user;
  std::string password;
  std::string path;
  std::int64_t fileSize = -1;
  bool retrieving = false;
  COrvoFtpSocket dataSocket;
  std::int32_t retriesLeft;
  std::int32_t retryWaitSeconds;

  // Set once TYPE A was accepted, cleared by an accepted TYPE I: a listing
  // leaves the connection in ASCII, and RETR must not run in it.
  bool asciiType = false;
  char replyBuffer[kReplyBufferSize];
  std::int32_t replyCount = 0;
};
