// Feeding the parsers that do no I/O (Feed, EndOfInput, state) the way a
// connection hands bytes over: whole, or in pieces of a fixed size. Every
// table of parser cases runs each row the three ways of ForEachFeeding,
// which must all agree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace testfeed {

// Offers bytes in pieces of piece bytes (0: whole), each one until the
// parser has taken all of it or wants no more; taken(data, count) sees every
// run of bytes it took. Ends the input when endInput is set and the parser
// still wants more. Returns the bytes taken in all.
template <typename Parser, typename Taken>
std::size_t FeedInPieces(Parser& parser, std::string_view bytes, std::size_t piece,
                         bool endInput, Taken taken) {
  using State = typename Parser::State;
  std::size_t at = 0;
  while (at < bytes.size() && parser.state() == State::kMore) {
    const std::size_t end = piece == 0 ? bytes.size() : std::min(bytes.size(), at + piece);
    while (at < end && parser.state() == State::kMore) {
      const std::size_t used = parser.Feed(bytes.data() + at, end - at);
      EXPECT_LE(used, end - at);
      taken(bytes.data() + at, used);
      at += used;
      if (used == 0 && parser.state() == State::kMore) {
        ADD_FAILURE() << "a parser that wants more took nothing";
        return at;
      }
    }
  }
  if (endInput) parser.EndOfInput();
  return at;
}

template <typename Parser>
std::size_t FeedInPieces(Parser& parser, std::string_view bytes, std::size_t piece,
                         bool endInput) {
  return FeedInPieces(parser, bytes, piece, endInput, [](const char*, std::size_t) {});
}

// Runs check(piece) for the whole input, byte by byte, and in 7-byte pieces.
template <typename Check>
void ForEachFeeding(Check check) {
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(piece == 0 ? std::string("fed whole") : "fed in pieces of " + std::to_string(piece));
    check(piece);
  }
}

}  // namespace testfeed
