// The chunked decoder as a table: the coded bytes in, the body and the end or
// the failure out, fed whole, byte by byte and in 7-byte pieces, which must
// all agree, and never a byte of what follows the coding taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_chunked.h"
#include "support/feed_pieces.h"

namespace {

using Failure = ChunkedDecoder::Failure;
using State = ChunkedDecoder::State;

struct Outcome {
  State state = State::kMore;
  Failure failure = Failure::kNone;
  std::size_t used = 0;
  std::string body;
};

Outcome Decode(const std::string& bytes, std::size_t piece) {
  ChunkedDecoder decoder;
  Outcome out;
  out.used = testfeed::FeedInPieces(decoder, bytes, piece, true,
                                    [&](const char* data, std::size_t count) {
                                      const std::string_view body = decoder.body();
                                      // Body bytes are the input's own, and a call takes
                                      // either body or framing, never both.
                                      if (body.empty()) return;
                                      EXPECT_EQ(body.data(), data);
                                      EXPECT_EQ(body.size(), count);
                                      out.body += body;
                                    });
  out.state = decoder.state();
  out.failure = decoder.failure();
  return out;
}

struct Row {
  const char* name;
  std::string coded;  // the coding (or all of the bytes, for a failure)
  State state;
  Failure failure;
  std::string body;              // delivered, up to the end or the failure
  std::string tail = "NEXT\r\n";  // what follows the coding: never taken
};

std::string Pad(std::size_t n) { return std::string(n, 'p'); }

std::string Repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ChunkedDecoderTest, TableFedWholeAndInPieces) {
  constexpr std::size_t kMax = ChunkedDecoder::kMaxLine;
  constexpr std::size_t kTrailers = ChunkedDecoder::kMaxTrailers;
  const std::string end = "0\r\n\r\n";
  const std::vector<Row> rows = {
      {"one chunk", "5\r\nhello\r\n" + end, State::kDone, Failure::kNone, "hello"},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n" + end, State::kDone, Failure::kNone,
       "abcdef"},
      {"no chunk at all", end, State::kDone, Failure::kNone, ""},
      {"bare LF lines", "5\nhello\n0\n\n", State::kDone, Failure::kNone, "hello"},
      {"hex sizes of either case, leading zeros", "0A\r\n0123456789\r\nb\r\nabcdefghijk\r\n000\r\n\r\n",
       State::kDone, Failure::kNone, "0123456789abcdefghijk"},
      {"extensions and blanks after the size are ignored",
       "5 \t;name=\"v;x\"\r\nhello\r\n0;last\r\n\r\n", State::kDone, Failure::kNone, "hello"},
      {"data that looks like framing is data", "7\r\n0\r\n\r\n\r\n\r\n" + end, State::kDone,
       Failure::kNone, "0\r\n\r\n\r\n"},
      {"trailers are skipped", "5\r\nhello\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n",
       State::kDone, Failure::kNone, "hello"},
      {"a size line of the longest length", "1;" + Pad(kMax - 2) + "\r\nx\r\n" + end,
       State::kDone, Failure::kNone, "x"},
      // The trailer section, its line ends and empty line included, is
      // bounded as a head is.
      {"a trailer section of the longest length", "0\r\nX:" + Pad(kTrailers - 6) + "\r\n\r\n",
       State::kDone, Failure::kNone, ""},
      {"a trailer section of the longest length, bare LF", "0\r\nX:" + Pad(kTrailers - 4) + "\n\n",
       State::kDone, Failure::kNone, ""},
      {"a trailer section one byte too long", "0\r\nX:" + Pad(kTrailers - 5) + "\r\n\r\n",
       State::kFailed, Failure::kTrailersTooLarge, ""},
      {"endless short trailer lines", "5\r\nhello\r\n0\r\n" + Repeat("X: 1\r\n", kTrailers / 6 + 1),
       State::kFailed, Failure::kTrailersTooLarge, "hello", ""},
      {"a size line one byte too long", "1;" + Pad(kMax - 1) + "\r\nx\r\n" + end, State::kFailed,
       Failure::kLineTooLong, ""},
      {"a trailer line one byte too long, no LF yet", "0\r\nX:" + Pad(kMax - 1), State::kFailed,
       Failure::kTrailersTooLarge, "", ""},
      {"data followed by a long run instead of its line end", "1\r\nx" + Pad(kMax + 1),
       State::kFailed, Failure::kLineTooLong, "x", ""},
      {"bytes between data and its line end", "5\r\nhello!\r\n" + end, State::kFailed,
       Failure::kBadDataEnd, "hello"},
      {"a chunk longer than its size", "3\r\nhello\r\n" + end, State::kFailed,
       Failure::kBadDataEnd, "hel"},
      {"an empty size line", "\r\nhello\r\n" + end, State::kFailed, Failure::kBadSize, ""},
      {"no hex digit", "g\r\nhello\r\n" + end, State::kFailed, Failure::kBadSize, ""},
      {"a size with a 0x prefix", "0x5\r\nhello\r\n" + end, State::kFailed, Failure::kBadSize, ""},
      {"a negative size", "-5\r\nhello\r\n" + end, State::kFailed, Failure::kBadSize, ""},
      {"blanks before the size", " 5\r\nhello\r\n" + end, State::kFailed, Failure::kBadSize, ""},
      {"a CR inside the size line", "5\r\r\nhello\r\n" + end, State::kFailed, Failure::kBadSize, ""},
      {"a size beyond 63 bits", "8000000000000000\r\nx", State::kFailed, Failure::kBadSize, ""},
      {"a size beyond 64 bits", "10000000000000000\r\nx", State::kFailed, Failure::kBadSize, ""},
      {"the largest size, cut short", "7fffffffffffffff\r\nabc", State::kFailed,
       Failure::kCutShort, "abc", ""},
      {"cut short inside a chunk", "a\r\nhello", State::kFailed, Failure::kCutShort, "hello", ""},
      {"cut short after a chunk", "5\r\nhello\r\n", State::kFailed, Failure::kCutShort, "hello",
       ""},
      {"cut short inside the trailers", "0\r\nX: 1\r\n", State::kFailed, Failure::kCutShort, "",
       ""},
      {"nothing at all", "", State::kFailed, Failure::kCutShort, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testfeed::ForEachFeeding([&](std::size_t piece) {
      const Outcome out = Decode(row.coded + row.tail, piece);
      EXPECT_EQ(out.state, row.state);
      EXPECT_EQ(out.failure, row.failure);
      EXPECT_EQ(out.body, row.body);
      if (row.state == State::kDone) {
        EXPECT_EQ(out.used, row.coded.size());
      }
    });
  }
}

// How the retrieval reads: framing from the receive buffer stops at the first
// data byte, and the data comes in reads of the caller's size.
TEST(ChunkedDecoderTest, FramingStopsAtTheDataWhichMayComeInAnySize) {
  ChunkedDecoder decoder;
  const std::string coded = "10\r\n0123456789abcdef\r\n0\r\n\r\n";
  std::size_t at = decoder.Feed(coded.data(), coded.size());
  EXPECT_EQ(at, 4u);
  EXPECT_TRUE(decoder.body().empty());
  ASSERT_TRUE(decoder.InData());
  EXPECT_EQ(decoder.DataLeft(), 16u);
  at += decoder.Feed(coded.data() + at, 5);
  EXPECT_EQ(decoder.body(), "01234");
  EXPECT_EQ(decoder.DataLeft(), 11u);
  at += decoder.Feed(coded.data() + at, coded.size() - at);  // the rest of the chunk only
  EXPECT_EQ(decoder.body(), "56789abcdef");
  EXPECT_FALSE(decoder.InData());
  EXPECT_EQ(decoder.DataLeft(), 0u);
  at += decoder.Feed(coded.data() + at, coded.size() - at);
  EXPECT_EQ(decoder.state(), State::kDone);
  EXPECT_EQ(at, coded.size());
  // Once done, nothing more is taken, and the end of the input changes nothing.
  EXPECT_EQ(decoder.Feed("5\r\n", 3), 0u);
  decoder.EndOfInput();
  EXPECT_EQ(decoder.state(), State::kDone);
}

}  // namespace
