// Feeding the parsers that do no I/O (Feed, EndOfInput, state) for the fuzz
// targets that compare a whole input with the same bytes in pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace fuzzfeed {

// Offers bytes whole (split 0) or in uneven pieces that split starts,
// each one until the parser has taken all of it or wants no more; taken(data,
// count) sees every run of bytes it took. Then ends the input. Returns the
// bytes taken in all. A parser that wants more but takes nothing of a piece
// breaks its promise: that aborts.
template <typename Parser, typename Taken>
std::size_t FeedSplit(Parser& parser, std::string_view bytes, std::uint8_t split, Taken taken) {
  using State = typename Parser::State;
  std::size_t at = 0;
  std::size_t piece = split == 0 ? bytes.size() : split;
  while (at < bytes.size() && parser.state() == State::kMore) {
    const std::size_t end = std::min(bytes.size(), at + piece);
    while (at < end && parser.state() == State::kMore) {
      const std::size_t used = parser.Feed(bytes.data() + at, end - at);
      if (used > end - at || (used == 0 && parser.state() == State::kMore)) std::abort();
      taken(bytes.data() + at, used);
      at += used;
    }
    piece = piece % 13 + 1;  // uneven pieces
  }
  parser.EndOfInput();
  return at;
}

template <typename Parser>
std::size_t FeedSplit(Parser& parser, std::string_view bytes, std::uint8_t split) {
  return FeedSplit(parser, bytes, split, [](const char*, std::size_t) {});
}

}  // namespace fuzzfeed
