// The connection pool's bounds: one idle connection per key, kMaxIdle in
// all (the one idle longest goes), kIdleMs idle at most on the test's clock,
// and a connection whose peer closed it is never handed out.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/connection_pool.h"
#include "net/socket.h"
#include "platform/platform.h"
#include "support/clock.h"

namespace {

// A live connection over a local socket pair; the test keeps the peer's end.
struct Pair {
  std::unique_ptr<LiveConnection> live;
  platform::SocketHandle peer = platform::kInvalidSocket;
};

Pair MakePair() {
  Pair pair;
  platform::SocketHandle ours = platform::kInvalidSocket;
  if (!platform::CreateLocalSocketPair(&ours, &pair.peer)) return pair;
  COrvoSocket socket;
  socket.AdoptConnectedSocket(ours);
  pair.live = socket.Release();
  return pair;
}

class ConnectionPoolTest : public ::testing::Test {
 protected:
  ~ConnectionPoolTest() override {
    pool.CloseAll();
    for (platform::SocketHandle peer : peers) platform::CloseSocket(peer);
  }
  // Puts a new connection under key; returns the raw pointer to tell it again.
  LiveConnection* Put(const std::string& key) {
    Pair pair = MakePair();
    EXPECT_TRUE(pair.live);
    peers.push_back(pair.peer);
    LiveConnection* raw = pair.live.get();
    pool.Put(key, std::move(pair.live));
    return raw;
  }

  std::int64_t now = 1000;
  testsupport::ScriptedClock clock{[this] { return now; }};
  ConnectionPool pool;
  std::vector<platform::SocketHandle> peers;
};

TEST_F(ConnectionPoolTest, OneIdlePerKeyAndTheNewestStays) {
  Put("a");
  LiveConnection* newer = Put("a");
  EXPECT_EQ(pool.IdleCount(), 1u);
  const std::unique_ptr<LiveConnection> taken = pool.Take("a");
  EXPECT_EQ(taken.get(), newer);
  EXPECT_EQ(pool.Take("a"), nullptr);
  EXPECT_EQ(pool.Take("b"), nullptr);
}

TEST_F(ConnectionPoolTest, BeyondEightTheOneIdleLongestGoes) {
  for (std::size_t i = 0; i < ConnectionPool::kMaxIdle; ++i) {
    Put("key" + std::to_string(i));
    now += 10;
  }
  EXPECT_EQ(pool.IdleCount(), ConnectionPool::kMaxIdle);
  Put("one more");
  EXPECT_EQ(pool.IdleCount(), ConnectionPool::kMaxIdle);
  EXPECT_EQ(pool.Take("key0"), nullptr);
  EXPECT_NE(pool.Take("key1"), nullptr);
  EXPECT_NE(pool.Take("one more"), nullptr);
}

TEST_F(ConnectionPoolTest, ThirtySecondsIdleCloseTheConnection) {
  Put("early");
  now += ConnectionPool::kIdleMs - 1;
  Put("late");
  EXPECT_NE(pool.Take("early"), nullptr);  // 1 ms short of its end
  Put("early");
  now += ConnectionPool::kIdleMs;
  EXPECT_EQ(pool.Take("late"), nullptr);
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST_F(ConnectionPoolTest, AConnectionThePeerClosedOrWroteToIsNotHandedOut) {
  Put("closed");
  platform::CloseSocket(peers.back());
  peers.pop_back();
  EXPECT_EQ(pool.Take("closed"), nullptr);

  Put("chatty");
  ASSERT_EQ(platform::Send(peers.back(), "x", 1), 1);
  EXPECT_EQ(pool.Take("chatty"), nullptr);
  EXPECT_EQ(pool.IdleCount(), 0u);
}

// Bytes nobody asked for stay with the socket: such a connection is not
// handed on at all.
TEST(ConnectionHandOverTest, UnreadBytesKeepTheConnectionFromBeingReleased) {
  platform::SocketHandle ours = platform::kInvalidSocket, peer = platform::kInvalidSocket;
  ASSERT_TRUE(platform::CreateLocalSocketPair(&ours, &peer));
  COrvoSocket socket;
  socket.AdoptConnectedSocket(ours);
  ASSERT_EQ(platform::Send(peer, "ab", 2), 2);
  char one = 0;
  ASSERT_EQ(socket.Receive(&one, 1), 1);  // the other byte stays buffered
  EXPECT_EQ(socket.Release(), nullptr);
  EXPECT_TRUE(socket.IsConnected());

  // Handed on whole, it still carries bytes both ways.
  ASSERT_EQ(socket.Receive(&one, 1), 1);
  std::unique_ptr<LiveConnection> live = socket.Release();
  ASSERT_NE(live, nullptr);
  EXPECT_FALSE(socket.IsConnected());
  COrvoSocket other;
  other.Resume(std::move(live));
  ASSERT_TRUE(other.SendAll("c", 1));
  char got = 0;
  ASSERT_EQ(platform::Receive(peer, &got, 1), 1);
  EXPECT_EQ(got, 'c');
  platform::CloseSocket(peer);
}

}  // namespace
