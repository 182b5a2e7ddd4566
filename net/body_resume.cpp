#include "net/body_resume.h"

#include "net/socket.h"

std::int32_t BodyResume::Read(char* buffer, std::int32_t size) {
  if (!buffer || size <= 0) {
    SetReadError(socket_error::kReceiveArguments);  // the caller's slip, not the server's
    return -1;
  }
  if (ended_) {
    SetReadError(socket_error::kReceiveNotConnected);
    return -1;
  }
  if (readFailed_) {
    // The connection broke mid-body: ask again for what is still missing,
    // as long as the retry budget lasts.
    TraceResume("read failed,resuming at " + std::to_string(position), 1);
    if (!SpendRetry()) {
      TraceResume("no retry,quit", 0);
      return -1;
    }
    if (!RestartBodyAt(position)) return -1;
    readFailed_ = false;
  }
  if (!StartBody()) {
    if (restartAfterFailedStart_) readFailed_ = true;
    return -1;
  }
  const std::int32_t got = ReadBodyBytes(buffer, size);
  if (got > 0) position += got;
  if (got == 0) ended_ = true;
  if (got < 0) readFailed_ = true;
  return got;
}
