// COrvoProxySocket through real SOCKS proxies on loopback: microsocks
// (SOCKS5, with and without user name/password), dante (SOCKS4, SOCKS5, the
// automatic mode; with a password through PAM), and OpenSSH's dynamic
// forwarding (the one SOCKS4a proxy). Through each, 100 KiB go to a server of
// the test's own and come back whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/proxy_socket.h"
#include "support/loopback.h"
#include "support/socks_peers.h"

namespace {

using testsupport::ScriptedConn;
using testsupport::ScriptedServer;
using testsupport::SocksPeer;

constexpr std::size_t kPayload = 100 * 1024;

struct Peer {
  std::unique_ptr<SocksPeer> peer;
  std::string error;
};

class SocksPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dante_.peer = testsupport::StartDante(&dante_.error);
    danteAuth_.peer = testsupport::StartDanteWithPassword("alice", "wonderland", &danteAuth_.error);
    microsocks_.peer = testsupport::StartMicrosocks("", "", &microsocks_.error);
    microsocksAuth_.peer =
        testsupport::StartMicrosocks("alice", "wonderland", &microsocksAuth_.error);
    ssh_.peer = testsupport::StartSshSocks(&ssh_.error);
  }

  static void TearDownTestSuite() {
    for (Peer* p : {&dante_, &danteAuth_, &microsocks_, &microsocksAuth_, &ssh_}) p->peer.reset();
  }

  static Peer dante_, danteAuth_, microsocks_, microsocksAuth_, ssh_;
};

Peer SocksPeerTest::dante_;
Peer SocksPeerTest::danteAuth_;
Peer SocksPeerTest::microsocks_;
Peer SocksPeerTest::microsocksAuth_;
Peer SocksPeerTest::ssh_;

// A server that reads the whole payload, then echoes it.
class EchoServer {
 public:
  EchoServer()
      : server_([](ScriptedConn& conn, int) {
          conn.Send(conn.ReadExact(kPayload));
          conn.WaitForClose();
        }) {}
  std::uint16_t port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }

 private:
  ScriptedServer server_;
};

std::string ReceiveBytes(COrvoSocket& socket, std::size_t want) {
  std::string got;
  std::string buffer(16384, '\0');
  while (got.size() < want) {
    std::int32_t n = socket.Receive(&buffer[0], static_cast<std::int32_t>(buffer.size()));
    if (n <= 0) break;
    got.append(buffer, 0, static_cast<std::size_t>(n));
  }
  return got;
}

struct Route {
  const char* name;
  const Peer* proxy;
  std::int32_t mode;
  const char* user;
  const char* password;
  const char* target;  // a name only SOCKS4a and SOCKS5 leave to the proxy
};

TEST_F(SocksPeerTest, PayloadGoesThroughEachProxyAndComesBackWhole) {
  const Route routes[] = {
      {"microsocks SOCKS5", &microsocks_, kSocks5, "", "", "localhost"},
      {"microsocks SOCKS5 with password", &microsocksAuth_, kSocks5, "alice", "wonderland",
       "127.0.0.1"},
      {"dante SOCKS5", &dante_, kSocks5, "", "", "127.0.0.1"},
      {"dante SOCKS4", &dante_, kSocks4, "bob", "", "localhost"},
      {"dante automatic", &dante_, kSocksAuto, "", "", "127.0.0.1"},
      {"dante SOCKS5 with password", &danteAuth_, kSocks5, "alice", "wonderland", "127.0.0.1"},
      {"ssh SOCKS4a", &ssh_, kSocks4a, "", "", "localhost"},
      {"ssh SOCKS5", &ssh_, kSocks5, "", "", "localhost"},
  };
  const std::string payload = testsupport::PatternBytes(kPayload, 7);
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    ASSERT_TRUE(route.proxy->peer) << route.proxy->error;
    EchoServer server;
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", route.proxy->peer->port(), route.user, route.password,
                    route.mode);
    ASSERT_TRUE(socket.Connect(route.target, server.port()))
        << "code " << socket.GetErrorCode() << "\n" << route.proxy->peer->Log();
    ASSERT_TRUE(socket.SendAll(payload.data(), static_cast<std::int32_t>(payload.size())));
    EXPECT_TRUE(ReceiveBytes(socket, kPayload) == payload);
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST_F(SocksPeerTest, WrongPasswordGives3072) {
  for (const Peer* proxy : {&microsocksAuth_, &danteAuth_}) {
    ASSERT_TRUE(proxy->peer) << proxy->error;
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", proxy->peer->port(), "alice", "looking-glass", kSocks5);
    // Refused before any target is tried; were one tried, nothing would answer there.
    const testsupport::ClosedPort closed;
    EXPECT_FALSE(socket.Connect("127.0.0.1", closed.port()));
    EXPECT_EQ(socket.GetErrorCode(), socks_error::kAuthRejected);
  }
}

TEST_F(SocksPeerTest, DanteRefusesSocks4aWithTheRejectionCode) {
  // dante takes 0.0.0.1 for an address and answers 5B.
  ASSERT_TRUE(dante_.peer) << dante_.error;
  COrvoProxySocket socket;
  socket.SetProxy("127.0.0.1", dante_.peer->port(), "", "", kSocks4a);
  const testsupport::ClosedPort closed;
  EXPECT_FALSE(socket.Connect("localhost", closed.port()));
  EXPECT_EQ(socket.GetErrorCode(), socks_error::kSocks4Rejected);
}

TEST_F(SocksPeerTest, RefusedTargetGivesTheProxysReplyCode) {
  // Nothing listens on the target port: the proxy reports "connection refused".
  ASSERT_TRUE(microsocks_.peer) << microsocks_.error;
  COrvoProxySocket socket;
  socket.SetProxy("127.0.0.1", microsocks_.peer->port(), "", "", kSocks5);
  const testsupport::ClosedPort closed;
  EXPECT_FALSE(socket.Connect("127.0.0.1", closed.port()));
  EXPECT_EQ(socket.GetErrorCode(), 4096 + 256 * 5);
}

}  // namespace
