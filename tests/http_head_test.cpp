// The response-head parser as a table: bytes in, the head or the failure
// out, fed whole, byte by byte and in uneven pieces, which must all agree,
// and never a byte of what follows the head taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_head.h"
#include "support/feed_pieces.h"

namespace {

using Failure = HttpHeadParser::Failure;
using State = HttpHeadParser::State;

// Holds what one run of the parser ends with; used is the byte count returned by FeedInPieces, so
// a finished head can be checked to have taken its own bytes and none of the tail.
struct Outcome {
  State state = State::kMore;
  Failure failure = Failure::kNone;
  std::size_t used = 0;
  HttpHead head;
};

// Feeds bytes in pieces of the given size (0: whole), then ends the input
// when the parser still wants more and endInput is set.
Outcome Parse(const std::string& bytes, std::size_t piece, bool endInput) {
  HttpHeadParser parser;
  Outcome out;
  out.used = testfeed::FeedInPieces(parser, bytes, piece, endInput);
  out.state = parser.state();
  out.failure = parser.failure();
  out.head = parser.head();
  return out;
}

// Status is -1 in rows that fail before the status line is read; rows that fail later, such as a
// field that is too large or holds a NUL, keep the parsed status, so the head is read even on
// failure. Rows that end cut short set tail to "", since any tail would be read as more head.
struct Row {
  const char* name;
  std::string head;  // the bytes of the head (or all of them, for a failure)
  State state;
  Failure failure;
  std::int32_t status;
  std::vector<std::pair<std::string, std::string>> fields;  // expected, in order
  std::string tail = "BODY";  // what follows the head: never taken
};

std::string Pad(std::size_t n) { return std::string(n, 'p'); }

TEST(HttpHeadParserTest, TableFedWholeAndInPieces) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // A head of exactly 64 KiB: status line, one padded field, the empty line.
  const std::string big = ok + "X-Pad: " + Pad(65536 - ok.size() - 7 - 2 - 2) + "\r\n\r\n";
  // Big pads to 65536 minus 17 for the status line, 7 for "X-Pad: " and 2 for each of the two line
  // ends, totalling exactly 65536 bytes; the over row subtracts 1 instead of 2, making 65537.
  const std::vector<Row> rows = {
      {"plain head", ok + "Content-Length: 4\r\n\r\n", State::kDone, Failure::kNone, 200,
       {{"Content-Length", "4"}}},
      {"bare LF lines", "HTTP/1.1 200 OK\nA: 1\nB:2\n\n", State::kDone, Failure::kNone, 200,
       {{"A", "1"}, {"B", "2"}}},
      {"one bare LF among CR LF hides nothing", ok + "X: y\nTransfer-Encoding: chunked\r\n\r\n",
       State::kDone, Failure::kNone, 200, {{"X", "y"}, {"Transfer-Encoding", "chunked"}}},
      {"values trimmed, names as sent", ok + "content-LENGTH: \t 7 \t\r\n\r\n", State::kDone,
       Failure::kNone, 200, {{"content-LENGTH", "7"}}},
      {"a space before the colon is no field", ok + "Content-Length : 7\r\nA: 1\r\n\r\n",
       State::kDone, Failure::kNone, 200, {{"A", "1"}}},
      {"obsolete folding joins with a space", ok + "A: one\r\n  two\r\n\tthree\r\n\r\n",
       State::kDone, Failure::kNone, 200, {{"A", "one two three"}}},
      {"a lone CR reads as a space", ok + "A: x\ry\r\n\r\n", State::kDone, Failure::kNone, 200,
       {{"A", "x y"}}},
      {"empty lines before the status line", "\r\n\n" + ok + "\r\n", State::kDone,
       Failure::kNone, 200, {}},
      {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\n\r\n", State::kDone, Failure::kNone, 404, {}},
      {"a higher minor version", "HTTP/1.9 206 Partial\r\n\r\n", State::kDone, Failure::kNone,
       206, {}},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", State::kDone, Failure::kNone, 204, {}},
      {"an interim head ends like any other", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
       State::kDone, Failure::kNone, 103, {{"Link", "</a>"}}, ok + "\r\n"},
      {"a head of 64 KiB", big, State::kDone, Failure::kNone, 200,
       {{"X-Pad", Pad(65536 - ok.size() - 7 - 2 - 2)}}},
      {"a head one byte over 64 KiB", ok + "X-Pad: " + Pad(65536 - ok.size() - 7 - 2 - 1) + "\r\n\r\n",
       State::kFailed, Failure::kTooLarge, 200, {}},
      {"a NUL in a field", ok + std::string("A: x\0y\r\n\r\n", 10), State::kFailed,
       Failure::kNulByte, 200, {}},
      {"a NUL in the status line", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), State::kFailed,
       Failure::kNulByte, -1, {}},
      {"no status line", "Content-Length: 4\r\n\r\n", State::kFailed, Failure::kNoStatusLine,
       -1, {}},
      {"version digits run on", "HTTP/1.1234567 200 OK\r\n\r\n", State::kFailed,
       Failure::kBadStatusLine, -1, {}},
      {"a two-digit status", "HTTP/1.1 20 OK\r\n\r\n", State::kFailed, Failure::kBadStatusLine,
       -1, {}},
      {"a four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", State::kFailed,
       Failure::kBadStatusLine, -1, {}},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", State::kFailed, Failure::kBadStatusLine, -1, {}},
      {"HTTP/1.x", "HTTP/1.x 200 OK\r\n\r\n", State::kFailed, Failure::kBadStatusLine, -1, {}},
      {"cut short inside a field", ok + "Content-Len", State::kFailed, Failure::kCutShort, 200,
       {}, ""},
      {"nothing at all", "", State::kFailed, Failure::kCutShort, -1, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row runs under each feeding, so a line end or field split between pieces must give the
    // same result as the whole input.
    testfeed::ForEachFeeding([&](std::size_t piece) {
      const Outcome out = Parse(row.head + row.tail, piece, true);
      EXPECT_EQ(out.state, row.state);
      EXPECT_EQ(out.failure, row.failure);
      EXPECT_EQ(out.head.status, row.status);
      // Used and fields are compared only for a finished head, since a failed parse leaves nothing
      // that is owed.
      if (row.state != State::kDone) return;
      // With tail "BODY", used equal to the head size shows the parser stopped at the empty line;
      // the interim row's tail is a whole second head, which must stay untaken as well.
      EXPECT_EQ(out.used, row.head.size());  // the body's first byte is left
      std::vector<std::pair<std::string, std::string>> fields;
      // Flattened to pairs so the comparison checks order and duplicates as well as values.
      for (const HttpField& f : out.head.fields) fields.emplace_back(f.name, f.value);
      EXPECT_EQ(fields, row.fields);
    });
  }
}

TEST(HttpHeadParserTest, ListsJoinEveryFieldOfAName) {
  // Fed whole without ending the input, since the head completes on its own empty line.
  const Outcome out = Parse(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\ntransfer-encoding: , Chunked ,\r\n"
      "Content-Length: 5, 5\r\n\r\n",
      0, false);
  ASSERT_EQ(out.state, State::kDone);
  // List gathers values from every field whose name matches without regard to case, splits on
  // commas, trims and drops empty elements, and keeps their case, so ", Chunked ," adds only
  // "Chunked".
  EXPECT_EQ(out.head.List("Transfer-Encoding"), (std::vector<std::string>{"chunked", "Chunked"}));
  // Duplicate values stay: "5, 5" gives two elements, not one.
  EXPECT_EQ(out.head.List("content-length"), (std::vector<std::string>{"5", "5"}));
  EXPECT_TRUE(out.head.List("Content-Encoding").empty());
  ASSERT_NE(out.head.Find("TRANSFER-ENCODING"), nullptr);
  // Find returns the first matching field, whose value is the untouched "chunked".
  EXPECT_EQ(out.head.Find("TRANSFER-ENCODING")->value, "chunked");
}

TEST(HttpHeadParserTest, InterimAnswersAreKnownAndResetStartsAnew) {
  // Interim means 1xx except 101, whose switch of protocols ends the HTTP head sequence; 99 is
  // outside the range.
  for (std::int32_t status : {100, 102, 103, 199}) {
    HttpHead head;
    head.status = status;
    EXPECT_TRUE(head.IsInterim()) << status;
  }
  for (std::int32_t status : {101, 200, 204, 99}) {
    HttpHead head;
    head.status = status;
    EXPECT_FALSE(head.IsInterim()) << status;
  }
  HttpHeadParser parser;
  const std::string two = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: 1\r\n\r\n";
  // Feed stops at the end of the first head, so used is the length of the 100 head and the 200
  // head is left in the buffer.
  std::size_t used = parser.Feed(two.data(), two.size());
  ASSERT_EQ(parser.state(), State::kDone);
  EXPECT_EQ(parser.head().status, 100);
  // Reset clears the finished state; without it the parser, being done, would take no more bytes.
  parser.Reset();
  used += parser.Feed(two.data() + used, two.size() - used);
  ASSERT_EQ(parser.state(), State::kDone);
  EXPECT_EQ(parser.head().status, 200);
  // The two feeds together took every byte, none twice.
  EXPECT_EQ(used, two.size());
}

}  // namespace
