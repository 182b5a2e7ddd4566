// The reader of one text line, without I/O: bytes go in as they come, and
// the line or a failure comes out. It takes exactly the bytes of the line
// and its LF, so what follows stays with the caller.
//
// A line ends at LF; a CR right before it is dropped. A line of more than
// the most it may hold fails as soon as it cannot end short enough (its
// bytes of that piece left untaken), or at its LF.
#pragma once

#include <cstddef>
#include <string>

class LineParser {
 public:
  enum class State { kMore, kDone, kFailed };
  enum class Failure {
    kNone,
    kTooLong,   // beyond the most the line may hold
    kCutShort,  // the input ended before the line did
  };

  explicit LineParser(std::size_t maxLength) : maxLength_(maxLength) {}
  // Takes bytes up to the line's LF; returns how many it used.
  std::size_t Feed(const char* data, std::size_t count);
  // The input ended (the peer closed, or the receive failed).
  void EndOfInput();
  State state() const { return state_; }
  Failure failure() const { return failure_; }
  // The line without its line end, once done.
  const std::string& line() const { return line_; }

 private:
  void Fail(Failure failure);

  std::size_t maxLength_;
  State state_ = State::kMore;
  Failure failure_ = Failure::kNone;
  std::string line_;
};
