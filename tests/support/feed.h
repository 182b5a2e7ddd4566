// Feeds the I/O-free parsers of the library (Feed(data, count) returning the
// bytes used, state() with State::kMore, EndOfInput()) the way a connection
// would: whole, byte by byte, or in pieces of any size. A parser must give
// the same outcome however its bytes are cut.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace testsupport {

// The piece sizes every parser table is fed in: whole (0), one byte at a
// time, and pieces of an odd size that cut lines anywhere.
constexpr std::size_t kFeedPieces[] = {0, 1, 7};

// Feeds bytes in pieces of the given size (0: whole) while the parser wants
// more and takes every byte given; then ends the input when endInput is set
// and the parser still wants more. Returns the bytes the parser used.
template <typename Parser>
std::size_t FeedInPieces(Parser& parser, const std::string& bytes, std::size_t piece,
                         bool endInput) {
  std::size_t at = 0;
  while (at < bytes.size() && parser.state() == Parser::State::kMore) {
    const std::size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    const std::size_t used = parser.Feed(bytes.data() + at, n);
    EXPECT_LE(used, n);
    at += used;
    if (used < n) break;
  }
  if (endInput && parser.state() == Parser::State::kMore) parser.EndOfInput();
  return at;
}

}  // namespace testsupport
