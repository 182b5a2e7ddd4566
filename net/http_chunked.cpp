#include "net/http_chunked.h"

#include <cstring>
#include <limits>

#include "platform/text.h"

std::int64_t ParseChunkSizeLine(std::string_view line) {
  std::uint64_t value = 0;
  std::size_t used = 0;
  if (!text::ParseHexPrefix(line, &value, &used) ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return -1;
  line.remove_prefix(used);
  while (!line.empty() && text::IsSpaceOrTab(line.front())) line.remove_prefix(1);
  return (line.empty() || line.front() == ';') ? static_cast<std::int64_t>(value) : -1;
}

std::size_t ChunkedDecoder::Feed(const char* data, std::size_t count) {
  body_ = std::string_view();
  if (state_ != State::kMore || count == 0) return 0;
  if (step_ != Step::kData) return FeedFraming(data, count);
  const std::size_t take =
      dataLeft_ < count ? static_cast<std::size_t>(dataLeft_) : count;
  dataLeft_ -= take;
  if (dataLeft_ == 0) step_ = Step::kDataEnd;
  body_ = std::string_view(data, take);
  return take;
}

std::size_t ChunkedDecoder::FeedFraming(const char* data, std::size_t count) {
  std::size_t used = 0;
  while (used < count && state_ == State::kMore && step_ != Step::kData) {
    const char* start = data + used;
    const std::size_t left = count - used;
    const void* lf = std::memchr(start, '\n', left);
    const std::size_t take =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : left;
    // Every framing byte passes here, size lines, data ends and trailers
    // alike: the one place for a bound on what a step may take.
    line_.append(start, take);
    used += take;
    if (step_ == Step::kTrailer) {
      trailerSize_ += take + (lf ? 1 : 0);
      if (trailerSize_ > kMaxTrailers) {
        Fail(Failure::kTrailersTooLarge);
        break;
      }
    }
    if (!lf) {
      // Without its LF yet, a line may hold one byte more only when that
      // is the CR before the LF.
      if (line_.size() > kMaxLine + 1 || (line_.size() == kMaxLine + 1 && line_.back() != '\r'))
        Fail(Failure::kLineTooLong);
      break;
    }
    ++used;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.size() > kMaxLine) {
      Fail(Failure::kLineTooLong);
      break;
    }
    TakeLine(line_);
    line_.clear();  // keeps its room for the next line
  }
  return used;
}

void ChunkedDecoder::TakeLine(std::string_view line) {
  switch (step_) {
    case Step::kSizeLine: {
      const std::int64_t size = ParseChunkSizeLine(line);
      if (size < 0) {
        Fail(Failure::kBadSize);
      } else if (size == 0) {
        step_ = Step::kTrailer;
      } else {
        dataLeft_ = static_cast<std::uint64_t>(size);
        step_ = Step::kData;
      }
      break;
    }
    case Step::kDataEnd:
      if (line.empty())
        step_ = Step::kSizeLine;
      else
        Fail(Failure::kBadDataEnd);
      break;
    case Step::kTrailer:
      // Trailer fields are not used: skipped to the empty line.
      if (line.empty()) state_ = State::kDone;
      break;
    case Step::kData:
      break;  // data never comes as a line
  }
}

void ChunkedDecoder::EndOfInput() {
  if (state_ == State::kMore) Fail(Failure::kCutShort);
}

void ChunkedDecoder::Fail(Failure failure) {
  state_ = State::kFailed;
  failure_ = failure;
}
