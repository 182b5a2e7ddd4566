// The parsers of the SOCKS proxy's replies as one table: the reply's bytes in,
// the answer or the failure out, fed whole, byte by byte and in 7-byte
// pieces, which must all agree, and never a byte after the reply taken: it
// would be the tunnel's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/socks_reply.h"
#include "support/feed_pieces.h"

namespace {

using Kind = socks::ReplyParser::Kind;
using Failure = socks::ReplyParser::Failure;
using State = socks::ReplyParser::State;

struct Row {
  const char* name;
  Kind kind;
  std::string reply;  // the reply (or all of the bytes, for a failure)
  State state;
  Failure failure;
  std::size_t used;  // bytes taken: all of the reply, or up to where it failed
  int answer = -1;   // when done
  std::string address = std::string();  // a CONNECT reply's bound address
  int port = -1;
  std::string tail = std::string("\x05\x00tunnel", 8);  // follows the reply: never taken
};

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int byte : bytes) out += static_cast<char>(byte);
  return out;
}

TEST(SocksReplyParserTest, TableFedWholeAndInPieces) {
  const std::string ipv6 = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::string name255(255, 'n');
  const std::vector<Row> rows = {
      {"method: none", Kind::kMethod, Bytes({5, 0}), State::kDone, Failure::kNone, 2, 0},
      {"method: user name and password", Kind::kMethod, Bytes({5, 2}), State::kDone,
       Failure::kNone, 2, 2},
      {"method: none acceptable", Kind::kMethod, Bytes({5, 0xFF}), State::kDone, Failure::kNone,
       2, 0xFF},
      // Judged at its second byte: both are taken, so a fallback on the same
      // connection starts at the third.
      {"method: a SOCKS4 proxy's version", Kind::kMethod, Bytes({0, 0x5B}), State::kFailed,
       Failure::kBadVersion, 2},
      {"method: one byte, then the end", Kind::kMethod, Bytes({5}), State::kFailed,
       Failure::kCutShort, 1, -1, "", -1, ""},
      {"method: nothing", Kind::kMethod, "", State::kFailed, Failure::kCutShort, 0, -1, "", -1,
       ""},
      {"login accepted", Kind::kAuth, Bytes({1, 0}), State::kDone, Failure::kNone, 2, 0},
      {"login rejected", Kind::kAuth, Bytes({1, 1}), State::kDone, Failure::kNone, 2, 1},
      {"login reply of version 5", Kind::kAuth, Bytes({5, 0}), State::kFailed,
       Failure::kBadVersion, 2},
      {"SOCKS4 granted", Kind::kSocks4, Bytes({0, 0x5A, 0, 80, 10, 0, 0, 1}), State::kDone,
       Failure::kNone, 8, 0x5A},
      {"SOCKS4 rejected", Kind::kSocks4, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}), State::kDone,
       Failure::kNone, 8, 0x5B},
      {"SOCKS4 version 4 judged after all 8 bytes", Kind::kSocks4,
       Bytes({4, 0x5A, 0, 80, 10, 0, 0, 1}), State::kFailed, Failure::kBadVersion, 8},
      {"SOCKS4 cut short at 7 bytes", Kind::kSocks4, Bytes({0, 0x5A, 0, 80, 10, 0, 0}),
       State::kFailed, Failure::kCutShort, 7, -1, "", -1, ""},
      {"CONNECT: IPv4", Kind::kConnect, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}),
       State::kDone, Failure::kNone, 10, 0, Bytes({127, 0, 0, 1}), 8080},
      {"CONNECT: IPv6", Kind::kConnect, Bytes({5, 0, 0, 4}) + ipv6 + Bytes({0, 21}),
       State::kDone, Failure::kNone, 22, 0, ipv6, 21},
      {"CONNECT: a name", Kind::kConnect, Bytes({5, 0, 0, 3, 5}) + "proxy" + Bytes({1, 0xBB}),
       State::kDone, Failure::kNone, 12, 0, "proxy", 443},
      {"CONNECT: an empty name", Kind::kConnect, Bytes({5, 0, 0, 3, 0, 0, 80}), State::kDone,
       Failure::kNone, 7, 0, "", 80},
      {"CONNECT: a name of 255 bytes", Kind::kConnect,
       Bytes({5, 0, 0, 3, 255}) + name255 + Bytes({0, 80}), State::kDone, Failure::kNone, 262, 0,
       name255, 80},
      {"CONNECT: refused, read whole", Kind::kConnect, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
       State::kDone, Failure::kNone, 10, 5, Bytes({0, 0, 0, 0}), 0},
      {"CONNECT: version 4", Kind::kConnect, Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
       State::kFailed, Failure::kBadVersion, 4},
      {"CONNECT: reserved byte set", Kind::kConnect, Bytes({5, 0, 1, 1, 0, 0, 0, 0, 0, 0}),
       State::kFailed, Failure::kBadReserved, 4},
      {"CONNECT: unknown address type", Kind::kConnect, Bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0}),
       State::kFailed, Failure::kUnknownAddressType, 4},
      // A wrong version is judged only with the first four bytes in.
      {"CONNECT: a wrong version cut short", Kind::kConnect, Bytes({4, 0}), State::kFailed,
       Failure::kCutShort, 2, -1, "", -1, ""},
      {"CONNECT: cut short before the name's length", Kind::kConnect, Bytes({5, 0, 0, 3}),
       State::kFailed, Failure::kCutShort, 4, -1, "", -1, ""},
      {"CONNECT: cut short inside the name", Kind::kConnect, Bytes({5, 0, 0, 3, 5}) + "pro",
       State::kFailed, Failure::kCutShort, 8, -1, "", -1, ""},
      {"CONNECT: cut short inside the port", Kind::kConnect, Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0}),
       State::kFailed, Failure::kCutShort, 9, -1, "", -1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testfeed::ForEachFeeding([&](std::size_t piece) {
      socks::ReplyParser parser(row.kind);
      const std::size_t used = testfeed::FeedInPieces(parser, row.reply + row.tail, piece, true);
      EXPECT_EQ(parser.state(), row.state);
      EXPECT_EQ(parser.failure(), row.failure);
      EXPECT_EQ(used, row.used);
      EXPECT_EQ(parser.received(), row.used);
      if (row.state != State::kDone) return;
      EXPECT_EQ(parser.answer(), row.answer);
      if (row.kind != Kind::kConnect) return;
      EXPECT_EQ(parser.boundAddress(), row.address);
      EXPECT_EQ(parser.boundPort(), row.port);
    });
  }
}

}  // namespace
