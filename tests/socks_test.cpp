// SOCKS handshakes of COrvoProxySocket against a scripted proxy: the bytes on
// the wire, every code a proxy can provoke, replies in pieces or followed at
// once by the tunnelled server's bytes, and texts too long for their message.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/proxy_socket.h"
#include "support/loopback.h"
#include "support/test_stream.h"

namespace {

using testsupport::ClosedPort;
using testsupport::ScriptedConn;
using testsupport::ScriptedServer;

// Builds a byte string from integer values; each is narrowed to char, so values above 127 such as
// 0xFF land in the string as that byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Renders bytes as space-separated two-digit uppercase hex, so a failed comparison prints readable
// wire bytes; the bytes 5 and 0xBB give "05 BB".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    // High nibble first: for 0x7F, c >> 4 is 7 and c & 15 is 15, giving '7' then 'F'. Reading
    // through unsigned char keeps bytes above 127 from going negative.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Replies a proxy gives to a CONNECT.
const std::string kSocks5Ok = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
// SOCKS4 replies are eight bytes, and only the second byte differs between the grant and the
// refusal.
const std::string kSocks4Granted = Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0});
const std::string kSocks4Refused = Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0});

// A ten-byte SOCKS5 reply whose second byte is the given code, with an IPv4 bound address and a
// port; the tests vary only the code.
std::string Socks5Reply(int code) { return Bytes({5, code, 0, 1, 10, 0, 0, 5, 1, 0xBB}); }

// One step of a scripted proxy: read `read` bytes, then answer.
struct Exchange {
  // The exact count the proxy waits for before it replies, so a script must match the client's
  // request length byte for byte or the proxy stalls.
  std::size_t read;
  // Sent after the read. An empty reply sends nothing, which together with closeAtEnd lets a
  // script end the connection without answering.
  std::string reply;
  bool bytewise = false;  // one byte per segment: the client gets it in pieces
};

// A SOCKS proxy played from a script on one connection. After the script it
// closes (closeAtEnd) or keeps reading until the client closes, so that
// received() holds every byte the client sent, tunnel traffic included.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<Exchange> script, bool closeAtEnd = false)
      : server_([this, script, closeAtEnd](ScriptedConn& conn, int) {
          std::string got;
          for (const Exchange& step : script) {
            // Each step's bytes are appended in order, so got ends up holding every request the
            // client sent, in the order sent.
            got += conn.ReadExact(step.read);
            if (step.bytewise) conn.SendBytewise(step.reply);
            else if (!step.reply.empty()) conn.Send(step.reply);
          }
          // Without closeAtEnd the proxy keeps the connection open and drains it until the client
          // closes; this is how tunnel bytes such as "HEAD" get recorded.
          if (!closeAtEnd) got += conn.ReadToClose();
          // The lock pairs with received(), which reads received_ from the test's thread.
          std::lock_guard<std::mutex> lock(mutex_);
          received_ = got;
        }) {}

  std::uint16_t port() const { return server_.port(); }
  // Everything the client sent; call after the client has closed.
  std::string received() {
    // Joining first ensures the script thread has stored its bytes; a call before the client
    // closes would block while ReadToClose waits.
    server_.Join();
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::string received_;
  // Declared after mutex_ and received_, so it is constructed after them and destroyed before them
  // while its thread may still write received_.
  ScriptedServer server_;  // last: its thread uses the members above
};

// Request bytes as a client must send them.
const std::string kMethodRequest = Bytes({5, 2, 0, 2});

// A SOCKS5 CONNECT with a name address: 5 header bytes, the name, then the port with its high byte
// first. "example.org" and 80 give 5+11+2 = 18 bytes, the count the scripts read.
std::string Socks5Connect(const std::string& host, int port) {
  return Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host +
         Bytes({(port >> 8) & 0xFF, port & 0xFF});
}

// A SOCKS4 request: 4 header bytes including the port, 4 address bytes, the user id and a
// terminating zero. User "bob" gives 4+4+3+1 = 12 bytes.
std::string Socks4Request(int port, std::initializer_list<int> address, const std::string& user) {
  return Bytes({4, 1, (port >> 8) & 0xFF, port & 0xFF}) + Bytes(address) + user + Bytes({0});
}

// A SOCKS4a request: the fixed address field 0,0,0,1, then the user id and the host, each
// zero-terminated. User "bob" and host "localhost" give 8+4+10 = 22 bytes.
std::string Socks4aRequest(int port, const std::string& user, const std::string& host) {
  return Bytes({4, 1, (port >> 8) & 0xFF, port & 0xFF, 0, 0, 0, 1}) + user + Bytes({0}) + host +
         Bytes({0});
}

// Receives until want bytes arrived or the connection ended.
std::string ReceiveBytes(COrvoSocket& socket, std::size_t want) {
  std::string got;
  char buffer[4096];
  while (got.size() < want) {
    // Asking for at most the bytes still missing keeps the loop from taking anything past want; a
    // result of zero or less ends it with whatever arrived.
    std::int32_t n = socket.Receive(buffer, static_cast<std::int32_t>(want - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Opens the stored proxy settings to inspection.
class InspectableProxySocket : public COrvoProxySocket {
 public:
  using COrvoProxySocket::proxyPassword;
  using COrvoProxySocket::proxyUser;
  using COrvoProxySocket::socksHost;
  using COrvoProxySocket::socksMode;
  using COrvoProxySocket::socksPort;
};

// ---------------------------------------------------------------- bytes on the wire

TEST(SocksTest, Socks5WithoutAuthenticationThenTheTunnelCarriesData) {
  // The first step reads the 4-byte method request and picks method 0, so no credentials go out;
  // the second step reads the 18-byte CONNECT.
  ScriptedProxy proxy({{4, Bytes({5, 0})}, {18, kSocks5Ok}});
  COrvoProxySocket socket;
  socket.SetProxy("127.0.0.1", proxy.port(), "", "", kSocks5);
  ASSERT_TRUE(socket.Connect("example.org", 80));
  EXPECT_TRUE(socket.IsConnected());
  EXPECT_EQ(socket.GetErrorCode(), 0);
  EXPECT_TRUE(socket.SendAll("HEAD", 4));
  socket.Close();
  // Bytes sent after the handshake, here "HEAD", must reach the proxy unchanged behind the
  // CONNECT, which shows the proxy connection is used as the tunnel.
  EXPECT_EQ(Hex(proxy.received()),
            Hex(kMethodRequest + Socks5Connect("example.org", 80) + "HEAD"));
}

TEST(SocksTest, Socks5SendsCredentialsWhenTheProxyAsksForThem) {
  // An empty user and password still go out as a credentials message with two zero lengths: 1,0,0.
  struct Row {
    const char* user;
    const char* password;
    std::string request;
  } rows[] = {
      {"", "", Bytes({1, 0, 0})},
      {"alice", "s3cret", Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user);
    // The proxy picks method 2, so the client must send the row's credentials before its CONNECT;
    // the second step reads exactly that message.
    ScriptedProxy proxy(
        {{4, Bytes({5, 2})}, {row.request.size(), Bytes({1, 0})}, {18, kSocks5Ok}});
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", proxy.port(), row.user, row.password, kSocks5);
    EXPECT_TRUE(socket.Connect("example.org", 21));
    socket.Close();
    EXPECT_EQ(Hex(proxy.received()),
              Hex(kMethodRequest + row.request + Socks5Connect("example.org", 21)));
  }
}

TEST(SocksTest, Socks5SendsADottedAddressAsAName) {
  // The dotted target goes out as an 8-byte name, so the CONNECT is 7+8 = 15 bytes rather than
  // carrying an IPv4 address field.
  ScriptedProxy proxy({{4, Bytes({5, 0})}, {15, kSocks5Ok}});
  COrvoProxySocket socket;
  socket.SetProxy(std::string("127.0.0.1"), proxy.port(), std::string(), std::string(), kSocks5);
  ASSERT_TRUE(socket.Connect("10.0.0.5", 443));
  socket.Close();
  EXPECT_EQ(Hex(proxy.received()),
            Hex(kMethodRequest + Bytes({5, 1, 0, 3, 8}) + "10.0.0.5" + Bytes({0x01, 0xBB})));
}

TEST(SocksTest, Socks4ResolvesOnTheClientAndSendsTheUserId) {
  // "localhost" is resolved here; the proxy sees only the address.
  for (const char* target : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(target);
    // 12 bytes is the SOCKS4 request for user "bob"; the password has no place in it and never
    // appears on the wire.
    ScriptedProxy proxy({{12, kSocks4Granted}});
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", proxy.port(), "bob", "unused", kSocks4);
    ASSERT_TRUE(socket.Connect(target, 80));
    socket.Close();
    EXPECT_EQ(Hex(proxy.received()),
              "04 01 00 50 7F 00 00 01 62 6F 62 00");
  }
}

TEST(SocksTest, Socks4aSendsTheNameForTheProxyToResolve) {
  // 17 bytes: 8 header bytes, the terminator of the empty user id, then the 7-byte name and its
  // terminator.
  ScriptedProxy proxy({{17, kSocks4Granted}});
  COrvoProxySocket socket;
  socket.SetProxy("127.0.0.1", proxy.port(), "", "", kSocks4a);
  ASSERT_TRUE(socket.Connect("example", 80));
  socket.Close();
  EXPECT_EQ(Hex(proxy.received()),
            "04 01 00 50 00 00 00 01 00 65 78 61 6D 70 6C 65 00");
}

// ---------------------------------------------------------------- failures a proxy provokes

TEST(SocksTest, Socks5FailuresGiveTheirCodes) {
  using socks_error::kConnectReceiveOffset;
  // A method reply choosing no authentication, shared by the rows that fail later, at CONNECT.
  const Exchange methodOk{4, Bytes({5, 0})};
  struct Row {
    const char* name;
    std::vector<Exchange> script;
    bool closeAtEnd;
    std::int32_t code;
  } rows[] = {
      {"no method reply", {{4, ""}}, true, socks_error::kMethodReply},
      {"method reply cut short", {{4, Bytes({5})}}, true, socks_error::kMethodReply},
      {"method reply version 4", {{4, Bytes({4, 0})}}, false, socks_error::kMethodVersion},
      {"no acceptable method", {{4, Bytes({5, 0xFF})}}, false, socks_error::kNoAcceptableMethod},
      {"GSSAPI chosen", {{4, Bytes({5, 1})}}, false, socks_error::kGssapiMethod},
      {"method 03 chosen", {{4, Bytes({5, 3})}}, false, socks_error::kUnknownMethod},
      {"method 80 chosen", {{4, Bytes({5, 0x80})}}, false, socks_error::kUnknownMethod},
      {"no auth reply", {{4, Bytes({5, 2})}, {5, ""}}, true, socks_error::kAuthReply},
      {"auth reply cut short", {{4, Bytes({5, 2})}, {5, Bytes({1})}}, true,
       socks_error::kAuthReply},
      {"auth reply version 5", {{4, Bytes({5, 2})}, {5, Bytes({5, 0})}}, false,
       socks_error::kAuthVersion},
      {"credentials rejected", {{4, Bytes({5, 2})}, {5, Bytes({1, 1})}}, false,
       socks_error::kAuthRejected},
      {"no CONNECT reply", {methodOk, {18, ""}}, true,
       kConnectReceiveOffset + socket_error::kReceiveClosed},
      {"CONNECT reply of 3 bytes", {methodOk, {18, Bytes({5, 0, 0})}}, true,
       socks_error::kConnectReplyShort},
      {"IPv4 reply cut short", {methodOk, {18, Bytes({5, 0, 0, 1, 127, 0})}}, true,
       socks_error::kConnectReplyShort},
      {"name reply without length", {methodOk, {18, Bytes({5, 0, 0, 3})}}, true,
       socks_error::kConnectReplyShort},
      {"name reply cut short", {methodOk, {18, Bytes({5, 0, 0, 3, 5, 'a', 'b'})}}, true,
       socks_error::kConnectReplyShort},
      {"reply version 4", {methodOk, {18, Bytes({4, 0, 0, 1, 1, 2, 3, 4, 0, 80})}}, false,
       socks_error::kConnectReplyBad},
      {"reserved byte not 0", {methodOk, {18, Bytes({5, 0, 1, 1, 1, 2, 3, 4, 0, 80})}}, false,
       socks_error::kConnectReplyBad},
      {"unknown address type", {methodOk, {18, Bytes({5, 0, 0, 2, 1, 2, 3, 4, 0, 80})}}, false,
       socks_error::kConnectReplyBad},
      {"reply 1", {methodOk, {18, Socks5Reply(1)}}, false, 4352},
      {"reply 2", {methodOk, {18, Socks5Reply(2)}}, false, 4608},
      {"reply 3", {methodOk, {18, Socks5Reply(3)}}, false, 4864},
      {"reply 4", {methodOk, {18, Socks5Reply(4)}}, false, 5120},
      {"reply 5 (refused)", {methodOk, {18, Socks5Reply(5)}}, false, 5376},
      {"reply 6", {methodOk, {18, Socks5Reply(6)}}, false, 5632},
      {"reply 7", {methodOk, {18, Socks5Reply(7)}}, false, 5888},
      {"reply 8", {methodOk, {18, Socks5Reply(8)}}, false, 6144},
      {"reply 9", {methodOk, {18, Socks5Reply(9)}}, false, socks_error::kConnectReplyOther},
      {"reply FF", {methodOk, {18, Socks5Reply(0xFF)}}, false, socks_error::kConnectReplyOther},
  };
  // For closeAtEnd rows the proxy hangs up after its script, so a missing or short reply ends in a
  // closed connection; in the other rows the proxy keeps reading until the client closes.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedProxy proxy(row.script, row.closeAtEnd);
    COrvoProxySocket socket;
    // User "u" and password "p" make the credentials message 5 bytes, the read size in the auth
    // rows; rows where method 0 is chosen never send it.
    socket.SetProxy("127.0.0.1", proxy.port(), "u", "p", kSocks5);
    EXPECT_FALSE(socket.Connect("example.org", 80));
    // Codes for replies 1 to 8 step by 256 per reply code, from 4352 for 1 up to 6144 for 8, while
    // 9 and 0xFF share kConnectReplyOther. A missing CONNECT reply gives the receive offset plus
    // the closed code, but a partial reply gives kConnectReplyShort.
    EXPECT_EQ(socket.GetErrorCode(), row.code);
    // A proxy that closed took the connection with it.
    EXPECT_EQ(socket.IsConnected(), !row.closeAtEnd);
  }
}

// Each handshake step is called directly on a socket that never connected.
TEST(SocksTest, HandshakeStepsWithoutAConnectionGiveTheirSendCodes) {
  // Every send of a handshake runs on the proxy connection; without one,
  // SendAll gives 7 and each step reports it in its own way.
  COrvoProxySocket socket;
  EXPECT_FALSE(socket.NegotiateSocks5());
  // The method step reports its own code instead of the send error. The CONNECT step adds
  // kConnectSendOffset to the send code, and the SOCKS4 steps pass it through bare.
  EXPECT_EQ(socket.GetErrorCode(), socks_error::kMethodSend);
  EXPECT_FALSE(socket.Socks5Connect("example.org", 80));
  EXPECT_EQ(socket.GetErrorCode(), socks_error::kConnectSendOffset + socket_error::kSendNotConnected);
  // Resetting the code before each step shows that the step sets the code itself rather than
  // leaving one over from the step before.
  socket.SetErrorCode(0);
  EXPECT_FALSE(socket.Socks4aConnect("example.org", 80));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kSendNotConnected);
  socket.SetErrorCode(0);
  EXPECT_FALSE(socket.Socks4Connect("127.0.0.1", 80));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kSendNotConnected);
}

#if !defined(_WIN32)
// The proxy chooses user name/password and is gone before the credentials
// go out. The client runs in a child process that the proxy side holds still
// (SIGSTOP) between its method request and its reading of the reply: the
// reply and the hang-up are both in place when it goes on, so its next send,
// the credentials, fails every time, with no race. A local socket pair is
// the connection: a send to an end whose peer has closed fails at once.
TEST(SocksTest, CredentialsThatCannotBeSentAddTheirOffset) {
  platform::SocketHandle client = platform::kInvalidSocket;
  platform::SocketHandle proxy = platform::kInvalidSocket;
  // The child adopts client, and the parent plays the proxy on the other end.
  ASSERT_TRUE(platform::CreateLocalSocketPair(&client, &proxy));
  // A pipe for the child's result code, since expectations checked inside the child would not
  // reach the parent.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only what the handshake needs, then out without the parent's clean-up.
    ::close(proxy);
    ::close(result[0]);
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", 1080, "alice", "s3cret", kSocks5);
    socket.AdoptConnectedSocket(client);
    // -1 marks an unexpected success, which can never match the expected code.
    std::int32_t code = socket.NegotiateSocks5() ? -1 : socket.GetErrorCode();
    // The exit status only says whether the code was written in full; the parent checks both.
    const bool reported = ::write(result[1], &code, sizeof code) == sizeof code;
    ::_exit(reported ? 0 : 1);
  }
  ::close(client);
  ::close(result[1]);

  char request[4];
  std::int64_t got = 0;
  // Reads until the whole 4-byte method request has arrived or the connection ends, so the stop
  // falls after the request and before the reply.
  while (got < 4) {
    const std::int64_t n = platform::Receive(proxy, request + got, sizeof request - got);
    if (n <= 0) break;
    got += n;
  }
  EXPECT_EQ(Hex(std::string(request, static_cast<std::size_t>(got))), Hex(kMethodRequest));
  ::kill(child, SIGSTOP);
  int status = 0;
  // Retries on EINTR. WUNTRACED makes waitpid return once the child is stopped, so the reply and
  // the close below happen while the child cannot run.
  while (::waitpid(child, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFSTOPPED(status));
  // Choosing method 2 makes the child send credentials next, into a connection that is already
  // closed.
  EXPECT_EQ(platform::Send(proxy, "\x05\x02", 2), 2);
  platform::CloseSocket(proxy);
  ::kill(child, SIGCONT);

  std::int32_t code = 0;
  // A short read here means the child ended before reporting.
  EXPECT_EQ(::read(result[0], &code, sizeof code), static_cast<ssize_t>(sizeof code));
  ::close(result[0]);
  // Reaping the child also yields the exit status checked below.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The send failure comes back with kAuthSendOffset added, which tells a failed credentials send
  // apart from other send failures.
  EXPECT_EQ(code, socks_error::kAuthSendOffset + socket_error::kSendFailed);
}
#endif

// A refusal is told apart from a broken reply and a lost connection: no
// code is left over from an earlier step.
TEST(SocksTest, Socks4RefusalsHaveCodesOfTheirOwn) {
  struct Row {
    const char* name;
    std::int32_t mode;
    std::string reply;
    bool closeAtEnd;
    std::int32_t code;
  } rows[] = {
      {"SOCKS4 5B", kSocks4, kSocks4Refused, false, socks_error::kSocks4Rejected},
      {"SOCKS4 5C", kSocks4, Bytes({0, 0x5C, 0, 0, 0, 0, 0, 0}), false,
       socks_error::kSocks4Rejected},
      {"SOCKS4 5D", kSocks4, Bytes({0, 0x5D, 0, 0, 0, 0, 0, 0}), false,
       socks_error::kSocks4Rejected},
      {"SOCKS4 reply version 4", kSocks4, Bytes({4, 0x5A, 0, 0, 0, 0, 0, 0}), false,
       socks_error::kSocks4ReplyBad},
      {"SOCKS4 reply cut short", kSocks4, Bytes({0, 0x5A, 0}), true, socket_error::kReceiveClosed},
      {"SOCKS4 no reply", kSocks4, "", true, socket_error::kReceiveClosed},
      {"SOCKS4a 5B", kSocks4a, kSocks4Refused, false, socks_error::kSocks4Rejected},
      {"SOCKS4a no reply", kSocks4a, "", true, socket_error::kReceiveClosed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t request = row.mode == kSocks4 ? 12 : 22;  // user "bob", host "127.0.0.1"
    ScriptedProxy proxy({{request, row.reply}}, row.closeAtEnd);
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", proxy.port(), "bob", "", row.mode);
    EXPECT_FALSE(socket.Connect("127.0.0.1", 80));
    // Unlike SOCKS5, a short or missing SOCKS4 reply gives the bare receive code with no offset,
    // and codes 5B to 5D all map to kSocks4Rejected.
    EXPECT_EQ(socket.GetErrorCode(), row.code);
  }
}

TEST(SocksTest, Socks4TargetThatDoesNotResolveGives2AndSendsNothing) {
  // An empty script makes the proxy read until the client closes, so received() shows whether any
  // byte was sent at all.
  ScriptedProxy proxy(std::vector<Exchange>{});
  COrvoProxySocket socket;
  socket.SetProxy("127.0.0.1", proxy.port(), "bob", "", kSocks4);
  EXPECT_FALSE(socket.Connect("nonexistent.invalid", 80));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kResolve);
  socket.Close();
  // Resolution fails before any byte goes out, even though the proxy connection itself was made.
  EXPECT_EQ(proxy.received(), "");
}

TEST(SocksTest, UnreachableOrUnresolvableProxyAdds256) {
  struct Row {
    const char* host;
    std::int32_t code;
  } rows[] = {{"127.0.0.1", 260}, {"nonexistent.invalid", 258}};
  // ClosedPort supplies a port with nothing listening, so the connect to the proxy is refused.
  const ClosedPort closed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    COrvoProxySocket socket;
    socket.SetProxy(row.host, closed.port(), "", "", kSocks5);
    EXPECT_FALSE(socket.Connect("example.org", 80));
    EXPECT_EQ(socket.GetErrorCode(), row.code);
  }
}

TEST(SocksTest, UnknownModeConnectsToTheProxyAndSendsNothing) {
  // Both values fall outside the modes the socket accepts, as the kUnknownMode it must report
  // shows.
  for (std::int32_t mode : {4, -1}) {
    SCOPED_TRACE(mode);
    ScriptedProxy proxy(std::vector<Exchange>{});
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", proxy.port(), "", "", mode);
    EXPECT_FALSE(socket.Connect("example.org", 80));
    EXPECT_EQ(socket.GetErrorCode(), socks_error::kUnknownMode);
    // The proxy connection stays open after the mode is rejected, and nothing is written on it.
    EXPECT_TRUE(socket.IsConnected());
    socket.Close();
    EXPECT_EQ(proxy.received(), "");
  }
}

// ---------------------------------------------------------------- automatic mode

TEST(SocksTest, AutomaticModeFallsThroughOnTheSameConnection) {
  const std::string socks4a = Socks4aRequest(80, "bob", "localhost");
  const std::string socks4 = Socks4Request(80, {127, 0, 0, 1}, "bob");
  const std::string connect = Socks5Connect("localhost", 80);
  struct Row {
    const char* name;
    std::vector<Exchange> script;
    bool closeAtEnd;
    bool connected;
    std::int32_t code;
    std::string sent;
  } rows[] = {
      {"SOCKS5 succeeds", {{4, Bytes({5, 0})}, {connect.size(), kSocks5Ok}}, false, true, 0,
       kMethodRequest + connect},
      {"SOCKS5 CONNECT refused is final", {{4, Bytes({5, 0})}, {connect.size(), Socks5Reply(5)}},
       false, false, 5376, kMethodRequest + connect},
      {"SOCKS4a after SOCKS5",
       {{4, Bytes({5, 0xFF})}, {socks4a.size(), kSocks4Granted}}, false, true,
       socks_error::kNoAcceptableMethod, kMethodRequest + socks4a},
      // A success clears no code: the refusal of SOCKS4a stays readable.
      {"SOCKS4 after SOCKS4a",
       {{4, Bytes({5, 0xFF})}, {socks4a.size(), kSocks4Refused}, {socks4.size(), kSocks4Granted}},
       false, true, socks_error::kSocks4Rejected, kMethodRequest + socks4a + socks4},
      {"all refused ends with the SOCKS4 refusal",
       {{4, Bytes({5, 0xFF})}, {socks4a.size(), kSocks4Refused}, {socks4.size(), kSocks4Refused}},
       false, false, socks_error::kSocks4Rejected, kMethodRequest + socks4a + socks4},
      {"proxy closes at once", {{4, ""}}, true, false, socket_error::kSendNotConnected,
       kMethodRequest},
  };
  // Fallback runs in a fixed order on one connection: a 0xFF method reply moves on to SOCKS4a, and
  // a SOCKS4a refusal moves on to SOCKS4, so sent is the requests joined end to end. A SOCKS5
  // CONNECT refusal ends the attempt.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedProxy proxy(row.script, row.closeAtEnd);
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", proxy.port(), "bob", "", kSocksAuto);
    // When the proxy closes before replying, the later dialects' sends find no connection, and the
    // last code left is kSendNotConnected.
    EXPECT_EQ(socket.Connect("localhost", 80), row.connected);
    EXPECT_EQ(socket.GetErrorCode(), row.code);
    socket.Close();
    EXPECT_EQ(Hex(proxy.received()), Hex(row.sent));
  }
}

TEST(SocksTest, AutomaticModeAfterTheProxyClosedEndsWithTheSocks4Code) {
  // SOCKS4 resolves on the client before it sends, so an unresolvable target
  // reports 2 instead of the closed connection's 7.
  ScriptedProxy proxy({{4, ""}}, true);
  COrvoProxySocket socket;
  socket.SetProxy("127.0.0.1", proxy.port(), "", "", kSocksAuto);
  EXPECT_FALSE(socket.Connect("nonexistent.invalid", 80));
  EXPECT_EQ(socket.GetErrorCode(), socket_error::kResolve);
}

// ---------------------------------------------------------------- settings

TEST(SocksTest, WithoutSettingsConnectIsDirect) {
  std::string received;
  // The server records everything the client sends until it closes; no SOCKS bytes may come before
  // the command.
  ScriptedServer server([&](ScriptedConn& conn, int) { received = conn.ReadToClose(); });
  COrvoProxySocket socket;
  // A fresh socket has no proxy settings, so Connect goes straight to the target.
  EXPECT_FALSE(socket.UsesSocksProxy());
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  EXPECT_TRUE(socket.SendAll("USER x\r\n", 8));
  socket.Close();
  server.Join();
  EXPECT_EQ(received, "USER x\r\n");
}

TEST(SocksTest, CopyProxySettingsTakesAllFiveValues) {
  // 14 bytes is the SOCKS4 request for user "carol": 4+4+5+1.
  ScriptedProxy proxy({{14, kSocks4Granted}});
  COrvoProxySocket control;
  control.SetProxy("127.0.0.1", proxy.port(), "carol", "pw", kSocks4);
  InspectableProxySocket data;
  // data never called SetProxy; all its settings come from this copy.
  data.CopyProxySettings(control);
  EXPECT_TRUE(data.UsesSocksProxy());
  EXPECT_EQ(data.socksHost, "127.0.0.1");
  EXPECT_EQ(data.socksPort, proxy.port());
  EXPECT_EQ(data.proxyUser, "carol");
  EXPECT_EQ(data.proxyPassword, "pw");
  EXPECT_EQ(data.socksMode, kSocks4);
  // The copied settings drive the connect, so the proxy must see a SOCKS4 request for port 2121
  // with user "carol".
  ASSERT_TRUE(data.Connect("127.0.0.1", 2121));
  data.Close();
  EXPECT_EQ(Hex(proxy.received()), Hex(Socks4Request(2121, {127, 0, 0, 1}, "carol")));
}

TEST(SocksTest, CopyFromAnObjectWithoutSettingsMakesTheNextConnectDirect) {
  std::string received;
  ScriptedServer server([&](ScriptedConn& conn, int) { received = conn.ReadToClose(); });
  COrvoProxySocket plain;
  InspectableProxySocket data;
  const ClosedPort closed;  // were the proxy still used, the connect would fail
  data.SetProxy("127.0.0.1", closed.port(), "carol", "pw", kSocks4a);
  data.CopyProxySettings(plain);
  EXPECT_FALSE(data.UsesSocksProxy());
  EXPECT_EQ(data.proxyUser, "carol");  // only the flag goes down
  EXPECT_EQ(data.socksMode, kSocks4a);
  // Reaching the server directly shows the flag alone decides whether the proxy is used, since the
  // stored closed port would have failed the connect.
  ASSERT_TRUE(data.Connect("127.0.0.1", server.port()));
  EXPECT_TRUE(data.SendAll("PASV\r\n", 6));
  data.Close();
  server.Join();
  EXPECT_EQ(received, "PASV\r\n");
}

// ---------------------------------------------------------------- framing of the replies

TEST(SocksTest, RepliesArrivingInPiecesStillSucceed) {
  // An in-memory proxy that hands over one byte per receive: every reply
  // arrives in as many pieces as it has bytes.
  const std::string ipv6Reply = Bytes({5, 0, 0, 4}) + std::string(16, '\0') + Bytes({0, 80});
  // The reply holds the 9-byte name "localhost" after its length byte, then the port.
  const std::string nameReply = Bytes({5, 0, 0, 3, 9}) + "localhost" + Bytes({0, 80});
  const std::string connect = Socks5Connect("example.org", 80);
  struct Row {
    const char* name;
    std::int32_t mode;
    std::vector<testsupport::PeerStep> script;
  } rows[] = {
      {"SOCKS5 IPv4 reply",
       kSocks5,
       {{kMethodRequest, Bytes({5, 2})}, {Bytes({1, 1, 'u', 1, 'p'}), Bytes({1, 0})},
        {connect, kSocks5Ok}}},
      {"SOCKS5 IPv6 reply", kSocks5, {{kMethodRequest, Bytes({5, 0})}, {connect, ipv6Reply}}},
      {"SOCKS5 name reply", kSocks5, {{kMethodRequest, Bytes({5, 0})}, {connect, nameReply}}},
      {"SOCKS4 reply", kSocks4, {{Socks4Request(80, {127, 0, 0, 1}, "u"), kSocks4Granted}}},
      {"SOCKS4a reply", kSocks4a, {{Socks4aRequest(80, "u", "example.org"), kSocks4Granted}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TestConnector proxy({1, 1}, nullptr);
    proxy.Listen("127.0.0.1", 1080, [&](const std::shared_ptr<testsupport::ConnectionLog>& log) {
      return testsupport::StepScript(row.script, log);
    });
    ScopedConnector scope(proxy);
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", 1080, "u", "p", row.mode);
    // SOCKS4 needs an address; the others send the name (11 bytes).
    EXPECT_TRUE(socket.Connect(row.mode == kSocks4 ? "127.0.0.1" : "example.org", 80));
    EXPECT_TRUE(socket.IsConnected());
    // No step may have seen bytes that its script did not expect.
    EXPECT_FALSE(proxy.AnyUnexpected());
  }
}

TEST(SocksTest, ServerBytesRightBehindTheReplyReachTheCaller) {
  // An FTP server greets first; its 220 may share a segment with the reply.
  const std::string greeting = "220 ready\r\n";
  // The IPv6 reply is 4+16+2 = 22 bytes, and the greeting starts right after its 22nd byte.
  const std::string ipv6Reply = Bytes({5, 0, 0, 4}) + std::string(16, '\1') + Bytes({0, 21});
  // The name reply is 5+3+2 = 10 bytes before the greeting.
  const std::string nameReply = Bytes({5, 0, 0, 3, 3}) + "ftp" + Bytes({0, 21});
  struct Row {
    const char* name;
    std::int32_t mode;
    std::vector<Exchange> script;
  } rows[] = {
      {"SOCKS5 IPv4 reply", kSocks5, {{4, Bytes({5, 0})}, {18, kSocks5Ok + greeting}}},
      {"SOCKS5 IPv6 reply", kSocks5, {{4, Bytes({5, 0})}, {18, ipv6Reply + greeting}}},
      {"SOCKS5 name reply", kSocks5, {{4, Bytes({5, 0})}, {18, nameReply + greeting}}},
      {"SOCKS5 after auth",
       kSocks5,
       {{4, Bytes({5, 2})}, {5, Bytes({1, 0})}, {18, kSocks5Ok + greeting}}},
      {"SOCKS4 reply", kSocks4, {{10, kSocks4Granted + greeting}}},
      {"SOCKS4a reply", kSocks4a, {{22, kSocks4Granted + greeting}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The proxy stays open and sends each reply and the greeting in one Send call, so the client
    // may get both in one receive. SOCKS4 reads 10 = 4+4+1+1 for user "u", and SOCKS4a reads 22 =
    // 8+1+1+11+1.
    ScriptedProxy proxy(row.script);
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", proxy.port(), "u", "p", row.mode);
    ASSERT_TRUE(socket.Connect(row.mode == kSocks4 ? "127.0.0.1" : "example.org", 21));
    // Any greeting byte taken by the handshake would be missing here.
    EXPECT_EQ(ReceiveBytes(socket, greeting.size()), greeting);
  }
}

// ---------------------------------------------------------------- texts too long for a message

TEST(SocksTest, TextsBeyondTheMessageLimitsAreRefusedBeforeTheProxyIsContacted) {
  struct Row {
    const char* name;
    std::int32_t mode;
    std::size_t host, user, password;
    bool refused;
  } rows[] = {
      {"SOCKS5 name of 255", kSocks5, 255, 0, 0, false},
      {"SOCKS5 name of 256", kSocks5, 256, 0, 0, true},
      {"SOCKS5 credentials of 253", kSocks5, 10, 200, 53, false},
      {"SOCKS5 credentials of 254", kSocks5, 10, 200, 54, true},
      {"SOCKS5 user of 256", kSocks5, 10, 256, 0, true},
      {"SOCKS5 password of 256", kSocks5, 10, 0, 256, true},
      {"automatic, name of 256", kSocksAuto, 256, 0, 0, true},
      {"automatic, credentials of 254", kSocksAuto, 10, 254, 0, true},
      {"SOCKS4 user id of 247", kSocks4, 0, 247, 0, false},
      {"SOCKS4 user id of 248", kSocks4, 0, 248, 0, true},
      {"SOCKS4a user id and name of 246", kSocks4a, 46, 200, 0, false},
      {"SOCKS4a user id and name of 247", kSocks4a, 47, 200, 0, true},
  };
  // The limits follow a single rule of 256 request bytes: SOCKS5 credentials 3+253 = 256, SOCKS4
  // 4+4+247+1 = 256, and SOCKS4a 8+200+1+46+1 = 256; one more byte is refused. A SOCKS5 name may
  // be up to 255 bytes, the most its length byte holds, giving a 262-byte CONNECT.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SOCKS4 needs an address, so its rows keep a fixed target and vary only the user id.
    const std::string host = row.mode == kSocks4 ? "127.0.0.1" : std::string(row.host, 'h');
    const std::string user(row.user, 'u');
    const std::string password(row.password, 'p');
    if (row.refused) {
      // Nothing listens on this port: touching the proxy would give 260.
      const ClosedPort closed;
      COrvoProxySocket socket;
      socket.SetProxy("127.0.0.1", closed.port(), user, password, row.mode);
      EXPECT_FALSE(socket.Connect(host.c_str(), 80));
      // kRequestTooLong comes before any connect; reaching the closed port would have given 260
      // instead.
      EXPECT_EQ(socket.GetErrorCode(), socks_error::kRequestTooLong);
      EXPECT_FALSE(socket.IsConnected());
      continue;
    }
    std::vector<Exchange> script;
    std::string expected;
    if (row.mode == kSocks5) {
      const std::string auth = Bytes({1, static_cast<int>(user.size())}) + user +
                               Bytes({static_cast<int>(password.size())}) + password;
      // With credentials set, this proxy chooses method 2, and 7 + host size is the CONNECT length
      // as Socks5Connect builds it.
      script = {{4, Bytes({5, 2})}, {auth.size(), Bytes({1, 0})}, {7 + host.size(), kSocks5Ok}};
      expected = kMethodRequest + auth + Socks5Connect(host, 80);
    } else if (row.mode == kSocks4) {
      expected = Socks4Request(80, {127, 0, 0, 1}, user);
      script = {{expected.size(), kSocks4Granted}};
    } else {
      expected = Socks4aRequest(80, user, host);
      script = {{expected.size(), kSocks4Granted}};
    }
    ScriptedProxy proxy(script);
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", proxy.port(), user, password, row.mode);
    EXPECT_TRUE(socket.Connect(host.c_str(), 80));
    socket.Close();
    // Accepted rows must put the full texts on the wire, not shortened ones.
    EXPECT_EQ(Hex(proxy.received()), Hex(expected));
  }
}

TEST(SocksTest, AutomaticModeSkipsOlderDialectsThatCannotCarryTheUserId) {
  // 250 bytes fit the SOCKS5 credentials but neither SOCKS4a (246 with the
  // name) nor SOCKS4 (247): after the SOCKS5 refusal nothing more is sent.
  ScriptedProxy proxy({{4, Bytes({5, 0xFF})}});
  COrvoProxySocket socket;
  // A 250-byte user gives 3+250 = 253 credential bytes, but SOCKS4 would need 4+4+250+1 = 259
  // bytes and SOCKS4a 8+250+1+9+1 = 269.
  socket.SetProxy("127.0.0.1", proxy.port(), std::string(250, 'u'), "", kSocksAuto);
  EXPECT_FALSE(socket.Connect("127.0.0.1", 80));
  EXPECT_EQ(socket.GetErrorCode(), socks_error::kRequestTooLong);
  // The proxy connection from the SOCKS5 attempt stays open, and only the method request was sent
  // on it.
  EXPECT_TRUE(socket.IsConnected());
  socket.Close();
  EXPECT_EQ(Hex(proxy.received()), Hex(kMethodRequest));
}

TEST(SocksTest, RefusedTextsAlsoCloseTheEarlierConnection) {
  // Set on the server thread and read only after Join.
  bool closed = false;
  ScriptedServer server([&](ScriptedConn& conn, int) { closed = conn.WaitForClose(); });
  COrvoProxySocket socket;
  // A plain connect comes first, with no proxy set, so the socket holds an open connection.
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
  const ClosedPort nothing;
  socket.SetProxy("127.0.0.1", nothing.port(), "", "", kSocks5);
  // A 300-byte name exceeds the SOCKS5 limit of 255, so this connect is refused before the proxy
  // is contacted.
  EXPECT_FALSE(socket.Connect(std::string(300, 'h').c_str(), 80));
  EXPECT_FALSE(socket.IsConnected());
  server.Join();
  // The server saw its connection close, so the refused Connect drops the earlier connection
  // instead of leaving it open.
  EXPECT_TRUE(closed);
}

}  // namespace
