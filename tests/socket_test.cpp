// COrvoSocket against loopback listeners of the test's own: every code of the
// socket layer where a caller can meet it, and the state it leaves behind.
#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "net/line_parser.h"
#include "net/socket.h"
#include "platform/platform.h"
#include "support/clock.h"
#include "support/loopback.h"

namespace {

using testsupport::ClosedPort;
using testsupport::ScriptedConn;
using testsupport::ScriptedServer;

// Opens the handle and the creation flag to checks on the descriptor itself.
class InspectableSocket : public COrvoSocket {
 public:
  using COrvoSocket::created;
  using COrvoSocket::socketHandle;
};

// Receives until want bytes arrived or the connection ended.
std::string ReceiveBytes(COrvoSocket& socket, std::size_t want) {
  // Stream sockets may split one send into smaller pieces, so bytes are gathered over as many
  // receives as it takes.
  std::string got;
  char buffer[4096];
  while (got.size() < want) {
    std::int32_t n = socket.Receive(buffer, sizeof buffer);
    // A return of 0 (peer closed) or -1 (failure) ends the loop early, so the result can be
    // shorter than want and then fails the caller's string comparison.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The send (or receive) time-out on the descriptor, in seconds.
long TimeoutSeconds(platform::SocketHandle fd, int option) {
#if defined(_WIN32)
  DWORD ms = 0;  // Windows keeps these in milliseconds
  int length = sizeof ms;
  // A failed query returns -1, which no expected time-out equals, so the calling check fails
  // instead of reading garbage.
  if (::getsockopt(fd, SOL_SOCKET, option, reinterpret_cast<char*>(&ms), &length) != 0) return -1;
  // Integer division keeps whole seconds only: 30000 ms gives 30, and 6500 would give 6.
  return static_cast<long>(ms / 1000);
#else
  timeval tv{};
  socklen_t length = sizeof tv;
  // Only tv_sec is read, so any microseconds are dropped and comparisons are in whole seconds.
  if (::getsockopt(fd, SOL_SOCKET, option, &tv, &length) != 0) return -1;
  return tv.tv_sec;
#endif
}

// A started program gets none of our sockets: close-on-exec on POSIX, not
// inheritable on Windows.
bool KeptFromChildren(platform::SocketHandle fd) {
#if defined(_WIN32)
  DWORD flags = 0;
  // A failed GetHandleInformation makes the whole result false, so an unreadable handle counts as
  // not kept from children.
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(fd), &flags) &&
         (flags & HANDLE_FLAG_INHERIT) == 0;
#else
  // FD_CLOEXEC is a descriptor flag read with F_GETFD, unlike O_NONBLOCK below, which is a file
  // status flag read with F_GETFL.
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
#endif
}

// Windows cannot report a socket's blocking mode; there the other tests show
// it (a non-blocking receive would fail before the scripted peer answers).
bool Blocking(platform::SocketHandle fd) {
#if defined(_WIN32)
  (void)fd;
  // Always true here, so the EXPECT_TRUE(Blocking(...)) checks only test something on POSIX.
  return true;
#else
  // A cleared O_NONBLOCK bit means the descriptor blocks.
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
#endif
}

TEST(SocketTest, ExchangesBytesAndKeepsTheLastFailureCode) {
  // Only an exact "ping\n" gets a reply; any other five bytes leave the peer silent until the
  // client closes.
  ScriptedServer server([](ScriptedConn& conn, int) {
    if (conn.ReadExact(5) == "ping\n") conn.Send("pong\n");
    conn.WaitForClose();
  });
  COrvoSocket socket;
  // A fresh object starts with code 0.
  EXPECT_EQ(socket.GetErrorCode(), 0);
  // A failure first: no success afterwards clears its code.
  EXPECT_FALSE(socket.SendAll("x", 1));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kSendNotConnected);

  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  EXPECT_TRUE(socket.IsConnected());
  EXPECT_TRUE(socket.SendAll("ping\n", 5));
  EXPECT_EQ(ReceiveBytes(socket, 5), "pong\n");
  // Because codes persist, GetErrorCode reports the last failure, not the last call's outcome; to
  // learn whether one call failed, a caller clears the code first with SetErrorCode(0), as the
  // argument tests below do.
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kSendNotConnected);
}

TEST(SocketTest, UsesTheLow16BitsOfThePortAndResolvesNames) {
  ScriptedServer server([](ScriptedConn& conn, int) { conn.Send("hi"); }, 1);
  COrvoSocket socket;
  // Only the low 16 bits count: a server on port 40000 is reached with 105536 (0x10000 + 40000).
  // "localhost" also makes Connect resolve a name.
  ASSERT_TRUE(socket.Connect("localhost", 0x10000 + server.port()));
  EXPECT_EQ(ReceiveBytes(socket, 2), "hi");
}

TEST(SocketTest, RefusedConnectLeavesTheSocketOpenButUnconnected) {
  const ClosedPort closed;
  InspectableSocket socket;
  // Nothing listens on that port, so the connect is refused, yet the object keeps its created
  // handle. Later tests use this to get a socket without a live connection.
  EXPECT_FALSE(socket.Connect("127.0.0.1", closed.port()));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kConnect);
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_TRUE(socket.created);
}

TEST(SocketTest, UnresolvableNameGivesCode2ThenSendAllGives7) {
  InspectableSocket socket;
  // Names under .invalid never resolve, so Connect fails at resolution.
  EXPECT_FALSE(socket.Connect("nonexistent.invalid", 80));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kResolve);
  // The socket is made for the family of an address, so none exists yet.
  EXPECT_FALSE(socket.created);
  // Each later call overwrites kResolve with its own code: not-connected for SendAll, no-socket
  // for SetIoTimeout.
  EXPECT_FALSE(socket.SendAll("GET", 3));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kSendNotConnected);
  EXPECT_FALSE(socket.SetIoTimeout(10));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kIoTimeoutNoSocket);
}

TEST(SocketTest, PeerCloseGives0With14ThenMinus1With11) {
  // The peer closes right after accepting, without sending.
  ScriptedServer server([](ScriptedConn& conn, int) { conn.Close(); });
  COrvoSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  char buffer[16];
  // An orderly close shows up as 0, sets kReceiveClosed and marks the socket unconnected.
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kReceiveClosed);
  EXPECT_FALSE(socket.IsConnected());
  // The second receive meets the unconnected state rather than the peer, hence -1 with a different
  // code.
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer), -1);
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kReceiveNotConnected);
}

// The one read loop: a parser takes its own bytes and what follows stays
// buffered for the next; a peer that closes and a receive that fails both
// end the parser's input, and the socket layer's code says which.
TEST(SocketTest, ReadIntoFeedsAParserUntilDoneOrTheInputEnds) {
  platform::SocketHandle ours, theirs;
  // A local pair gives a connected stream with no listener. AdoptConnectedSocket hands ours to the
  // object as if Connect had made it, and theirs acts as the peer.
  ASSERT_TRUE(platform::CreateLocalSocketPair(&ours, &theirs));
  COrvoSocket socket;
  socket.AdoptConnectedSocket(ours);
  const std::string sent = "first\r\nsecond\nthird";
  // All bytes are queued and theirs is closed before any read, so end-of-stream follows "third".
  ASSERT_EQ(platform::Send(theirs, sent.data(), sent.size()), static_cast<std::int64_t>(sent.size()));
  platform::CloseSocket(theirs);
  bool received = false;
  // Each pass uses a new parser of limit 16, which must start from bytes left buffered by the
  // previous ReadInto. The expected "first" shows the trailing \r of the CRLF is not part of the
  // line.
  for (const char* expected : {"first", "second"}) {
    LineParser line(16);
    EXPECT_EQ(socket.ReadInto(line, &received), COrvoSocket::ReadEnd::kParsed);
    EXPECT_EQ(line.line(), expected);
    EXPECT_TRUE(received);
  }
  LineParser cut(16);
  // "third" has no line end, so the peer's close ends the input: ReadInto says kClosed and the
  // parser kCutShort.
  EXPECT_EQ(socket.ReadInto(cut), COrvoSocket::ReadEnd::kClosed);
  EXPECT_EQ(cut.failure(), LineParser::Failure::kCutShort);
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kReceiveClosed);
  EXPECT_FALSE(socket.IsConnected());

  // The same object takes a new pair after the close; nothing is ever sent on this theirs.
  ASSERT_TRUE(platform::CreateLocalSocketPair(&ours, &theirs));
  socket.AdoptConnectedSocket(ours);
  {
    std::int64_t now = 0;
    // Every read of the scripted clock moves it forward by 31000, so the first look after
    // BeginStep already finds the step over.
    testsupport::ScriptedClock clock([&] { return now += 31000; });  // past the step at once
    LineParser late(16);
    received = false;
    socket.BeginStep();
    // The read runs inside the BeginStep/EndStep pair and ends as kFailed without data.
    EXPECT_EQ(socket.ReadInto(late, &received), COrvoSocket::ReadEnd::kFailed);
    socket.EndStep();
    EXPECT_EQ(late.failure(), LineParser::Failure::kCutShort);
    // received stays false: no byte reached the parser.
    EXPECT_FALSE(received);
  }
  // Checked after the clock's scope has closed: kReceiveFailed remains because nothing since has
  // cleared it.
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kReceiveFailed);
  // The object holds only ours, so the test closes its own peer end.
  platform::CloseSocket(theirs);
}

TEST(SocketTest, BadReceiveArgumentsGive12AndKeepTheConnection) {
  ScriptedServer server([](ScriptedConn& conn, int) {
    conn.Send("ok");
    conn.WaitForClose();
  });
  COrvoSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  char buffer[8];
  struct Row {
    const char* name;
    char* buffer;
    std::int32_t size;
  } rows[] = {{"size 0", buffer, 0}, {"size -1", buffer, -1}, {"no buffer", nullptr, 8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The code is cleared first, so each row must set kReceiveArguments itself rather than inherit
    // it from the row before.
    socket.SetErrorCode(0);
    EXPECT_EQ(socket.Receive(row.buffer, row.size), -1);
    EXPECT_EQ(socket.GetErrorCode(), socket_error::kReceiveArguments);
    EXPECT_TRUE(socket.IsConnected());
  }
  // "ok" is still there afterwards: the rejected calls consumed nothing and left the connection
  // usable.
  EXPECT_EQ(ReceiveBytes(socket, 2), "ok");
}

TEST(SocketTest, SendLengthZeroOrNegativeGives10AndKeepsTheConnection) {
  std::string received;
  // The peer collects everything until the client closes, so received holds exactly what crossed
  // the connection.
  ScriptedServer server([&](ScriptedConn& conn, int) { received = conn.ReadToClose(); });
  COrvoSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  for (std::int32_t length : {0, -1}) {
    SCOPED_TRACE(length);
    socket.SetErrorCode(0);
    EXPECT_FALSE(socket.SendAll("abc", length));
    EXPECT_EQ(socket.GetErrorCode(), socket_error::kSendLength);
    EXPECT_TRUE(socket.IsConnected());
  }
  // Only this valid send's three bytes should arrive; the rejected lengths sent nothing.
  EXPECT_TRUE(socket.SendAll("abc", 3));
  socket.Close();
  // ReadToClose returns only after Close above, and Join waits for the peer thread before received
  // is read.
  server.Join();
  EXPECT_EQ(received, "abc");
}

TEST(SocketTest, SendAfterThePeerIsGoneGives9AndCloses) {
  ScriptedServer server([](ScriptedConn& conn, int) { conn.Close(); });
  COrvoSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  // Joining ensures the peer has closed its end before the first send.
  server.Join();
  // The first sends may still land in the kernel's buffer; the peer's reset
  // then fails the next one (without SIGPIPE, or this test would die).
  const std::string block(4096, 'x');
  bool sent = true;
  // At most 1000 blocks of 4096 bytes are sent; the loop stops at the first failed SendAll.
  for (int i = 0; i < 1000 && sent; ++i) sent = socket.SendAll(block.data(), 4096);
  ASSERT_FALSE(sent);
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kSendFailed);
  // A failed send marks the socket unconnected, so the next SendAll is rejected before reaching
  // the network.
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_FALSE(socket.SendAll("x", 1));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kSendNotConnected);
}

TEST(SocketTest, ConnectTimeoutSetterStoresOnlyValidValues) {
  struct Row {
    std::uint32_t given;
    std::uint32_t stored;
  } rows[] = {{0, 30}, {4, 30}, {5, 5}, {60, 60}, {300, 300}, {301, 30}, {0xFFFFFFFFu, 30}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    COrvoSocket socket;
    socket.SetConnectTimeout(row.given);
    EXPECT_EQ(socket.GetConnectTimeout(), row.stored);
    // Out-of-range values are dropped silently, with no error code, unlike SetIoTimeout.
    EXPECT_EQ(socket.GetErrorCode(), 0);
  }
}

TEST(SocketTest, IoTimeoutSetterNeedsASocketAndAcceptsSixTo300) {
  struct Row {
    std::uint32_t given;
    bool stored;
  } rows[] = {{0, false}, {5, false}, {6, true}, {300, true}, {301, false}, {0xFFFFFFFFu, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    COrvoSocket fresh;
    // The socket check comes first, so even a valid 6 fails on a fresh object with
    // kIoTimeoutNoSocket.
    EXPECT_FALSE(fresh.SetIoTimeout(row.given));
    EXPECT_EQ(fresh.GetErrorCode(), socket_error::kIoTimeoutNoSocket);

    COrvoSocket withSocket;
    const ClosedPort closed;
    // The refused connect's result is ignored; it only serves to create the socket.
    withSocket.Connect("127.0.0.1", closed.port());  // refused: the socket stays open
    withSocket.SetErrorCode(0);
    EXPECT_EQ(withSocket.SetIoTimeout(row.given), row.stored);
    EXPECT_EQ(withSocket.GetIoTimeout(), row.stored ? row.given : 30u);
    // kIoTimeoutRange appears only when a socket exists but the value is out of range. Rejected
    // values keep 30, as the line before checks.
    EXPECT_EQ(withSocket.GetErrorCode(), row.stored ? 0 : socket_error::kIoTimeoutRange);

    // After Close the socket is gone, so even a value just accepted fails with kIoTimeoutNoSocket.
    withSocket.Close();
    EXPECT_FALSE(withSocket.SetIoTimeout(row.given));
    EXPECT_EQ(withSocket.GetErrorCode(), socket_error::kIoTimeoutNoSocket);
  }
}

TEST(SocketTest, IoTimeoutReachesTheSocketAtTheNextConnect) {
  ScriptedServer server([](ScriptedConn& conn, int) { conn.WaitForClose(); }, 2);
  InspectableSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  // A new connection gets 30 seconds in both directions.
  EXPECT_EQ(TimeoutSeconds(socket.socketHandle, SO_RCVTIMEO), 30);
  EXPECT_EQ(TimeoutSeconds(socket.socketHandle, SO_SNDTIMEO), 30);

  ASSERT_TRUE(socket.SetIoTimeout(7));
  EXPECT_EQ(TimeoutSeconds(socket.socketHandle, SO_RCVTIMEO), 30);  // the open one keeps its own

  // The second Connect makes a new socket and applies the stored 7 to both receive and send.
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  EXPECT_EQ(TimeoutSeconds(socket.socketHandle, SO_RCVTIMEO), 7);
  EXPECT_EQ(TimeoutSeconds(socket.socketHandle, SO_SNDTIMEO), 7);
}

TEST(SocketTest, ConnectedSocketIsBlockingAndCloseOnExec) {
  ScriptedServer server([](ScriptedConn& conn, int) { conn.WaitForClose(); });
  InspectableSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  EXPECT_TRUE(KeptFromChildren(socket.socketHandle));
  EXPECT_TRUE(Blocking(socket.socketHandle));
}

// Close on a never-connected object does nothing, even twice, and sets no error code.
TEST(SocketTest, CloseOnAFreshObjectDoesNothing) {
  InspectableSocket socket;
  socket.Close();
  socket.Close();
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_FALSE(socket.created);
  EXPECT_EQ(socket.GetErrorCode(), 0);
}

TEST(SocketTest, ConnectClosesTheEarlierConnection) {
  bool firstClosed = false;
  ScriptedServer server(
      [&](ScriptedConn& conn, int index) {
        // Index 0 is the first accepted connection; only its close is recorded.
        if (index == 0) firstClosed = conn.WaitForClose();
        else conn.WaitForClose();
      },
      2);
  COrvoSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  // The second Connect closes the first connection, which lets the peer's first WaitForClose
  // return true.
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  socket.Close();
  // Closing the second connection and joining makes both handlers finish before firstClosed is
  // read.
  server.Join();
  EXPECT_TRUE(firstClosed);
}

TEST(SocketTest, FailedSecondConnectLeavesNoConnection) {
  bool closed = false;
  ScriptedServer server([&](ScriptedConn& conn, int) { closed = conn.WaitForClose(); });
  COrvoSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  const ClosedPort nothing;
  // Even a failing Connect closes the earlier live connection: the peer sees it close and the
  // object reports unconnected.
  EXPECT_FALSE(socket.Connect("127.0.0.1", nothing.port()));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kConnect);
  EXPECT_FALSE(socket.IsConnected());
  server.Join();
  EXPECT_TRUE(closed);
}

// The seam of the fuzz targets: one end of a local pair, taken over as if
// Connect had made it, with the other end as the peer.
TEST(SocketTest, AdoptedLocalPairEndWorksLikeAConnectedSocket) {
  platform::SocketHandle first = platform::kInvalidSocket;
  platform::SocketHandle firstPeer = platform::kInvalidSocket;
  ASSERT_TRUE(platform::CreateLocalSocketPair(&first, &firstPeer));
  // Both ends must already be close-on-exec and blocking, like sockets from Connect.
  for (platform::SocketHandle fd : {first, firstPeer}) {
    EXPECT_TRUE(KeptFromChildren(fd));
    EXPECT_TRUE(Blocking(fd));
  }
  InspectableSocket socket;
  socket.AdoptConnectedSocket(first);
  EXPECT_TRUE(socket.IsConnected());
  EXPECT_EQ(socket.socketHandle, first);
  // Adopting applies the default 30-second time-out to the handle.
  EXPECT_EQ(TimeoutSeconds(first, SO_RCVTIMEO), 30);

  ASSERT_TRUE(socket.SendAll("ping", 4));
  char buffer[8];
  ASSERT_EQ(platform::Receive(firstPeer, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ASSERT_EQ(platform::Send(firstPeer, "pong", 4), 4);
  EXPECT_EQ(ReceiveBytes(socket, 4), "pong");

  // Adopting another end closes the first connection, as Connect would.
  platform::SocketHandle second = platform::kInvalidSocket;
  platform::SocketHandle secondPeer = platform::kInvalidSocket;
  ASSERT_TRUE(platform::CreateLocalSocketPair(&second, &secondPeer));
  socket.AdoptConnectedSocket(second);
  // 0 on firstPeer shows the first end was closed when second was adopted.
  EXPECT_EQ(platform::Receive(firstPeer, buffer, sizeof buffer), 0);
  platform::CloseSocket(secondPeer);
  // Closing secondPeer then reads as an orderly close, just as on a connected socket.
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kReceiveClosed);
  EXPECT_FALSE(socket.IsConnected());
  platform::CloseSocket(firstPeer);
}

TEST(SocketTest, EachObjectHoldsOneSocketLibraryReference) {
  // Counts are compared with the value before, since other objects may already hold references.
  const int before = platform::SocketLibraryUsers();
  {
    COrvoSocket a;
    COrvoSocket b;
    EXPECT_EQ(platform::SocketLibraryUsers(), before + 2);
  }
  // Destroying both objects releases their references.
  EXPECT_EQ(platform::SocketLibraryUsers(), before);
}

}  // namespace
