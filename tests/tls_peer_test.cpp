// TLS client streams (platform/tls.h, OpenSSL here) against nginx over TLS
// with a private CA, and against small TLS servers of the test's own that
// cut connections, trickle bytes or speak old protocols.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tls.h"
#include "support/clock.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/tls_client.h"
#include "support/tls_peers.h"

namespace {

using platform::SocketHandle;
using platform::TlsContext;
using platform::TlsFailure;
using platform::TlsStream;
using testsupport::Body;
using testsupport::ScriptedClock;
using testsupport::Connection;
using testsupport::FailureName;
using testsupport::GetRequest;
using testsupport::kWaitMs;
using testsupport::NginxLogEntry;
using testsupport::NginxOptions;
using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ScopedEnv;
using testsupport::ReadToEnd;
using testsupport::ScriptedConn;
using testsupport::ScriptedServer;
using testsupport::SendText;
using testsupport::TestCertificates;
using testsupport::TlsServerConn;
using testsupport::TlsTestServer;

// Default bound for a whole handshake, 10 s, which Connect passes unless a test gives its own; the
// TlsWait tests pass 300 and 1000 ms to see a bound end it.
constexpr std::uint32_t kHandshakeMs = 10000;

// Builds a client context that trusts caFile, or the default paths when caFile is empty (see
// TlsTrust). A failure is recorded as a non-fatal test failure with its detail and a null context
// is returned, so each caller asserts on the result before using it.
std::unique_ptr<TlsContext> MakeContext(const std::string& caFile) {
  std::string detail;
  std::unique_ptr<TlsContext> context = platform::CreateTlsContext(caFile, &detail);
  EXPECT_TRUE(context) << detail;
  return context;
}

// The result of one handshake, with the reason when it failed.
struct Handshake {
  // Null when the handshake failed; failure and detail then say why.
  std::unique_ptr<TlsStream> stream;
  TlsFailure failure = TlsFailure::kNone;
  std::string detail;
};

// Presets failure to kSetup before the call, so if context.Connect returns without writing it, the
// result still reads as a failure rather than kNone. The host is checked against the certificate
// and, for names, is what the server sees as SNI.
Handshake Connect(TlsContext& context, const Connection& connection, const std::string& host,
                  std::uint32_t timeoutMs = kHandshakeMs) {
  Handshake h;
  h.failure = TlsFailure::kSetup;
  h.stream = context.Connect(connection.get(), host, timeoutMs, &h.failure, &h.detail);
  return h;
}

// The test certificates, shared by every test. No test here can run without them and a reference
// cannot be null, so a failure is recorded and the whole program aborts.
const TestCertificates& Certificates() {
  std::string error;
  const TestCertificates* certs = TestCertificates::Shared(&error);
  if (certs == nullptr) {
    ADD_FAILURE() << error;
    std::abort();
  }
  return *certs;
}

// Starts nginx serving TLS with the named file from the certificate folder as its certificate and
// always server.key as its key; ipv6 and protocols go straight into NginxOptions. Returns null,
// with a test failure recorded, when nginx does not start.
std::unique_ptr<NginxPeer> StartTlsNginx(const std::string& certificate, bool ipv6 = false,
                                         const std::string& protocols = "") {
  NginxOptions options;
  options.certificate = Certificates().File(certificate);
  options.key = Certificates().File("server.key");
  options.ipv6 = ipv6;
  options.protocols = protocols;
  std::string error;
  std::unique_ptr<NginxPeer> nginx = NginxPeer::Start(options, &error);
  EXPECT_TRUE(nginx) << error;
  return nginx;
}

// ---------------------------------------------------------------- nginx

TEST(TlsNginx, WholeFileArrivesByteForByteAndEndsWithCloseNotify) {
  auto nginx = StartTlsNginx("server.pem");
  ASSERT_TRUE(nginx);
  // 1 MiB, so the body spans at least 64 TLS records of at most 16 KiB each.
  const std::string file = PatternBytes(1024 * 1024, 7);
  ASSERT_TRUE(nginx->WriteRootFile("f", file));
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);

  Connection connection(nginx->port());
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection, "localhost");
  ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
  EXPECT_FALSE(h.stream->Resumed());
  ASSERT_TRUE(SendText(*h.stream, GetRequest("/f", "localhost")));
  // Preset to 1 so a ReadToEnd that never sets it is caught: 0 means close_notify ended the stream
  // and -1 a cut, as TlsEnd shows.
  std::int64_t end = 1;
  const std::string answer = ReadToEnd(*h.stream, &end);
  EXPECT_EQ(end, 0) << "nginx ends with close_notify";
  // The first 15 bytes must be exactly the status line.
  EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer.substr(0, 200);
  const std::string body = Body(answer);
  EXPECT_EQ(body.size(), file.size());
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a mismatch from printing both megabyte
  // strings.
  EXPECT_TRUE(body == file);

  const std::vector<NginxLogEntry> log = nginx->LogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request, "GET /f HTTP/1.1");
  EXPECT_EQ(log[0].serverName, "localhost");  // SNI for a name
  // "." marks a full handshake in the log; TlsResumption shows "r" for a reused session.
  EXPECT_EQ(log[0].sessionReused, ".");
}

// Where the trust comes from: a CA file given to the context, or OpenSSL's
// default paths, which SSL_CERT_FILE and SSL_CERT_DIR redirect.
struct TrustCase {
  const char* name;
  const char* caFile;   // a file of the certificate folder, "" for the default paths
  const char* envName;  // set to envFile while the context is made (nullptr: none)
  const char* envFile;
  TlsFailure expected;
};

void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }

class TlsTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TlsTrust, ChainIsCheckedAgainstTheChosenStore) {
  const TrustCase& c = GetParam();
  auto nginx = StartTlsNginx("server.pem");
  ASSERT_TRUE(nginx);
  ASSERT_TRUE(nginx->WriteRootFile("small", "hello"));

  // The ScopedEnv objects live only inside the block below, which holds nothing but the context's
  // construction.
  std::unique_ptr<TlsContext> context;
  {
    // None of the variables but the case's own may point at our CA.
    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    std::unique_ptr<ScopedEnv> chosen;
    // Only the case's own variable, if any, is set, to a file or folder of the certificate folder
    // (ca-dir for SSL_CERT_DIR).
    if (c.envName != nullptr)
      chosen = std::make_unique<ScopedEnv>(c.envName, Certificates().File(c.envFile).c_str());
    // *c.caFile is false for an empty string, which passes "" and leaves trust to the default
    // paths.
    context = MakeContext(*c.caFile ? Certificates().File(c.caFile) : "");
  }
  ASSERT_TRUE(context);
  Connection connection(nginx->port());
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection, "localhost");
  // Compares the failures by name so a mismatch prints readable words.
  EXPECT_EQ(FailureName(h.failure), std::string(FailureName(c.expected))) << h.detail;
  // Failing cases stop once they have no stream and a non-empty reason; only trusted ones go on to
  // fetch a file.
  if (c.expected != TlsFailure::kNone) {
    EXPECT_FALSE(h.stream);
    EXPECT_FALSE(h.detail.empty());
    return;
  }
  ASSERT_TRUE(h.stream) << h.detail;
  ASSERT_TRUE(SendText(*h.stream, GetRequest("/small", "localhost")));
  std::int64_t end = 1;
  EXPECT_EQ(Body(ReadToEnd(*h.stream, &end)), "hello");
  EXPECT_EQ(end, 0);
}

// The three stores that hold our CA succeed; the default paths without variables, and a different
// CA given either way, end as kUntrusted. The last argument names each instance by its name field.
INSTANTIATE_TEST_SUITE_P(
    Stores, TlsTrust,
    ::testing::Values(TrustCase{"CaFile", "ca.pem", nullptr, nullptr, TlsFailure::kNone},
                      TrustCase{"SslCertFile", "", "SSL_CERT_FILE", "ca.pem", TlsFailure::kNone},
                      TrustCase{"SslCertDir", "", "SSL_CERT_DIR", "ca-dir", TlsFailure::kNone},
                      TrustCase{"SystemStoreLacksOurCa", "", nullptr, nullptr,
                                TlsFailure::kUntrusted},
                      TrustCase{"AnotherCa", "other-ca.pem", nullptr, nullptr,
                                TlsFailure::kUntrusted},
                      TrustCase{"AnotherCaInSslCertFile", "", "SSL_CERT_FILE", "other-ca.pem",
                                TlsFailure::kUntrusted}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return info.param.name; });

// Certificates that a trusted CA signed but that do not fit: the failure
// names why.
struct CertificateCase {
  const char* name;
  const char* certificate;
  const char* host;
  TlsFailure expected;
};

void PrintTo(const CertificateCase& c, std::ostream* out) { *out << c.name; }

class TlsCertificate : public ::testing::TestWithParam<CertificateCase> {};

// Every certificate here is signed by the trusted CA, so the failure must be the specific mismatch
// rather than kUntrusted, and must come with a reason.
TEST_P(TlsCertificate, MismatchIsNamed) {
  const CertificateCase& c = GetParam();
  auto nginx = StartTlsNginx(c.certificate);
  ASSERT_TRUE(nginx);
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(nginx->port());
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection, c.host);
  EXPECT_FALSE(h.stream);
  EXPECT_EQ(FailureName(h.failure), std::string(FailureName(c.expected))) << h.detail;
  EXPECT_FALSE(h.detail.empty());
}

// A certificate past its end and one not yet valid both report kExpired; an address or name absent
// from server.pem is a kNameMismatch just like a certificate for another name.
INSTANTIATE_TEST_SUITE_P(
    Mismatches, TlsCertificate,
    ::testing::Values(
        CertificateCase{"OtherNameForLocalhost", "other-name.pem", "localhost",
                        TlsFailure::kNameMismatch},
        CertificateCase{"OtherNameForAnAddress", "other-name.pem", "127.0.0.1",
                        TlsFailure::kNameMismatch},
        CertificateCase{"AddressNotInTheCertificate", "server.pem", "127.0.0.2",
                        TlsFailure::kNameMismatch},
        CertificateCase{"NameNotInTheCertificate", "server.pem", "other.example",
                        TlsFailure::kNameMismatch},
        CertificateCase{"Expired", "expired.pem", "localhost", TlsFailure::kExpired},
        CertificateCase{"NotYetValid", "future.pem", "localhost", TlsFailure::kExpired}),
    [](const ::testing::TestParamInfo<CertificateCase>& info) { return info.param.name; });

TEST(TlsNginx, BareIpv6LiteralIsCheckedAgainstTheAddressWithoutSni) {
  {
    // Binds a fresh IPv6 socket to ::1 on port 0 (the zeroed address) only to learn whether that
    // loopback exists, closes it, and skips the test when it does not.
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool usable =
        probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (!usable) GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto nginx = StartTlsNginx("server.pem", /*ipv6=*/true);
  ASSERT_TRUE(nginx);
  ASSERT_TRUE(nginx->WriteRootFile("six", "over ::1"));
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);

  // The connection goes to ::1; the TLS host is the bare address, while the Host header needs the
  // bracketed form [::1].
  Connection connection(nginx->port(), "::1");
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection, "::1");
  ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
  ASSERT_TRUE(SendText(*h.stream, GetRequest("/six", "[::1]")));
  std::int64_t end = 1;
  EXPECT_EQ(Body(ReadToEnd(*h.stream, &end)), "over ::1");
  EXPECT_EQ(end, 0);
  const std::vector<NginxLogEntry> log = nginx->LogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].serverName, "-");  // no SNI for an address
}

// ---------------------------------------------------------------- sessions

class TlsResumption : public ::testing::TestWithParam<const char*> {};

TEST_P(TlsResumption, SecondConnectToTheSameHostResumes) {
  // The parameter goes to nginx's protocols option, "TLSv1.2" or "TLSv1.3", so each instance tests
  // one version.
  auto nginx = StartTlsNginx("server.pem", false, GetParam());
  ASSERT_TRUE(nginx);
  ASSERT_TRUE(nginx->WriteRootFile("small", "again"));
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);

  // Each connection reads its answer to the end, as a TLS 1.3 ticket only
  // arrives after the handshake.
  std::vector<bool> resumed;
  for (const char* host : {"localhost", "localhost", "127.0.0.1"}) {
    Connection connection(nginx->port());
    ASSERT_TRUE(connection.ok());
    Handshake h = Connect(*context, connection, host);
    ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
    resumed.push_back(h.stream->Resumed());
    ASSERT_TRUE(SendText(*h.stream, GetRequest("/small", host)));
    std::int64_t end = 1;
    EXPECT_EQ(Body(ReadToEnd(*h.stream, &end)), "again");
    EXPECT_EQ(end, 0);
  }
  // The session made for "localhost" is not offered to another name, even
  // on the same server: a resumed handshake checks no certificate.
  EXPECT_EQ(resumed, (std::vector<bool>{false, true, false}));
  // The server's log agrees: "r" only for the second request.
  const std::vector<NginxLogEntry> log = nginx->LogEntries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].sessionReused, ".");
  EXPECT_EQ(log[1].sessionReused, "r");
  EXPECT_EQ(log[2].sessionReused, ".");
}

INSTANTIATE_TEST_SUITE_P(Protocols, TlsResumption, ::testing::Values("TLSv1.2", "TLSv1.3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string version = info.param;  // "TLSv1.2"
                           // For "TLSv1.2", substr(4,1) is "1" and substr(6,1) is "2", giving
                           // Tls12; TLSv1.3 gives Tls13. Test names may not contain dots.
                           return "Tls" + version.substr(4, 1) + version.substr(6, 1);
                         });

// ---------------------------------------------------------------- endings

// How a server of our own ends the connection after "partial" (and, for
// resumption, what the next connection to it gets).
struct EndCase {
  const char* name;
  bool closeNotify;
  std::int64_t expectedEnd;
  bool nextResumes;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class TlsEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(TlsEnd, CloseNotifyIsTheOnlyCleanEnd) {
  const EndCase& c = GetParam();
  // Written on the server thread and read here only after Join, hence atomic.
  std::atomic<bool> secondResumed{false};
  // A server for two connections (the last argument): the first gets "partial" and ends as the
  // case says; the second only reports whether it resumed and closes with close_notify.
  TlsTestServer server(
      Certificates().File("server.pem"), Certificates().File("server.key"),
      [&](TlsServerConn& conn, int index) {
        if (!conn.Handshake()) return;
        if (index == 1) {
          secondResumed = conn.resumed();
          conn.CloseNotify();
          return;
        }
        conn.Write("partial");
        if (c.closeNotify) conn.CloseNotify();
        // Either way the socket closes when the script returns.
      },
      2);
  ASSERT_TRUE(server.ok()) << server.error();
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);
  {
    Connection connection(server.port());
    ASSERT_TRUE(connection.ok());
    Handshake h = Connect(*context, connection, "localhost");
    ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
    std::int64_t end = 1;
    EXPECT_EQ(ReadToEnd(*h.stream, &end), "partial");
    // 0 when close_notify arrived, -1 for the cut.
    EXPECT_EQ(end, c.expectedEnd);
    char more[16];
    // A further Receive with a zero wait must give the same end again, not a new result.
    EXPECT_EQ(h.stream->Receive(more, sizeof more, 0), c.expectedEnd) << "the end stays";
  }
  // The second connection shows whether the way the first one ended left its session open to
  // reuse.
  Connection connection(server.port());
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection, "localhost");
  ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
  EXPECT_EQ(h.stream->Resumed(), c.nextResumes);
  std::int64_t end = 1;
  // Reads up to the second script's close_notify before the stream is dropped.
  ReadToEnd(*h.stream, &end);
  h.stream.reset();
  // Join before reading secondResumed, so the server thread's write has happened.
  server.Join();
  // Client and server must agree on the resumption.
  EXPECT_EQ(secondResumed.load(), c.nextResumes);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TlsEnd,
    ::testing::Values(EndCase{"CloseNotify", true, 0, true},
                      // A cut may be an attacker shortening the file: an
                      // error, and the session is not offered again.
                      EndCase{"CutWithoutCloseNotify", false, -1, false}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST(TlsSend, PeerThatLeftGivesMinusOneAndNoSignal) {
  // The script only completes the handshake and returns.
  TlsTestServer server(Certificates().File("server.pem"), Certificates().File("server.key"),
                       [](TlsServerConn& conn, int) { conn.Handshake(); });
  ASSERT_TRUE(server.ok()) << server.error();
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(server.port());
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection, "localhost");
  ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
  server.Join();  // the server's socket is closed now

  // The first write may still be taken by the kernel; the peer's reset makes
  // a later one fail. Without MSG_NOSIGNAL that failure is a SIGPIPE, whose
  // default action ends this test program.
  const std::string block(16 * 1024, 'x');
  std::int64_t sent = 0;
  // Up to 200 blocks of 16 KiB, 3,276,800 bytes in all, stopping at the first -1. Early blocks can
  // fit in kernel buffers, so only a later send meets the reset.
  for (int i = 0; i < 200 && sent >= 0; ++i) sent = h.stream->Send(block.data(), block.size());
  // -1 with the program still running means the failure came back as a result and not as a signal.
  EXPECT_EQ(sent, -1);
}

// ---------------------------------------------------------------- handshake failures

struct ProtocolCase {
  const char* name;
  // Which peer the case starts: a TLS server limited to TLS 1.1, or a raw TCP script.
  enum Peer { kTls11Only, kPlainHttp, kClosesAtOnce } peer;
  TlsFailure expected;
};

void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.name; }

class TlsProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(TlsProtocol, PeerThatCannotSpeakTls12IsRefused) {
  const ProtocolCase& c = GetParam();
  std::unique_ptr<TlsTestServer> tlsServer;
  std::unique_ptr<ScriptedServer> rawServer;
  std::uint16_t port = 0;
  if (c.peer == ProtocolCase::kTls11Only) {
    // Serves one connection, with OpenSSL's TLS1_1_VERSION as the protocol limit.
    tlsServer = std::make_unique<TlsTestServer>(
        Certificates().File("server.pem"), Certificates().File("server.key"),
        [](TlsServerConn& conn, int) { conn.Handshake(); }, 1, TLS1_1_VERSION);
    ASSERT_TRUE(tlsServer->ok()) << tlsServer->error();
    port = tlsServer->port();
  } else {
    // For kClosesAtOnce the script returns at once, without reading or sending anything.
    const bool http = c.peer == ProtocolCase::kPlainHttp;
    rawServer = std::make_unique<ScriptedServer>([http](ScriptedConn& conn, int) {
      if (!http) return;
      // Answers the hello's first bytes like a web server would, then waits
      // for the client to give up (no reset from unread bytes).
      conn.ReadExact(5);
      conn.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      conn.WaitForClose();
    });
    port = rawServer->port();
  }
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(port);
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection, "localhost");
  EXPECT_FALSE(h.stream);
  EXPECT_EQ(FailureName(h.failure), std::string(FailureName(c.expected))) << h.detail;
  EXPECT_FALSE(h.detail.empty());
}

// An old protocol gets its own failure, kOldProtocol; an HTTP answer is a broken handshake; a
// connection closed at once is an io failure.
INSTANTIATE_TEST_SUITE_P(
    Peers, TlsProtocol,
    ::testing::Values(ProtocolCase{"OnlyTls11", ProtocolCase::kTls11Only, TlsFailure::kOldProtocol},
                      ProtocolCase{"PlainHttp", ProtocolCase::kPlainHttp, TlsFailure::kHandshake},
                      ProtocolCase{"ClosesAtOnce", ProtocolCase::kClosesAtOnce, TlsFailure::kIo}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- host names

// The host check of RFC 6125, and SNI only for names, against a server of
// our own that reports the SNI it got.
struct NameCase {
  const char* name;
  const char* certificate;
  const char* host;
  bool accepted;
  const char* sni;  // what the server saw, when accepted
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class TlsHostName : public ::testing::TestWithParam<NameCase> {};

TEST_P(TlsHostName, CheckedAgainstSubjectAltNamesOnly) {
  const NameCase& c = GetParam();
  // Guards sni, which the server thread writes and the test reads after Join.
  std::mutex mutex;
  // Stays "(no handshake)" when the server never completes one, so a failed expectation shows
  // that.
  std::string sni = "(no handshake)";
  TlsTestServer server(Certificates().File(c.certificate), Certificates().File("server.key"),
                       [&](TlsServerConn& conn, int) {
                         if (!conn.Handshake()) return;
                         {
                           std::lock_guard<std::mutex> lock(mutex);
                           sni = conn.serverName();
                         }
                         conn.Write("ok");
                         conn.CloseNotify();
                       });
  ASSERT_TRUE(server.ok()) << server.error();
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(server.port());
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection, c.host);
  // Refused hosts must fail as a name mismatch; the server's SNI is not checked for them.
  if (!c.accepted) {
    EXPECT_FALSE(h.stream);
    EXPECT_EQ(FailureName(h.failure), std::string("name mismatch")) << h.detail;
    return;
  }
  ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
  std::int64_t end = 1;
  EXPECT_EQ(ReadToEnd(*h.stream, &end), "ok");
  // Dropping the stream and joining the server first ensures sni has been written.
  h.stream.reset();
  server.Join();
  EXPECT_EQ(sni, c.sni);
}

// IP literals, in either IPv6 form, match their address and send no SNI; names match in any case
// and are sent as given; a wildcard covers exactly one leftmost label; a name found only in the
// subject's common name is refused.
INSTANTIATE_TEST_SUITE_P(
    Names, TlsHostName,
    ::testing::Values(
        NameCase{"Name", "server.pem", "localhost", true, "localhost"},
        NameCase{"NameInOtherCase", "server.pem", "LocalHost", true, "LocalHost"},
        NameCase{"Ipv4Literal", "server.pem", "127.0.0.1", true, ""},
        NameCase{"Ipv6Literal", "server.pem", "::1", true, ""},
        NameCase{"Ipv6LiteralLongForm", "server.pem", "0:0:0:0:0:0:0:1", true, ""},
        NameCase{"WildcardLabel", "wildcard.pem", "a.wild.test", true, "a.wild.test"},
        NameCase{"WildcardTwoLabels", "wildcard.pem", "a.b.wild.test", false, ""},
        NameCase{"WildcardBareDomain", "wildcard.pem", "wild.test", false, ""},
        NameCase{"PartialWildcard", "wildcard.pem", "foo.part.test", false, ""},
        NameCase{"SubjectCommonNameIsNotUsed", "cn-only.pem", "localhost", false, ""}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- bounded waits

TEST(TlsWait, HandshakeWithASilentPeerEndsAtTheBound) {
  testsupport::SilentListener silent;
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(silent.port());
  ASSERT_TRUE(connection.ok());
  // The socket's own time-out (kWaitMs) is far longer than the bound.
  const auto start = std::chrono::steady_clock::now();
  // With a 300 ms bound the failure must be io and come in under half of kWaitMs, so only the
  // handshake's own bound can have ended it.
  Handshake h = Connect(*context, connection, "localhost", 300);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(h.stream);
  EXPECT_EQ(FailureName(h.failure), std::string("io")) << h.detail;
  EXPECT_LT(took, std::chrono::milliseconds(kWaitMs / 2));
}

// A peer that keeps sending, one byte of a never-ending record each time the
// client looks at the clock: no single read waits long, so only a deadline
// for the handshake as a whole ends it. The clock moves 100 ms per look.
TEST(TlsWait, HandshakeDeadlineCoversTheWholeHandshake) {
  std::mutex mutex;
  std::condition_variable changed;
  // allowed counts clock looks and sent counts bytes already written; the server writes one record
  // byte per look and no more.
  int allowed = 0;
  bool done = false;
  std::atomic<int> sent{0};
  ScriptedServer server([&](ScriptedConn& conn, int) {
    conn.Send(std::string("\x16\x03\x03\x40\x00", 5));  // a handshake record of 16 KiB
    std::unique_lock<std::mutex> lock(mutex);
    // Stops after the 16 KiB the header announced, when no look comes within kWaitMs, when done is
    // set, or when a send fails.
    while (sent < 16 * 1024) {
      if (!changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                            [&] { return done || allowed > sent; }) ||
          done)
        return;
      ++sent;
      // The send runs without the lock, so the client's clock callback, which takes it, is never
      // held up by a blocked send.
      lock.unlock();
      const bool ok = conn.Send(std::string(1, '\x02'));
      lock.lock();
      if (!ok) return;
    }
  });
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(server.port());
  ASSERT_TRUE(connection.ok());

  // The clock starts at 1,000,000 ms and moves 100 ms per look: the first look reads 1,000,100,
  // and ten more reach 1,001,100, a full 1000 ms later.
  std::int64_t now = 1000000;
  int looks = 0;
  Handshake h;
  {
    ScriptedClock clock([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++looks;
      ++allowed;
      changed.notify_all();
      return now += 100;
    });
    h = Connect(*context, connection, "localhost", 1000);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // done wakes the server out of its wait, so it returns and Join does not wait out kWaitMs.
    done = true;
    changed.notify_all();
  }
  server.Join();
  EXPECT_FALSE(h.stream);
  EXPECT_EQ(FailureName(h.failure), std::string("io")) << h.detail;
  // One look for the deadline, one per read: ten reads use up 1000 ms.
  EXPECT_LE(looks, 12);
  EXPECT_GE(looks, 10);
  // At most one byte goes out per look, so sent stays within the looks.
  EXPECT_LE(sent.load(), 12);
}

TEST(TlsWait, ReceiveWaitEndsAtItsBoundAndTheStreamGoesOn) {
  TlsTestServer server(Certificates().File("server.pem"), Certificates().File("server.key"),
                       [](TlsServerConn& conn, int) {
                         if (!conn.Handshake()) return;
                         // The server writes only after reading "go\n", so nothing can arrive
                         // during the bounded wait below.
                         if (conn.ReadUntil("go\n") != "go\n") return;
                         conn.Write("late");
                         conn.CloseNotify();
                       });
  ASSERT_TRUE(server.ok()) << server.error();
  auto context = MakeContext(Certificates().File("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(server.port());
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection, "localhost");
  ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;

  char buffer[64];
  {
    // The clock jumps 5 s past the start of the wait: no real waiting.
    int looks = 0;
    // The first look reads 0 and starts the wait; every later look reads 5000, past the 1000 ms
    // bound, so Receive gives -1 after at least two looks.
    ScriptedClock clock([&looks] { return looks++ == 0 ? std::int64_t{0} : std::int64_t{5000}; });
    EXPECT_EQ(h.stream->Receive(buffer, sizeof buffer, 1000), -1);
    EXPECT_GE(looks, 2);
  }
  // The timed-out receive must leave the stream usable: the request goes out and the late answer
  // ends with close_notify.
  ASSERT_TRUE(SendText(*h.stream, "go\n"));
  std::int64_t end = 1;
  EXPECT_EQ(ReadToEnd(*h.stream, &end), "late");
  EXPECT_EQ(end, 0);
}

// ---------------------------------------------------------------- set-up

TEST(TlsSetup, CaFileWithoutCertificatesIsRefused) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("empty.pem"), "no certificate here\n"));
  // A path that does not exist and a file with no certificate must both be refused, with the path
  // named in the detail.
  for (const std::string& path : {dir.File("missing.pem"), dir.File("empty.pem")}) {
    std::string detail;
    EXPECT_FALSE(platform::CreateTlsContext(path, &detail)) << path;
    EXPECT_NE(detail.find(path), std::string::npos) << detail;
  }
}

}  // namespace
