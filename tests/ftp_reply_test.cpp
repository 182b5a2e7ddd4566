// The FTP reply parser and the passive-mode answers as tables: bytes in, the
// reply or the failure out, fed whole, byte by byte and in uneven pieces,
// which must all agree, and never a byte of the next reply taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ftp_reply.h"
#include "support/feed_pieces.h"

namespace {

using Failure = FtpReplyParser::Failure;
using State = FtpReplyParser::State;

std::vector<std::string> Repeat(std::size_t count, const std::string& line) {
  return std::vector<std::string>(count, line);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

struct ReplyRow {
  const char* name;
  std::string reply;  // the bytes of the reply (or all of them, for a failure)
  State state;
  Failure failure;
  std::int32_t code;
  std::vector<std::string> lines;  // every line taken, in order
  std::string firstLine;
  std::string tail = "221 Bye\r\n";  // what follows the reply: never taken
};

TEST(FtpReplyParserTest, TableFedWholeAndInPieces) {
  const std::string x1000(1000, 'x');
  const std::string x1001(1001, 'x');
  // 999 text lines and the final one; 1000 text lines and no end.
  std::vector<std::string> longest = Repeat(999, " line");
  longest.insert(longest.begin(), "220-Welcome");
  longest.back() = "220 Ready";
  std::vector<std::string> endless = Repeat(999, " line");
  endless.insert(endless.begin(), "220-Welcome");
  const std::vector<ReplyRow> rows = {
      {"one line", "220 Ready\r\n", State::kDone, Failure::kNone, 220, {"220 Ready"},
       "220 Ready"},
      {"multi-line", "220-Welcome\r\n to the server\r\n220 Ready\r\n", State::kDone,
       Failure::kNone, 220, {"220-Welcome", " to the server", "220 Ready"}, "220-Welcome"},
      {"bare LF ends lines", "220-a\n220 b\n", State::kDone, Failure::kNone, 220,
       {"220-a", "220 b"}, "220-a"},
      {"exactly three digits", "230\r\n", State::kDone, Failure::kNone, 230, {"230"}, "230"},
      {"three bytes that are no digits end it with code 0", "abc\r\n", State::kDone,
       Failure::kNone, 0, {"abc"}, "abc"},
      {"longer lines without digits are read on", "abcd\r\n2x0 a\r\n200 ok\r\n", State::kDone,
       Failure::kNone, 200, {"abcd", "2x0 a", "200 ok"}, "abcd"},
      {"short lines are taken but name nothing", "\r\n1\r\n12\r\n200 ok\r\n", State::kDone,
       Failure::kNone, 200, {"", "1", "12", "200 ok"}, "200 ok"},
      {"a lone CR and a NUL stay in the line", std::string("200 a\rb\0c\r\n", 11),
       State::kDone, Failure::kNone, 200, {std::string("200 a\rb\0c", 9)},
       std::string("200 a\rb\0c", 9)},
      {"only the CR right before LF goes", "200 a\r\r\n", State::kDone, Failure::kNone, 200,
       {"200 a\r"}, "200 a\r"},
      {"text lines that look like codes with a dash",
       "211-Features\r\n SIZE\r\nREST x\r\n211-more\r\n211 End\r\n", State::kDone,
       Failure::kNone, 211, {"211-Features", " SIZE", "REST x", "211-more", "211 End"},
       "211-Features"},
      {"any final line ends a multi-line reply", "150-a\r\n226 b\r\n", State::kDone,
       Failure::kNone, 226, {"150-a", "226 b"}, "150-a"},
      {"a line of 1000 bytes", "220 " + x1000.substr(4) + "\r\n", State::kDone, Failure::kNone,
       220, {"220 " + x1000.substr(4)}, "220 " + x1000.substr(4)},
      {"1000 bytes of text, then the code", x1000 + "\r\n220 ok\r\n", State::kDone,
       Failure::kNone, 220, {x1000, "220 ok"}, x1000},
      {"a reply of 1000 lines", Joined(longest), State::kDone, Failure::kNone, 220, longest,
       "220-Welcome"},
      {"a line of 1001 bytes", "220-a\r\n" + x1001 + "\r\n", State::kFailed,
       Failure::kLineTooLong, -1, {"220-a"}, "220-a"},
      {"1001 bytes and no end yet", x1001, State::kFailed, Failure::kLineTooLong, -1, {}, "",
       ""},
      {"1000 bytes and a CR are still a line", x1000 + "\r", State::kFailed, Failure::kCutShort,
       -1, {}, "", ""},
      {"1000 bytes and two CRs are not", x1000 + "\r\r", State::kFailed, Failure::kLineTooLong,
       -1, {}, "", ""},
      {"1000 lines and no end", Joined(endless), State::kFailed, Failure::kTooManyLines, -1,
       endless, "220-Welcome", "220 Ready\r\n"},
      {"cut inside a line", "220 Rea", State::kFailed, Failure::kCutShort, -1, {}, "", ""},
      {"cut inside a multi-line reply", "220-Welcome\r\n", State::kFailed, Failure::kCutShort,
       -1, {"220-Welcome"}, "220-Welcome", ""},
      {"nothing at all", "", State::kFailed, Failure::kCutShort, -1, {}, "", ""},
  };
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.name);
    testfeed::ForEachFeeding([&](std::size_t piece) {
      FtpReplyParser parser;
      const std::size_t used = testfeed::FeedInPieces(parser, row.reply + row.tail, piece, true);
      EXPECT_EQ(parser.state(), row.state);
      EXPECT_EQ(parser.failure(), row.failure);
      EXPECT_EQ(parser.reply().code, row.code);
      EXPECT_EQ(parser.reply().lines, row.lines);
      EXPECT_EQ(parser.reply().FirstLine(), row.firstLine);
      // The next reply's first byte is left, however the bytes came.
      if (row.state == State::kDone || row.failure == Failure::kTooManyLines) {
        EXPECT_EQ(used, row.reply.size());
      }
    });
  }
}

// A connection carries reply after reply: each parse takes its own bytes,
// Reset starts the next, and a parser that is done takes nothing more.
TEST(FtpReplyParserTest, TakesOneReplyAtATime) {
  const std::string bytes = "150 Opening\r\n226-Done\r\n226 Done\r\n";
  FtpReplyParser parser;
  std::size_t used = parser.Feed(bytes.data(), bytes.size());
  ASSERT_EQ(parser.state(), State::kDone);
  EXPECT_EQ(parser.reply().code, 150);
  EXPECT_EQ(parser.Feed(bytes.data() + used, bytes.size() - used), 0u);
  parser.EndOfInput();
  EXPECT_EQ(parser.state(), State::kDone);
  parser.Reset();
  used += parser.Feed(bytes.data() + used, bytes.size() - used);
  ASSERT_EQ(parser.state(), State::kDone);
  EXPECT_EQ(parser.reply().code, 226);
  EXPECT_EQ(parser.reply().lines, (std::vector<std::string>{"226-Done", "226 Done"}));
  EXPECT_EQ(used, bytes.size());
}

// ------------------------------------------------------------ passive mode

// The 227 answer: the address between the first '(' behind the code and the
// last ')' of the line.
TEST(FtpPassiveAnswerTest, ReadsTheAddressOrRefusesIt) {
  struct Row {
    std::string line;
    bool ok;
    std::vector<int> host;
    int port;
  };
  const std::vector<Row> rows = {
      {"227 Entering Passive Mode (10,0,0,5,8,0)", true, {10, 0, 0, 5}, 2048},
      {"227 ( 127, 0,\t0,\v1, 255, 255) trailing", true, {127, 0, 0, 1}, 65535},
      {"227 (10,0,0,5,0,0)", true, {10, 0, 0, 5}, 0},
      {"227 (10,0,0,5,8,0,99)", true, {10, 0, 0, 5}, 2048},  // nothing behind the sixth is read
      {"227 (10,0,0,5,8,0 junk)", true, {10, 0, 0, 5}, 2048},
      {"227-(1,2,3,4,5,6)", true, {1, 2, 3, 4}, 1286},  // a multi-line reply's first line
      {"227 (001,002,003,004,005,006)", true, {1, 2, 3, 4}, 1286},
      // 31 bytes with the brackets fit, 32 do not.
      {"227 ( 255, 255, 255, 255, 255, 255)", true, {255, 255, 255, 255}, 65535},
      {"227 (  255, 255, 255, 255, 255, 255)", false, {}, 0},
      {"227 (10,0,0,5,8,0)                          )", false, {}, 0},
      {"227(10,0,0,5,8,0)", false, {}, 0},  // the bracket must lie behind the code
      {"227 =10,0,0,5,8,0", false, {}, 0},
      {"227 (10,0,0,5,8,0", false, {}, 0},
      {"227 x) (10,0,0,5,8,0", false, {}, 0},
      {"227 Passive (mode) (10,0,0,5,8,0)", false, {}, 0},
      {"227 (10,0,0,5,8)", false, {}, 0},
      {"227 (10,0,0,5,8,)", false, {}, 0},
      {"227 (10,,0,5,8,0)", false, {}, 0},
      {"227 (10 ,0,0,5,8,0)", false, {}, 0},  // no blank before a comma
      {"227 (10;0;0;5;8;0)", false, {}, 0},
      {"227 (256,0,0,1,8,0)", false, {}, 0},
      {"227 (10,0,0,5,8,-1)", false, {}, 0},
      {"227 (10,0,0,5,+8,0)", false, {}, 0},
      {"227 (10,0,0,5,1000,0)", false, {}, 0},
      {"227 (99999999999999999999,0,0,5,8,0)", false, {}, 0},
      {std::string("227 (10,0,0,5,8\0,0)", 19), false, {}, 0},
      {"227 ()", false, {}, 0},
      {"227", false, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const std::optional<FtpPassiveAddress> answer = ParsePassiveAnswer(row.line);
    ASSERT_EQ(answer.has_value(), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(std::vector<int>(answer->host, answer->host + 4), row.host);
    EXPECT_EQ(answer->port, row.port);
  }
}

// The 229 answer (RFC 2428): the port alone, between delimiters that the
// server chooses, right behind the first '(' behind the code.
TEST(FtpPassiveAnswerTest, ReadsTheExtendedPortOrRefusesIt) {
  struct Row {
    std::string line;
    int port;  // 0: refused
  };
  const std::vector<Row> rows = {
      {"229 Entering Extended Passive Mode (|||6446|)", 6446},
      {"229 ok (!!!1!)", 1},
      {"229 (|||65535|) trailing", 65535},
      {"229 (~~~06446~)", 6446},
      {"229-(|||6446|)", 6446},
      {"229 (|||65536|)", 0},
      {"229 (|||0|)", 0},
      {"229 (|||99999999999999999999|)", 0},
      {"229 (|||+1|)", 0},
      {"229 (||6446|)", 0},
      {"229 (|||6446!)", 0},
      {"229 (|||6446|", 0},
      {"229 (|||6446)", 0},
      {"229 (|||x|)", 0},
      {"229 (   6446 )", 0},  // a space is no delimiter
      {"229 (\x7f\x7f\x7f" "6446\x7f)", 0},
      {std::string("229 (\0\0\0" "6446\0)", 14), 0},
      {"229 (x) (|||6446|)", 0},  // only the first bracket counts
      {"229(|||6446|)", 0},
      {"229 Entering Extended Passive Mode", 0},
      {"229", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const std::optional<std::uint16_t> port = ParseExtendedPassiveAnswer(row.line);
    EXPECT_EQ(port.value_or(0), row.port);
  }
}

// The byte count of a 150 reply, the length of a file that neither SIZE nor
// a listing gave.
TEST(FtpAnnouncedLengthTest, ReadsTheByteCountOrNothing) {
  struct Row {
    std::string line;
    std::int64_t length;  // -1: none
  };
  const std::vector<Row> rows = {
      {"150 Opening BINARY mode data connection for /f (100000 bytes).", 100000},
      {"150 Opening BINARY mode data connection for f (100000 bytes)", 100000},
      {"150 Opening data connection for a (1).bin (0 bytes)", 0},
      {"150 (5000000000  BYTES)", 5000000000LL},
      {"150 Opening BINARY mode data connection for f (100 bytes) now (2 bytes)", 2},
      {"150 Opening BINARY mode data connection for f", -1},
      {"150 Opening data connection for f (100000)", -1},
      {"150 Opening data connection for f (100000bytes)", -1},
      {"150 Opening data connection for f (100000 kbytes)", -1},
      {"150 Opening data connection for f (-1 bytes)", -1},
      {"150 Opening data connection for f ( 100 bytes)", -1},
      {"150 Opening data connection for f (99999999999999999999 bytes)", -1},
      {"150 Opening data connection for f (100 bytes", -1},
      {"(10 bytes)", -1},  // behind no code
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(ParseAnnouncedLength(row.line).value_or(-1), row.length);
  }
}

}  // namespace
