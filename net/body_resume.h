// BodyResume: the read of a retrieval's body as the transfer API reads it,
// shared by HTTP and FTP. A read that fails in the middle of the body is not
// the end: the next read first asks the protocol to reconnect and continue
// at the first byte not yet delivered, spending one unit of the object's
// retry budget (and its wait) each time, so that a dropped connection costs
// no more than its bytes. Once the budget is spent, reads fail.
//
// The protocol supplies the steps: start the retrieval (at the offset set
// before, 0 otherwise), start it again at a position on a new connection,
// read body bytes, spend a retry, trace, set the object's code.
#pragma once

#include <cstdint>
#include <string>

class BodyResume {
 public:
  // Body bytes placed in buffer (at most size), 0 at the end of the body,
  // -1 on failure. After the 0, further reads fail as unconnected.
  std::int32_t Read(char* buffer, std::int32_t size);

 protected:
  // restartAfterFailedStart: a retrieval that could not start is started
  // again the way a broken one is (FTP: a server forgets a REST after a
  // failed RETR and would send from byte 0). Otherwise the next read simply
  // asks for the start once more.
  explicit BodyResume(bool restartAfterFailedStart)
      : restartAfterFailedStart_(restartAfterFailedStart) {}
  ~BodyResume() = default;

  // Starts the retrieval unless it runs; true when it runs.
  virtual bool StartBody() = 0;
  // A new connection that continues the retrieval at position; true when the
  // next StartBody may read from there.
  virtual bool RestartBodyAt(std::int64_t position) = 0;
  // The protocol's own body read: bytes, 0 at the end, -1 on failure.
  virtual std::int32_t ReadBodyBytes(char* buffer, std::int32_t size) = 0;
  // Spends one unit of the retry budget; true (after the wait) when granted.
  virtual bool SpendRetry() = 0;
  virtual void TraceResume(const std::string& message, std::int32_t level) = 0;
  virtual void SetReadError(std::int32_t code) = 0;

  // The file's byte that the next read delivers; a start at an offset moves it.
  std::int64_t position = 0;

 private:
  const bool restartAfterFailedStart_;
  bool readFailed_ = false;
  bool ended_ = false;
};
