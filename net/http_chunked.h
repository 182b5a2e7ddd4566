// The decoder of the chunked transfer coding (RFC 9112, 7.1): size line, data,
// CR LF, ..., a last chunk of size 0, trailer lines, an empty line. It does no
// I/O: bytes go in, as they come and in pieces of any size, and it says which
// of them are body bytes. It takes exactly the bytes of the coding: what
// follows its end stays the caller's.
//
// Rules, as the retrieval has always read them:
// - every framing line ends at LF, a CR right before it dropped, and may hold
//   at most kMaxLine bytes besides (a longer one fails at once);
// - a size line is hex digits, then optional spaces or tabs, then nothing or
//   a chunk extension after ';' (ignored); a size above 63 bits fails;
// - the line after a chunk's data must be empty;
// - trailer lines are skipped up to the empty line that ends the body; the
//   trailer section, that empty line included, is bounded as a head is
//   (kMaxTrailers): a peer that keeps sending trailers must not keep the
//   retrieval alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_head.h"

class ChunkedDecoder {
 public:
  // A size line with its extensions may be as long as a head.
  static constexpr std::size_t kMaxLine = HttpHeadParser::kMaxHeadSize;
  // The trailer section with its line ends may be as long as a head.
  static constexpr std::size_t kMaxTrailers = HttpHeadParser::kMaxHeadSize;

  enum class State { kMore, kDone, kFailed };
  enum class Failure {
    kNone,
    kLineTooLong,       // a framing line beyond kMaxLine
    kBadSize,           // a size line that is no size, or one beyond 63 bits
    kBadDataEnd,        // bytes between a chunk's data and its line end
    kCutShort,          // the input ended before the body did
    kTrailersTooLarge,  // the trailer section beyond kMaxTrailers
  };

  // Takes bytes of one kind per call: inside a chunk's data, body bytes up to
  // the chunk's end (then body() is all of them); elsewhere framing, up to the
  // first data byte of the next chunk, the end of the body or a failure. While
  // the body goes on, at least one byte of a non-empty input is taken.
  std::size_t Feed(const char* data, std::size_t count);
  // The input ended (the peer closed): a body that did not end fails.
  void EndOfInput();

  State state() const { return state_; }
  Failure failure() const { return failure_; }
  // The body bytes that the last Feed took: a part of its input, or empty.
  std::string_view body() const { return body_; }
  // True when the next bytes are body bytes: DataLeft() of them at most.
  bool InData() const { return state_ == State::kMore && step_ == Step::kData; }
  std::uint64_t DataLeft() const { return InData() ? dataLeft_ : 0; }
  // True after the last chunk, until the trailer section ended: no body
  // byte comes any more.
  bool InTrailers() const { return state_ == State::kMore && step_ == Step::kTrailer; }

 private:
  enum class Step { kSizeLine, kData, kDataEnd, kTrailer };

  std::size_t FeedFraming(const char* data, std::size_t count);
  void TakeLine(std::string_view line);
  void Fail(Failure failure);

  State state_ = State::kMore;
  Failure failure_ = Failure::kNone;
  Step step_ = Step::kSizeLine;
  std::uint64_t dataLeft_ = 0;  // of the current chunk
  std::size_t trailerSize_ = 0;  // the trailer section's bytes so far
  std::string line_;            // the framing line that has not ended yet
  std::string_view body_;
};

// A chunk-size line without its line end: the size, or -1 when it is none
// (the rules above).
std::int64_t ParseChunkSizeLine(std::string_view line);
