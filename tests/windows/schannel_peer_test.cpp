// Schannel TLS streams (platform/tls.h), run under Wine against real servers
// that run natively (tests/windows/peers.sh, started and stopped by CTest
// around this test): nginx over TLS with certificates of a private CA (for
// localhost, for another name, expired) and a small TLS server that cuts its
// answer without close_notify. The CA comes to the context as its PEM file.
#include <windows.h>

#include <gtest/gtest.h>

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
#include "support/tls_client.h"
#include "support/win_peers.h"

namespace {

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

constexpr std::uint32_t kHandshakeMs = 10000;

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct Handshake {
  std::unique_ptr<TlsStream> stream;
  TlsFailure failure = TlsFailure::kSetup;
  std::string detail;
};

class SchannelPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SocketLibraryStartup();
    std::string error;
    ASSERT_TRUE(LoadWinPeers(&peers_, &error)) << error;
    ASSERT_TRUE(peers_.tlsPort > 0 && peers_.tlsOtherNamePort > 0 && peers_.tlsExpiredPort > 0 &&
                peers_.tlsCutPort > 0 && !peers_.tls.empty())
        << "no running TLS peers";
  }
  void TearDown() override { platform::SocketLibraryCleanup(); }

  std::unique_ptr<TlsContext> Context(const std::string& caFile) {
    std::string detail;
    std::unique_ptr<TlsContext> context = platform::CreateTlsContext(caFile, &detail);
    EXPECT_TRUE(context) << detail;
    return context;
  }

  Handshake Connect(TlsContext& context, const Connection& connection,
                    std::uint32_t timeoutMs = kHandshakeMs) {
    Handshake h;
    h.stream = context.Connect(connection.get(), "localhost", timeoutMs, &h.failure, &h.detail);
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
    std::int64_t end = 1;
    const std::string answer = ReadToEnd(*h.stream, &end, bufferSize);
    EXPECT_EQ(end, 0) << "nginx ends with close_notify";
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
    if (line.rfind("GET /again.txt ", 0) != 0) continue;
    std::istringstream fields(line);
    std::string request, status, reused;
    std::getline(fields, request, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, reused, '\t');
    seen.push_back(reused);
  }
  ASSERT_GE(seen.size(), 2u) << ReadFile(logPath);
  seen.erase(seen.begin(), seen.end() - 2);  // this test's own two
  EXPECT_EQ(resumed[0], seen[0] == "r");
  EXPECT_EQ(resumed[1], seen[1] == "r");
  if (!UnderWine()) {
    EXPECT_TRUE(resumed[1]);
  }
}

struct RefusalCase {
  const char* name;
  const char* caFile;  // in the certificate folder; "" for the system's roots
  int WinPeers::*port;
  TlsFailure expected;
};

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
  EXPECT_EQ(FailureName(h.failure), std::string(FailureName(c.expected))) << h.detail;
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

TEST_F(SchannelPeers, CutWithoutCloseNotifyIsAnError) {
  auto context = Context(peers_.TlsFile("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(peers_.tlsCutPort);
  ASSERT_TRUE(connection.ok());
  Handshake h = Connect(*context, connection);
  ASSERT_TRUE(h.stream) << FailureName(h.failure) << ": " << h.detail;
  ASSERT_TRUE(SendText(*h.stream, GetRequest("/cut", "localhost")));
  std::int64_t end = 1;
  EXPECT_EQ(Body(ReadToEnd(*h.stream, &end)), "partial");
  EXPECT_EQ(end, -1);
  char more[16];
  EXPECT_EQ(h.stream->Receive(more, sizeof more, 0), -1) << "the end stays";
}

TEST_F(SchannelPeers, HandshakeWithASilentPeerEndsAtTheBound) {
  testsupport::SilentListener silent;
  auto context = Context(peers_.TlsFile("ca.pem"));
  ASSERT_TRUE(context);
  Connection connection(silent.port());
  ASSERT_TRUE(connection.ok());
  const ULONGLONG start = ::GetTickCount64();
  Handshake h = Connect(*context, connection, 300);
  const ULONGLONG took = ::GetTickCount64() - start;
  EXPECT_FALSE(h.stream);
  EXPECT_EQ(FailureName(h.failure), std::string("io")) << h.detail;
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
      testsupport::ScriptedClock clock(
          [&looks] { return looks++ == 0 ? std::int64_t{0} : std::int64_t{5000}; });
      got = h.stream->Receive(buffer, sizeof buffer, 1000);
    }
    EXPECT_EQ(got, -1);
    EXPECT_GE(looks, 2);
  }
  ASSERT_TRUE(SendText(*h.stream, GetRequest("/late.txt", "localhost")));
  std::int64_t end = 1;
  EXPECT_EQ(Body(ReadToEnd(*h.stream, &end)), "late");
  EXPECT_EQ(end, 0);
}

}  // namespace
