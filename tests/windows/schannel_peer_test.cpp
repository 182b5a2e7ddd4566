// Schannel TLS streams (platform/tls.h), run under Wine against real servers
// that run natively (tests/windows/peers.sh, started and stopped by CTest
// around this test): nginx over TLS with certificates of a private CA (for
// localhost, for another name, expired), a small TLS server that cuts its
// answer without close_notify, and one nginx port per way a server falls
// short of the TLS minimums, which Wine's Schannel itself lets through. The
// CA comes to the context as its PEM file.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tls.h"
#include "support/clock.h"
#include "support/host_win32.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/tls_client.h"
#include "support/win_peers.h"

namespace {

using platform::CertProblem;
using platform::SocketHandle;
using platform::TlsContext;
using platform::TlsFailure;
using platform::TlsStream;
using testsupport::Body;
using testsupport::Connection;
using testsupport::FailureName;
using testsupport::GetRequest;
using testsupport::kWaitMs;
using testsupport::LoadWinPeers;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::ReadToEnd;
using testsupport::SendText;
using testsupport::WindowsPath;
using testsupport::WinPeers;
using testsupport::WriteFile;

// Default bound in milliseconds that Connect hands to the handshake; tests that need a short bound
// pass their own (the silent-peer test passes 300).
constexpr std::uint32_t kHandshakeMs = 10000;

// True only when ntdll.dll is loaded and exports wine_get_version, which Windows itself does not
// export; ResumedTellsWhatTheServerSaw uses it to demand session resumption only outside Wine.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What one handshake leaves behind: the stream on success, or none with a failure and its detail;
// failure starts as kSetup and keeps it unless Connect writes another.
struct Handshake {
  std::unique_ptr<TlsStream> stream;
  TlsFailure failure = TlsFailure::kSetup;
  std::string detail;
};

// SetUp starts the socket library before any Connection is made and TearDown cleans it up; between
// them peers_ holds the ports and folders that peers.sh recorded, loaded once per test.
class SchannelPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SocketLibraryStartup();
    std::string error;
    ASSERT_TRUE(LoadWinPeers(&peers_, &error)) << error;
    // Each TLS port must be positive and the certificate folder named, otherwise the peers were
    // not started and every test here would fail for an unrelated reason.
    ASSERT_TRUE(peers_.tlsPort > 0 && peers_.tlsOtherNamePort > 0 && peers_.tlsExpiredPort > 0 &&
                peers_.tlsCutPort > 0 && !peers_.tls.empty())
        << "no running TLS peers";
  }
  void TearDown() override { platform::SocketLibraryCleanup(); }

  // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void;
  // callers ASSERT on the returned pointer. An empty caFile asks for the system's roots, as
  // SchannelRefusal's first case does.
  std::unique_ptr<TlsContext> Context(const std::string& caFile) {
    std::string detail;
    std::unique_ptr<TlsContext> context = platform::CreateTlsContext(caFile, &detail);
    EXPECT_TRUE(context) << detail;
    return context;
  }

  // The server name is always "localhost", so the certificate on tlsOtherNamePort, made for
  // another name, fails name checking; problem stays untouched when the caller passes none.
  Handshake Connect(TlsContext& context, const Connection& connection,
                    std::uint32_t timeoutMs = kHandshakeMs, CertProblem* problem = nullptr) {
    Handshake h;
    h.stream =
        context.Connect(connection.get(), "localhost", timeoutMs, &h.failure, &h.detail, problem);
    return h;
  }

  WinPeers peers_;
};

TEST_F(SchannelPeers, WholeFileArrivesByteForByteAndEndsWithCloseNotify) {
  const std::string file = PatternBytes(1024 * 1024, 11);
  ASSERT_TRUE(WriteFile(peers_.root + "\\tls.bin", file));
  auto context = Context(peers_.TlsFile("ca.pem"));
  ASSERT_TRUE(context);
  // Reads larger than many records, and smaller than one (a record's rest
  // waits for the next read).
  for (const std::size_t bufferSize : {std::size_t{256 * 1024}, std::size_t{1000}}) {
    SCOPED_TRACE(bufferSize);
    Connection connection(peers_.tlsPort);
    ASSERT_TRUE(connection.ok());
    Handshake h = Connect(*context, connection);
    ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
    ASSERT_TRUE(SendText(*h.stream, GetRequest("/tls.bin", "localhost")));
    // Starts at 1 so that a 0 afterwards proves ReadToEnd saw a clean close_notify rather than
    // leaving the value alone.
    std::int64_t end = 1;
    const std::string answer = ReadToEnd(*h.stream, &end, bufferSize);
    EXPECT_EQ(end, 0) << "nginx ends with close_notify";
    // "HTTP/1.1 200 OK" is exactly 15 characters, so this checks only the status line's start.
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer.substr(0, 200);
    const std::string body = Body(answer);
    EXPECT_EQ(body.size(), file.size());
    EXPECT_TRUE(body == file);
  }
}

// Resumed() says what the server saw ($ssl_session_reused); on Windows
// itself the second connection resumes, while Wine's Schannel keeps no
// sessions between connections.
TEST_F(SchannelPeers, ResumedTellsWhatTheServerSaw) {
  ASSERT_TRUE(WriteFile(peers_.root + "\\again.txt", "again"));
  auto context = Context(peers_.TlsFile("ca.pem"));
  ASSERT_TRUE(context);
  const std::string logPath = peers_.logs + "\\tls_access.log";
  // Resumed() as the client reports it, one entry per connection, to be matched against nginx's
  // access log afterwards.
  std::vector<bool> resumed;
  for (int i = 0; i < 2; ++i) {
    Connection connection(peers_.tlsPort);
    ASSERT_TRUE(connection.ok());
    Handshake h = Connect(*context, connection);
    ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
    resumed.push_back(h.stream->Resumed());
    ASSERT_TRUE(SendText(*h.stream, GetRequest("/again.txt", "localhost")));
    std::int64_t end = 1;
    EXPECT_EQ(Body(ReadToEnd(*h.stream, &end)), "again");
  }
  std::vector<std::string> seen;
  std::istringstream log(ReadFile(logPath));
  std::string line;
  while (std::getline(log, line)) {
    // Keeps only lines that start with this test's request; the log's fields are tab-separated as
    // request, status, then $ssl_session_reused, which is "r" for a reused session.
    if (line.rfind("GET /again.txt ", 0) != 0) continue;
    std::istringstream fields(line);
    std::string request, status, reused;
    std::getline(fields, request, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, reused, '\t');
    seen.push_back(reused);
  }
  ASSERT_GE(seen.size(), 2u) << ReadFile(logPath);
  // The log persists across runs and may hold older requests for the same file, so only the last
  // two lines, written by the two connections above, are compared.
  seen.erase(seen.begin(), seen.end() - 2);  // this test's own two
  EXPECT_EQ(resumed[0], seen[0] == "r");
  EXPECT_EQ(resumed[1], seen[1] == "r");
  // Wine's Schannel keeps no sessions, so the second connection resuming is required only on
  // Windows; the client-server agreement above is checked everywhere.
  if (!UnderWine()) {
    EXPECT_TRUE(resumed[1]);
  }
}

// One certificate refusal: which CA file the context trusts, which peer port to dial and the
// failure the handshake must name.
struct RefusalCase {
  const char* name;
  const char* caFile;  // in the certificate folder; "" for the system's roots
  // A pointer to a WinPeers member, because the cases are built before peers_ is loaded;
  // peers_.*port reads the real port at run time.
  int WinPeers::*port;
  TlsFailure expected;
};

// Lets gtest print a parameter by its name instead of as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SchannelRefusal : public SchannelPeers, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SchannelRefusal, FailureIsNamed) {
  const RefusalCase& c = GetParam();
  auto context = Context(*c.caFile ? peers_.TlsFile(c.caFile) : std::string());
  ASSERT_TRUE(context);
  Connection connection(peers_.*c.port);
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection);
  EXPECT_FALSE(h.stream);
  // Compared as names so a mismatch prints readable failure kinds instead of enum numbers.
  EXPECT_EQ(FailureName(h.failure), std::string(FailureName(c.expected))) << h.detail;
  // Every refusal must explain itself, not just return an empty detail.
  EXPECT_FALSE(h.detail.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, SchannelRefusal,
    ::testing::Values(
        RefusalCase{"SystemRootsLackOurCa", "", &WinPeers::tlsPort, TlsFailure::kUntrusted},
        RefusalCase{"AnotherCa", "other-ca.pem", &WinPeers::tlsPort, TlsFailure::kUntrusted},
        RefusalCase{"OtherName", "ca.pem", &WinPeers::tlsOtherNamePort, TlsFailure::kNameMismatch},
        RefusalCase{"Expired", "ca.pem", &WinPeers::tlsExpiredPort, TlsFailure::kExpired}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A server of tests/windows/peers.sh that falls short of the minimums (or,
// the EC one, meets them), what the handshake says of it, and the end of
// orvo-fetch's error line: the same codes and words as on Linux.
struct MinimumCase {
  // Key into peers_.tlsCases, which maps each such server to its port.
  const char* peer;  // its name in the state file
  TlsFailure expected;
  CertProblem problem;
  // The text that must end orvo-fetch's error line for this server.
  const char* refusal;  // nullptr: accepted
};

void PrintTo(const MinimumCase& c, std::ostream* out) { *out << c.peer; }

class SchannelMinimums : public SchannelPeers, public ::testing::WithParamInterface<MinimumCase> {};

TEST_P(SchannelMinimums, RefusedWithItsCodeAndWords) {
  const MinimumCase& c = GetParam();
  // A missing entry means peers.sh did not start this server, reported as such rather than as a
  // connection failure.
  const auto found = peers_.tlsCases.find(c.peer);
  ASSERT_NE(found, peers_.tlsCases.end()) << "peers.sh started no " << c.peer;
  auto context = Context(peers_.TlsFile("ca.pem"));
  ASSERT_TRUE(context);
  {
    Connection connection(static_cast<std::uint16_t>(found->second));
    ASSERT_TRUE(connection.ok());
    // Starts as kOther, which no case expects, so a handshake that never reports a problem fails
    // the comparison below.
    CertProblem problem = CertProblem::kOther;
    Handshake h = Connect(*context, connection, kHandshakeMs, &problem);
    EXPECT_EQ(FailureName(h.failure), std::string(FailureName(c.expected))) << h.detail;
    EXPECT_EQ(static_cast<int>(problem), static_cast<int>(c.problem))
        << platform::CertProblemText(problem) << "; " << h.detail;
    // The detail must speak in words; a raw "0x" status code anywhere in it fails the test.
    EXPECT_EQ(h.detail.find("0x"), std::string::npos) << h.detail;
  }
  // The same server is then fetched through the orvo-fetch program, checking that the handshake's
  // verdict reaches its exit code and error line.
  ASSERT_TRUE(WriteFile(peers_.root + "\\minimum.txt", "served"));
  testsupport::TempDir out;
  const std::string url = "https://localhost:" + std::to_string(found->second) + "/minimum.txt";
  const testsupport::ProgramResult run = testsupport::RunProgram(
      {WindowsPath(ORVO_FETCH_BINARY), "--cacert", peers_.TlsFile("ca.pem"), "--quiet", url,
       out.File("minimum.txt")});
  // Only ec256 has no refusal: the fetch must succeed and the saved file must hold the served
  // text.
  if (c.refusal == nullptr) {
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(out.File("minimum.txt")), "served");
    return;
  }
  EXPECT_NE(run.exitCode, 0);
  const std::string line = "orvo-fetch: cannot open " + url + ": " + c.refusal;
  EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SchannelMinimums,
    ::testing::Values(
        MinimumCase{"ec256", TlsFailure::kNone, CertProblem::kNone, nullptr},
        // Wine offers TLS 1.0 and 1.1 whatever the credentials say.
        MinimumCase{"tls10", TlsFailure::kOldProtocol, CertProblem::kNone,
                    "HTTPS: the server speaks only protocols older than TLS 1.2 (error code -226)"},
        MinimumCase{"tls11", TlsFailure::kOldProtocol, CertProblem::kNone,
                    "HTTPS: the server speaks only protocols older than TLS 1.2 (error code -226)"},
        MinimumCase{"sha1", TlsFailure::kWeakDigest, CertProblem::kWeakDigest,
                    "HTTPS: the server's certificate is signed with too weak a digest "
                    "(signature digest too weak) (error code -227)"},
        MinimumCase{"rsa1024", TlsFailure::kWeakKey, CertProblem::kWeakKey,
                    "HTTPS: the server's certificate has too weak a key (key too weak) "
                    "(error code -228)"},
        MinimumCase{"self-signed", TlsFailure::kUntrusted, CertProblem::kSelfSigned,
                    "HTTPS: the server's certificate is not trusted (self-signed certificate) "
                    "(error code -220)"},
        MinimumCase{"other-issuer", TlsFailure::kUntrusted, CertProblem::kUnknownIssuer,
                    "HTTPS: the server's certificate is not trusted (unknown issuer) "
                    "(error code -220)"},
        MinimumCase{"via-not-ca", TlsFailure::kUntrusted, CertProblem::kNotCa,
                    "HTTPS: the server's certificate is not trusted (issued by a certificate "
                    "that is not a CA) (error code -220)"},
        MinimumCase{"wrong-purpose", TlsFailure::kUntrusted, CertProblem::kWrongPurpose,
                    "HTTPS: the server's certificate is not trusted (certificate for the wrong "
                    "purpose) (error code -220)"},
        MinimumCase{"outside-names", TlsFailure::kUntrusted, CertProblem::kNameConstraints,
                    "HTTPS: the server's certificate is not trusted (outside its CA's name "
                    "constraints) (error code -220)"}),
    [](const ::testing::TestParamInfo<MinimumCase>& info) {
      // gtest allows only letters, digits and underscores in parameter names, so hyphens are
      // dropped: "self-signed" becomes "selfsigned".
      std::string name = info.param.peer;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

TEST_F(SchannelPeers, CutWithoutCloseNotifyIsAnError) {
  auto context = Context(peers_.TlsFile("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(peers_.tlsCutPort);
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection);
  ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
  ASSERT_TRUE(SendText(*h.stream, GetRequest("/cut", "localhost")));
  std::int64_t end = 1;
  // The cut server's body arrives whole before the connection drops without close_notify.
  EXPECT_EQ(Body(ReadToEnd(*h.stream, &end)), "partial");
  // -1, not 0: an end without close_notify counts as an error, unlike nginx's clean end.
  EXPECT_EQ(end, -1);
  char more[16];
  // A further Receive with a zero wait must report the same error rather than data or a clean end.
  EXPECT_EQ(h.stream->Receive(more, sizeof more, 0), -1) << "the end stays";
}

TEST_F(SchannelPeers, HandshakeWithASilentPeerEndsAtTheBound) {
  testsupport::SilentListener silent;
  auto context = Context(peers_.TlsFile("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(silent.port());
  ASSERT_TRUE(connection.ok());
  const ULONGLONG start = ::GetTickCount64();
  // A 300 ms bound against a listener that never answers the ClientHello.
  Handshake h = Connect(*context, connection, 300);
  const ULONGLONG took = ::GetTickCount64() - start;
  EXPECT_FALSE(h.stream);
  EXPECT_EQ(FailureName(h.failure), std::string("io")) << h.detail;
  // Finishing well under half of kWaitMs shows the handshake stopped at its own bound rather than
  // waiting for the socket's time-out.
  EXPECT_LT(took, static_cast<ULONGLONG>(kWaitMs / 2));  // not the socket's own time-out
}

TEST_F(SchannelPeers, ReceiveWaitEndsAtItsBoundAndTheStreamGoesOn) {
  ASSERT_TRUE(WriteFile(peers_.root + "\\late.txt", "late"));
  auto context = Context(peers_.TlsFile("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(peers_.tlsPort);
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection);
  ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
  char buffer[64];
  {
    // nginx says nothing before the request; the clock jumps past the wait.
    int looks = 0;
    std::int64_t got = 0;
    {
      // The scripted clock reads 0 on its first look and 5000 afterwards, so a 1000 ms wait is
      // exceeded at the second look without any real waiting; the clock's scope ends before the
      // request is sent.
      testsupport::ScriptedClock clock(
          [&looks] { return looks++ == 0 ? std::int64_t{0} : std::int64_t{5000}; });
      got = h.stream->Receive(buffer, sizeof buffer, 1000);
    }
    EXPECT_EQ(got, -1);
    // At least two looks proves Receive checked the clock again instead of giving up at once.
    EXPECT_GE(looks, 2);
  }
  // After the timed-out Receive the same stream must still carry a full request and answer, ending
  // cleanly with close_notify.
  ASSERT_TRUE(SendText(*h.stream, GetRequest("/late.txt", "localhost")));
  std::int64_t end = 1;
  EXPECT_EQ(Body(ReadToEnd(*h.stream, &end)), "late");
  EXPECT_EQ(end, 0);
}

}  // namespace
