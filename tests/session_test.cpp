// The session's bounds, on the test's clock: as many idle connections per
// key as the width (the newest handed out first), kMaxIdle in all (the one
// idle longest goes), kIdleMs idle at most, never one whose peer closed it;
// never more than the width open to a key at once, a connection put back
// going straight to the transfer waiting for it; as many as the server took
// once it refused one; and every wait ended by the others' coming back or
// closing, by their standing still for kStallMs, or by the end of the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/session.h"
#include "net/socket.h"
#include "platform/platform.h"

namespace {

// A clock that moves only by the waits, and during each wait one step of
// what the other transfers do (with the session's lock let go, as a real
// wait does). A wait with nothing to do runs out: the whole time passes.
class PlayedWaits : public platform::Seams {
 public:
  std::int64_t Now() override { return now; }
  void WaitSignal(std::condition_variable&, std::unique_lock<std::mutex>& lock,
                  std::uint32_t milliseconds) override {
    ++waits;
    if (steps.empty()) {
      now += milliseconds;
      return;
    }
    const std::function<void()> step = std::move(steps.front());
    steps.pop_front();
    now += 1;
    lock.unlock();
    step();
    lock.lock();
  }

  std::int64_t now = 1000;
  int waits = 0;
  std::deque<std::function<void()>> steps;

 private:
  platform::ScopedSeams scope_{*this};
};

class SessionTest : public ::testing::Test {
 protected:
  ~SessionTest() override {
    held.clear();
    session.Close();
    for (platform::SocketHandle peer : peers) platform::CloseSocket(peer);
  }

  // A live connection over a local socket pair; the test keeps the peer's end.
  std::unique_ptr<LiveConnection> Connection() {
    platform::SocketHandle ours = platform::kInvalidSocket, peer = platform::kInvalidSocket;
    EXPECT_TRUE(platform::CreateLocalSocketPair(&ours, &peer));
    peers.push_back(peer);
    COrvoSocket socket;
    socket.AdoptConnectedSocket(ours);
    return socket.Release();
  }
  // Puts a new connection under key; returns the raw pointer to tell it again.
  LiveConnection* Put(const std::string& key, std::int64_t servedMs = 0) {
    std::unique_ptr<LiveConnection> live = Connection();
    LiveConnection* raw = live.get();
    session.Put(key, std::move(live), servedMs);
    return raw;
  }
  std::unique_ptr<LiveConnection> Take(const std::string& key) { return session.Claim(key).kept; }
  // count connections to key opened by another transfer (thread), each
  // holding its place; they stay in held.
  void OpenElsewhere(const std::string& key, int count) {
    std::thread([&] {
      for (int i = 0; i < count; ++i) {
        TransferSession::Grant grant = session.Claim(key);
        ASSERT_TRUE(grant.place);
        std::unique_ptr<LiveConnection> live = Connection();
        live->SetTie(std::move(grant.place));
        held.push_back(std::move(live));
      }
    }).join();
  }

  PlayedWaits played;
  TransferSession session{2};
  std::vector<std::unique_ptr<LiveConnection>> held;
  std::vector<platform::SocketHandle> peers;
};

TEST_F(SessionTest, AsManyIdlePerKeyAsTheWidthTheNewestFirst) {
  Put("a");
  LiveConnection* second = Put("a");
  LiveConnection* third = Put("a");
  EXPECT_EQ(session.IdleCount(), 2u);  // the first one, idle longest, went
  EXPECT_EQ(session.OpenCount("a"), 2u);
  std::unique_ptr<LiveConnection> taken = Take("a");
  EXPECT_EQ(taken.get(), third);
  std::unique_ptr<LiveConnection> next = Take("a");
  EXPECT_EQ(next.get(), second);
  EXPECT_EQ(Take("b"), nullptr);
  EXPECT_EQ(played.waits, 0);
}

TEST(SessionBoundsTest, BeyondSixteenInAllTheOneIdleLongestGoes) {
  PlayedWaits played;
  TransferSession session(1);
  std::vector<platform::SocketHandle> peers;
  const auto put = [&](const std::string& key) {
    platform::SocketHandle ours = platform::kInvalidSocket, peer = platform::kInvalidSocket;
    ASSERT_TRUE(platform::CreateLocalSocketPair(&ours, &peer));
    peers.push_back(peer);
    COrvoSocket socket;
    socket.AdoptConnectedSocket(ours);
    session.Put(key, socket.Release(), 0);
  };
  for (std::size_t i = 0; i < TransferSession::kMaxIdle; ++i) {
    put("key" + std::to_string(i));
    played.now += 10;
  }
  EXPECT_EQ(session.IdleCount(), TransferSession::kMaxIdle);
  put("one more");
  EXPECT_EQ(session.IdleCount(), TransferSession::kMaxIdle);
  EXPECT_EQ(session.OpenCount("key0"), 0u);
  EXPECT_NE(session.Claim("key1").kept, nullptr);
  EXPECT_NE(session.Claim("one more").kept, nullptr);
  session.Close();
  for (platform::SocketHandle peer : peers) platform::CloseSocket(peer);
}

TEST_F(SessionTest, ThirtySecondsIdleCloseTheConnection) {
  Put("early");
  played.now += TransferSession::kIdleMs - 1;
  Put("late");
  EXPECT_NE(Take("early"), nullptr);  // 1 ms short of its end
  Put("early");
  played.now += TransferSession::kIdleMs;
  EXPECT_EQ(Take("late"), nullptr);
  EXPECT_EQ(session.IdleCount(), 0u);
  EXPECT_EQ(session.OpenCount("late"), 0u);
}

TEST_F(SessionTest, AConnectionThePeerClosedOrWroteToIsNotHandedOut) {
  Put("closed");
  platform::CloseSocket(peers.back());
  peers.pop_back();
  EXPECT_EQ(Take("closed"), nullptr);

  Put("chatty");
  ASSERT_EQ(platform::Send(peers.back(), "x", 1), 1);
  EXPECT_EQ(Take("chatty"), nullptr);
  EXPECT_EQ(session.IdleCount(), 0u);
}

// Width 2, both open elsewhere: a third request waits, and the connection
// put back goes straight to it (never idle meanwhile); a connection that
// closes instead lets it open a new one. The count never passes the width.
TEST_F(SessionTest, AtTheWidthARequestWaitsForAConnectionToComeBackOrClose) {
  OpenElsewhere("a", 2);
  LiveConnection* first = held[0].get();
  played.steps.push_back([&] {
    session.Put("a", std::move(held[0]), 5);
    EXPECT_EQ(session.IdleCount(), 0u);
  });
  TransferSession::Grant grant = session.Claim("a");
  EXPECT_EQ(grant.kept.get(), first);
  EXPECT_EQ(played.waits, 1);
  EXPECT_EQ(session.OpenCount("a"), 2u);

  // A thread never waits for a connection that it holds itself.
  EXPECT_TRUE(session.Claim("a").place);
  EXPECT_EQ(played.waits, 1);

  grant.kept.reset();
  OpenElsewhere("a", 1);
  played.steps.push_back([&] { held[1].reset(); });
  grant = session.Claim("a");
  EXPECT_FALSE(grant.kept);
  EXPECT_TRUE(grant.place);
  EXPECT_EQ(played.waits, 2);
  EXPECT_EQ(session.OpenCount("a"), 2u);
}

// A wait lasts while the connections waited for move bytes, and ends
// kStallMs after the last byte: a holder that does nothing cannot hang it.
TEST_F(SessionTest, AWaitEndsOnceTheOthersStandStill) {
  OpenElsewhere("a", 2);
  const auto touch = [&] { held[1]->Tie()->Touch(); };
  played.steps = {touch, touch, touch};
  const std::int64_t start = played.now;
  TransferSession::Grant grant = session.Claim("a");
  EXPECT_TRUE(grant.place);  // past the width: the bound gave way
  EXPECT_EQ(played.waits, 4);
  EXPECT_EQ(played.now, start + 3 + TransferSession::kStallMs);

  // The end of the run ends every wait too.
  grant = TransferSession::Grant();
  played.steps = {[&] { session.Close(); }};
  grant = session.Claim("a");
  EXPECT_FALSE(grant.kept);
  EXPECT_FALSE(grant.place);
  EXPECT_EQ(played.waits, 5);
  session.Put("a", Connection(), 0);  // closed, not kept
  EXPECT_EQ(session.IdleCount(), 0u);
}

// A server that refused a new connection takes as many as it took: the
// request waits for one of those, also while another unanswered one goes,
// and later requests wait as well. With nothing to wait for, or only for
// its own thread's connections, the refusal stands.
TEST_F(SessionTest, AfterARefusalAKeyGetsAsManyAsTheServerAnswered) {
  TransferSession::Grant grant;
  EXPECT_FALSE(session.WaitForOthers("a", &grant));

  TransferSession wide(4);
  std::vector<std::unique_ptr<LiveConnection>> others;
  std::thread([&] {
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<LiveConnection> live = Connection();
      live->SetTie(std::move(wide.Claim("a").place));
      others.push_back(std::move(live));
    }
  }).join();
  others[0]->Tie()->Taken();  // greeted or answered; others[1] never was
  LiveConnection* answered = others[0].get();
  played.steps = {[&] { others[1].reset(); }, [&] { wide.Put("a", std::move(others[0]), 5); }};
  ASSERT_TRUE(wide.WaitForOthers("a", &grant));
  EXPECT_EQ(grant.kept.get(), answered);
  EXPECT_EQ(played.waits, 2);

  // One open of the one the server took: another thread's request waits
  // until it closes, though the width is 4.
  played.steps = {[&] { grant.kept.reset(); }};
  std::thread([&] { EXPECT_TRUE(wide.Claim("a").place); }).join();
  EXPECT_EQ(played.waits, 3);

  std::unique_ptr<LiveConnection> mine = Connection();
  mine->SetTie(std::move(wide.Claim("b").place));
  EXPECT_FALSE(wide.WaitForOthers("b", &grant));
  EXPECT_EQ(played.waits, 3);
  mine.reset();
  wide.Close();
}

// A new connection unanswered for longer than a kept one took to serve a
// whole request takes that one over, and counts as the server's answer.
TEST_F(SessionTest, AnUnansweredRequestTakesAConnectionThatServedFaster) {
  LiveConnection* fast = Put("a", 50);
  EXPECT_EQ(session.TakeServedWithin("a", 50), nullptr);
  EXPECT_EQ(session.TakeServedWithin("b", 500), nullptr);
  std::unique_ptr<LiveConnection> taken = session.TakeServedWithin("a", 51);
  EXPECT_EQ(taken.get(), fast);
  EXPECT_EQ(session.IdleCount(), 0u);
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
