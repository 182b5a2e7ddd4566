// The receive time-out, waited out for real on a socket: the smallest io
// time-out the class allows is 6 seconds, so this is the one slow test.
#include <gtest/gtest.h>

#include "net/socket.h"
#include "support/loopback.h"

namespace {

TEST(SocketSlowTest, SilentPeerOutlastingTheReceiveTimeoutGives13AndCloses) {
  testsupport::SilentListener silent;
  COrvoSocket socket;
  // The io time-out needs a socket and reaches it at the next Connect.
  ASSERT_TRUE(socket.Connect("127.0.0.1", silent.port()));
  ASSERT_TRUE(socket.SetIoTimeout(6));
  ASSERT_TRUE(socket.Connect("127.0.0.1", silent.port()));

  char buffer[64];
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer), -1);
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kReceiveFailed);
  EXPECT_FALSE(socket.IsConnected());
}

}  // namespace
