// The line reader as one table: the bytes in, the line or the failure out,
// fed whole, byte by byte and in 7-byte pieces, which must all agree, and
// never a byte taken behind the line's LF.
#include <gtest/gtest.h>

#include <string>

#include "net/line_parser.h"
#include "support/feed_pieces.h"

namespace {

using State = LineParser::State;
using Failure = LineParser::Failure;

TEST(LineParserTest, ReadsOneLineAndLeavesWhatFollows) {
  struct Row {
    const char* name;
    std::size_t maxLength;
    std::string bytes;
    State state;
    Failure failure;
    std::string line;  // when done
    std::size_t used;  // when done: through the LF
  } rows[] = {
      {"a line and the next", 20, "-rw-r--r-- 1 x\r\nnext\r\n", State::kDone, Failure::kNone,
       "-rw-r--r-- 1 x", 16},
      {"LF alone ends it", 20, "abc\nrest", State::kDone, Failure::kNone, "abc", 4},
      {"an empty line", 20, "\r\nrest", State::kDone, Failure::kNone, "", 2},
      {"a lone CR is kept", 20, "a\rb\r\n", State::kDone, Failure::kNone, "a\rb", 5},
      {"exactly the most", 4, "abcd\r\n", State::kDone, Failure::kNone, "abcd", 6},
      {"one byte beyond, with its LF", 4, "abcde\n", State::kFailed, Failure::kTooLong, "", 0},
      {"beyond, before any LF", 4, "abcdefgh", State::kFailed, Failure::kTooLong, "", 0},
      {"beyond, a CR that is no line end", 4, "abcd\rx\n", State::kFailed, Failure::kTooLong,
       "", 0},
      {"the input ends inside the line", 20, "abc", State::kFailed, Failure::kCutShort, "", 0},
      {"no input at all", 20, "", State::kFailed, Failure::kCutShort, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testfeed::ForEachFeeding([&](std::size_t piece) {
      LineParser parser(row.maxLength);
      const std::size_t used = testfeed::FeedInPieces(parser, row.bytes, piece, true);
      EXPECT_EQ(parser.state(), row.state);
      EXPECT_EQ(parser.failure(), row.failure);
      if (row.state != State::kDone) return;
      EXPECT_EQ(parser.line(), row.line);
      EXPECT_EQ(used, row.used);
    });
  }
}

}  // namespace
