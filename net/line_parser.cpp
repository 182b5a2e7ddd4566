#include "net/line_parser.h"

#include <cstring>

std::size_t LineParser::Feed(const char* data, std::size_t count) {
  if (state_ != State::kMore || count == 0) return 0;
  const void* lf = std::memchr(data, '\n', count);
  const std::size_t take =
      lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : count;
  // Without its LF yet, a line may hold one byte more only when that is the
  // CR before the LF.
  const std::size_t size = line_.size() + take;
  if (!lf && size > maxLength_ && (size > maxLength_ + 1 || data[take - 1] != '\r')) {
    Fail(Failure::kTooLong);
    return 0;
  }
  line_.append(data, take);
  if (!lf) return take;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (line_.size() > maxLength_)
    Fail(Failure::kTooLong);
  else
    state_ = State::kDone;
  return take + 1;
}

void LineParser::EndOfInput() {
  if (state_ == State::kMore) Fail(Failure::kCutShort);
}

void LineParser::Fail(Failure failure) {
  state_ = State::kFailed;
  failure_ = failure;
}
