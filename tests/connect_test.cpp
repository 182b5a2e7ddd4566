// The choice between a host's addresses (RFC 8305) and the bound of the
// whole connect, with the resolver, the clock and the wait for connects
// played by the test: nothing waits for real except a loopback connect that
// completes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/socket.h"
#include "support/loopback.h"
#include "support/recorder.h"

namespace {

using platform::SocketAddress;
using testsupport::ClosedPort;
using testsupport::ScriptedConn;
using testsupport::ScriptedServer;

SocketAddress V4(std::uint8_t last, std::uint16_t port = 0) {
  SocketAddress a;
  a.family = platform::kFamilyIPv4;
  a.bytes[0] = 127;
  a.bytes[3] = last;
  a.port = port;
  return a;
}

SocketAddress V6(std::uint8_t last) {
  SocketAddress a;
  a.family = platform::kFamilyIPv6;
  a.bytes[15] = last;
  return a;
}

std::string Text(const std::vector<SocketAddress>& list) {
  std::string out;
  for (const SocketAddress& a : list) out += platform::AddressText(a) + " ";
  return out;
}

TEST(AddressOrderTest, FamiliesAlternateFromTheFirstAddresses) {
  struct Row {
    std::vector<SocketAddress> in;
    std::string out;
  } rows[] = {
      {{V6(1), V6(2), V4(1), V4(2)}, "::1 127.0.0.1 ::2 127.0.0.2 "},
      {{V4(1), V6(1), V6(2), V6(3)}, "127.0.0.1 ::1 ::2 ::3 "},
      {{V4(1), V4(2), V4(3)}, "127.0.0.1 127.0.0.2 127.0.0.3 "},
      {{V6(1)}, "::1 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Text(row.in));
    EXPECT_EQ(Text(InterleaveFamilies(row.in)), row.out);
  }
}

TEST(AddressOrderTest, LiteralsParseAndPrintBothFamilies) {
  SocketAddress a;
  ASSERT_TRUE(platform::ParseAddressLiteral("::1", &a));
  EXPECT_EQ(a.family, platform::kFamilyIPv6);
  EXPECT_EQ(platform::AddressText(a), "::1");
  ASSERT_TRUE(platform::ParseAddressLiteral("192.0.2.7", &a));
  EXPECT_EQ(a.family, platform::kFamilyIPv4);
  EXPECT_EQ(platform::AddressText(a), "192.0.2.7");
  for (const char* no : {"localhost", "[::1]", "1.2.3", "", "::g"})
    EXPECT_FALSE(platform::ParseAddressLiteral(no, &a)) << no;
}

// The resolver, the clock and the wait for connects, played by the test.
class ScriptedNetwork : public platform::Seams {
 public:
  // silentAttempts: how many of the first attempts never answer (the wait
  // reports nothing for them); the others are polled for real.
  ScriptedNetwork(std::vector<SocketAddress> addresses, std::size_t silentAttempts)
      : addresses_(std::move(addresses)), silent_(silentAttempts) {}

  bool Resolve(const std::string&, std::uint16_t port, std::vector<SocketAddress>* out) override {
    *out = addresses_;
    for (SocketAddress& a : *out)
      if (a.port == 0) a.port = port;
    return true;
  }
  std::int64_t Now() override { return now_; }
  int WaitConnects(const std::vector<platform::SocketHandle>& sockets, std::uint32_t ms,
                   std::vector<bool>* finished) override {
    waits_.push_back(ms);
    finished->assign(sockets.size(), false);
    // The silent attempts are left out; a loopback connect of the others
    // finishes at once: its wait is real but short.
    const std::vector<platform::SocketHandle> answering(
        sockets.begin() + static_cast<std::ptrdiff_t>(std::min(silent_, sockets.size())),
        sockets.end());
    std::vector<bool> done;
    const int ready = answering.empty() ? 0 : Seams::WaitConnects(answering, 5000, &done);
    if (ready <= 0) {
      now_ += ms;
      return 0;
    }
    now_ += 1;
    for (std::size_t i = 0; i < done.size(); ++i)
      if (done[i]) (*finished)[silent_ + i] = true;
    return ready;
  }

  std::int64_t now() const { return now_; }
  const std::vector<std::uint32_t>& waits() const { return waits_; }

 private:
  std::vector<SocketAddress> addresses_;
  std::size_t silent_;
  std::int64_t now_ = 1000000;
  std::vector<std::uint32_t> waits_;
  platform::ScopedSeams scope_{*this};
};

// A first address that never answers delays the second by the stagger only.
TEST(HappyEyeballsTest, SilentFirstAddressDelaysTheSecondByTheStaggerOnly) {
  ScriptedServer second([](ScriptedConn& conn, int) { conn.Send("second"); });
  ScriptedServer first([](ScriptedConn& conn, int) { conn.Send("first"); });
  ScriptedNetwork network({V4(1, first.port()), V4(1, second.port())}, 1);
  COrvoSocket socket;
  const std::int64_t start = network.now();
  ASSERT_TRUE(socket.Connect("dual.test", 80));
  EXPECT_LE(network.now() - start, COrvoSocket::kStaggerMs + 10);
  ASSERT_FALSE(network.waits().empty());
  EXPECT_EQ(network.waits().front(), static_cast<std::uint32_t>(COrvoSocket::kStaggerMs));
  EXPECT_EQ(socket.GetPeerAddress().port, second.port());
  char buffer[16];
  const std::int32_t got = socket.Receive(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "second");
}

// The connect time-out bounds the whole choice, measured on the platform
// clock: 30 s of silence from every address is code 4, without a real wait.
TEST(HappyEyeballsTest, TheConnectTimeOutBoundsTheWhole) {
  ScriptedServer a([](ScriptedConn& conn, int) { conn.WaitForClose(); });
  ScriptedServer b([](ScriptedConn& conn, int) { conn.WaitForClose(); });
  ScriptedNetwork network({V4(1, a.port()), V4(1, b.port())}, 2);
  COrvoSocket socket;
  const std::int64_t start = network.now();
  EXPECT_FALSE(socket.Connect("dual.test", 80));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kConnect);
  EXPECT_EQ(socket.GetSystemCause().error, platform::NetError::kTimedOut);
  EXPECT_EQ(network.now() - start, 30000);
  EXPECT_FALSE(socket.IsConnected());
  socket.Close();
}

// A refused address gives way to the next at once, without the stagger.
TEST(HappyEyeballsTest, RefusedAddressGivesWayAtOnce) {
  const ClosedPort closed;
  ScriptedServer open([](ScriptedConn& conn, int) { conn.Send("open"); });
  ScriptedNetwork network({V4(1, closed.port()), V4(1, open.port())}, 0);
  COrvoSocket socket;
  const std::int64_t start = network.now();
  ASSERT_TRUE(socket.Connect("dual.test", 80));
  EXPECT_LT(network.now() - start, COrvoSocket::kStaggerMs);
  EXPECT_EQ(socket.GetPeerAddress().port, open.port());
}

TEST(HappyEyeballsTest, EveryAddressRefusedGivesTheConnectCode) {
  const ClosedPort a, b;
  ScriptedNetwork network({V4(1, a.port()), V4(1, b.port())}, 0);
  COrvoSocket socket;
  EXPECT_FALSE(socket.Connect("dual.test", 80));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kConnect);
  EXPECT_EQ(socket.GetSystemCause().error, platform::NetError::kRefused);
}

}  // namespace
