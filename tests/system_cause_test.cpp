// What the operating system said when a socket step failed, kept beside the
// last-error code: refused connects on a loopback port nobody listens on,
// names the played resolver does not know, and step time-outs on the test
// clock; then the same through the transfer API, in words.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/proxy_socket.h"
#include "net/socket.h"
#include "net/transfer.h"
#include "support/clock.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/resolver.h"

namespace {

using platform::NetError;
using testsupport::ClosedPort;

struct OptionsDeleter {
  void operator()(TransferOptions* o) const { FreeTransferOptions(o); }
};

TEST(SystemCauseTest, AConnectKeepsWhyItFailed) {
  const ClosedPort closed;
  testsupport::LocalhostOfBothFamilies resolver;
  const struct {
    const char* host;
    std::int32_t code;
    NetError error;
    const char* name;  // the name kept for a lookup that failed
  } rows[] = {
      {"127.0.0.1", socket_error::kConnect, NetError::kRefused, ""},
      {"nosuch.invalid", socket_error::kResolve, NetError::kNameNotFound, "nosuch.invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    COrvoSocket socket;
    EXPECT_FALSE(socket.Connect(row.host, closed.port()));
    EXPECT_EQ(socket.GetErrorCode(), row.code);
    EXPECT_EQ(socket.GetSystemCause().socketCode, row.code);
    EXPECT_EQ(socket.GetSystemCause().error, row.error);
    EXPECT_EQ(socket.GetSystemCause().host, row.name);
  }
}

// SOCKS4 resolves the target here: a name that does not resolve keeps its
// cause as a direct connect's does.
TEST(SystemCauseTest, ASocks4TargetThatDoesNotResolveKeepsItsName) {
  testsupport::ScriptedServer proxy([](testsupport::ScriptedConn& conn, int) {
    conn.WaitForClose();
  });
  testsupport::LocalhostOfBothFamilies resolver;
  COrvoProxySocket socket;
  ASSERT_TRUE(socket.SetProxy("127.0.0.1", proxy.port(), "", "", kSocks4));
  EXPECT_FALSE(socket.Connect("nosuch.invalid", 80));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kResolve);
  EXPECT_EQ(socket.GetSystemCause().error, NetError::kNameNotFound);
  EXPECT_EQ(socket.GetSystemCause().host, "nosuch.invalid");
  socket.Close();
}

// A receive that runs out of its step's time fails as timed out; a peer that
// closes is no system error, and replaces the cause of the failure before.
TEST(SystemCauseTest, AReceiveKeepsATimeOutButAClosedPeerIsNoSystemError) {
  platform::SocketHandle ours, theirs;
  ASSERT_TRUE(platform::CreateLocalSocketPair(&ours, &theirs));
  COrvoSocket socket;
  socket.AdoptConnectedSocket(ours);
  char buffer[16];
  {
    std::int64_t now = 0;
    testsupport::ScriptedClock clock([&] { return now += 31000; });  // each reading leaps past the step
    socket.BeginStep();
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer), -1);
    socket.EndStep();
  }
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kReceiveFailed);
  EXPECT_EQ(socket.GetSystemCause().socketCode, socket_error::kReceiveFailed);
  EXPECT_EQ(socket.GetSystemCause().error, NetError::kTimedOut);
  platform::CloseSocket(theirs);

  ASSERT_TRUE(platform::CreateLocalSocketPair(&ours, &theirs));
  socket.AdoptConnectedSocket(ours);
  platform::CloseSocket(theirs);
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kReceiveClosed);
  EXPECT_EQ(socket.GetSystemCause().socketCode, socket_error::kReceiveClosed);
  EXPECT_EQ(socket.GetSystemCause().error, NetError::kNone);
}

// The platform's own reading: a wait that runs out is a time-out, and the
// next call that succeeds clears it.
TEST(SystemCauseTest, ThePlatformTellsATimeOutAndClearsItOnSuccess) {
  platform::SocketHandle a, b;
  ASSERT_TRUE(platform::CreateLocalSocketPair(&a, &b));
  EXPECT_EQ(platform::WaitReadable(a, 0), 0);
  EXPECT_EQ(platform::LastNetError(), NetError::kTimedOut);
  EXPECT_EQ(platform::Send(b, "x", 1), 1);
  EXPECT_EQ(platform::LastNetError(), NetError::kNone);
  platform::CloseSocket(a);
  platform::CloseSocket(b);
  EXPECT_STREQ(platform::NetErrorText(NetError::kRefused), "connection refused");
}

// The transfer API gives the cause in words, for the open that failed and
// for its handle's code, over every protocol and through a SOCKS proxy.
TEST(SystemCauseTest, TheTransferApiGivesTheCauseInWords) {
  testsupport::PlatformRecorder recorder;  // the retries' pauses are not slept
  const ClosedPort closed;
  testsupport::LocalhostOfBothFamilies resolver;
  const std::string port = std::to_string(closed.port());
  const struct {
    std::string url;
    bool viaSocks;
    std::int32_t error, cause;
    const char* words;
  } rows[] = {
      {"http://127.0.0.1:" + port + "/f", false, protocol_error::kServerConnect,
       socket_error::kConnect, "connection refused"},
      {"ftp://127.0.0.1:" + port + "/f", false, protocol_error::kServerConnect,
       socket_error::kConnect, "connection refused"},
      {"http://nosuch.invalid/f", false, protocol_error::kServerConnect, socket_error::kResolve,
       "name not found: nosuch.invalid"},
      {"http://example.test/f", true, protocol_error::kServerConnect,
       socks_error::kProxyConnectOffset + socket_error::kConnect, "connection refused"},
      {"gopher://127.0.0.1/f", false, transfer_error::kUnsupportedUrl, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    std::unique_ptr<TransferOptions, OptionsDeleter> options(CreateTransferOptions());
    SetTransferRetries(options.get(), 1);
    if (row.viaSocks) {
      ASSERT_TRUE(SetTransferProxy(options.get(), kProxySocks5, "127.0.0.1", "", "",
                                   closed.port()));
    }
    EXPECT_EQ(OpenTransfer(options.get(), row.url.c_str()), nullptr);
    EXPECT_EQ(GetOpenTransferError(), row.error);
    EXPECT_EQ(GetOpenTransferCause(), row.cause);
    EXPECT_EQ(GetOpenTransferSystemCause(), row.words);
  }
  EXPECT_EQ(GetTransferSystemCause(nullptr), "");
}

}  // namespace
