// https:// end to end: the transfer API and the update run against nginx
// over TLS with a private CA, through tinyproxy's CONNECT and microsocks,
// and a TLS server of the test's own that cuts a body without close_notify.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/http_base.h"
#include "net/session.h"
#include "net/transfer.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/socks_peers.h"
#include "support/tls_peers.h"
#include "updater/update.h"

namespace {

using testsupport::NginxLogEntry;
using testsupport::NginxOptions;
using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::TestCertificates;
using testsupport::TlsServerConn;
using testsupport::TlsTestServer;
using testsupport::WriteFile;

const std::string kFile = PatternBytes(700 * 1024 + 17, 21);

const TestCertificates& Certificates() {
  std::string error;
  const TestCertificates* certificates = TestCertificates::Shared(&error);
  if (!certificates) ADD_FAILURE() << error;
  return *certificates;
}

std::unique_ptr<NginxPeer> StartTlsNginx(const std::string& certificate,
                                         const std::string& serverText = "") {
  NginxOptions options;
  options.certificate = Certificates().File(certificate);
  options.key = Certificates().File("server.key");
  options.serverText = serverText;
  std::string error;
  std::unique_ptr<NginxPeer> nginx = NginxPeer::Start(options, &error);
  EXPECT_TRUE(nginx) << error;
  if (nginx) {
    EXPECT_TRUE(nginx->WriteRootFile("f.bin", kFile));
  }
  return nginx;
}

// An environment variable set for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
      had_ = true;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Options for transfers that share session's connections.
struct Options {
  explicit Options(TransferSession& session) : options(CreateTransferOptions()) {
    SetTransferRetries(options, 1);
    SetTransferSession(options, &session);
  }
  ~Options() { FreeTransferOptions(options); }
  TransferOptions* options;
};

// Reads a whole transfer from offset; "<failed>" marks a failed read.
std::string ReadFrom(TransferHandle handle, std::int64_t offset) {
  if (offset > 0 && StartTransferAt(handle, offset) != 1) return "<refused>";
  std::string out;
  std::vector<char> block(64 * 1024);
  for (;;) {
    const std::int64_t n = ReadTransfer(handle, block.data(), static_cast<std::int32_t>(block.size()));
    if (n < 0) return out + "<failed>";
    if (n == 0) return out;
    out.append(block.data(), static_cast<std::size_t>(n));
  }
}

// https:// with the CA given: fresh, resumed. The GET rides the probe's kept
// connection; once the idle connections are closed, the next download's new
// connection resumes the TLS session (nginx's $ssl_session_reused).
TEST(HttpsTransferTest, FreshAndResumedDownloadsResumeTheProbesSession) {
  testsupport::PlatformRecorder recorder;
  auto nginx = StartTlsNginx("server.pem");
  ASSERT_TRUE(nginx);
  TransferSession session;
  for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{300000}}) {
    SCOPED_TRACE(offset);
    Options o(session);
    ASSERT_TRUE(SetTransferCaFile(o.options, Certificates().File("ca.pem").c_str()));
    TransferHandle h = OpenTransfer(o.options, nginx->Url("/f.bin").c_str());
    ASSERT_NE(h, nullptr) << GetOpenTransferError();
    EXPECT_EQ(GetTransferLength(h), static_cast<std::int64_t>(kFile.size()));
    EXPECT_TRUE(ReadFrom(h, offset) == kFile.substr(static_cast<std::size_t>(offset)));
    CloseTransfer(h);
    session.CloseIdle();
  }
  const std::vector<NginxLogEntry> log = nginx->LogEntries();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].request, "HEAD /f.bin HTTP/1.1");
  EXPECT_EQ(log[1].request, "GET /f.bin HTTP/1.1");
  EXPECT_EQ(log[3].range, "bytes=300000-");
  EXPECT_EQ(log[3].status, 206);
  EXPECT_EQ(log[1].connection, log[0].connection);
  EXPECT_EQ(log[1].connectionRequests, 2);
  EXPECT_EQ(log[3].connection, log[2].connection);
  EXPECT_NE(log[2].connection, log[0].connection);
  EXPECT_EQ(log[0].sessionReused, ".");
  EXPECT_EQ(log[2].sessionReused, "r");
}

// A kept connection was checked against the trust its first request asked
// for: a request that trusts another CA never rides it, and meets the
// server's certificate afresh.
TEST(HttpsTransferTest, AKeptConnectionServesOnlyTheTrustItWasCheckedAgainst) {
  testsupport::PlatformRecorder recorder;
  auto nginx = StartTlsNginx("server.pem");
  ASSERT_TRUE(nginx);
  TransferSession session;
  Options trusting(session);
  ASSERT_TRUE(SetTransferCaFile(trusting.options, Certificates().File("ca.pem").c_str()));
  TransferHandle h = OpenTransfer(trusting.options, nginx->Url("/f.bin").c_str());
  ASSERT_NE(h, nullptr) << GetOpenTransferError();
  EXPECT_TRUE(ReadFrom(h, 0) == kFile);
  CloseTransfer(h);
  ASSERT_EQ(session.IdleCount(), 1u);

  Options stranger(session);
  ASSERT_TRUE(SetTransferCaFile(stranger.options, Certificates().File("other-ca.pem").c_str()));
  EXPECT_EQ(OpenTransfer(stranger.options, nginx->Url("/f.bin").c_str()), nullptr);
  EXPECT_EQ(GetOpenTransferError(), http_error::kTlsUntrusted);
  EXPECT_EQ(nginx->LogEntries().size(), 2u);  // the first transfer's HEAD and GET alone
  EXPECT_EQ(session.IdleCount(), 1u);
}

// Certificates that must not be trusted end the open with their own code,
// before a request is sent; nothing is retried.
TEST(HttpsTransferTest, RefusedCertificatesEndTheOpenWithTheirCode) {
  struct Row {
    const char* certificate;
    const char* ca;
    const char* host;
    std::int32_t code;
  } rows[] = {
      {"server.pem", "other-ca.pem", "127.0.0.1", http_error::kTlsUntrusted},
      {"other-name.pem", "ca.pem", "127.0.0.1", http_error::kTlsNameMismatch},
      {"other-name.pem", "ca.pem", "localhost", http_error::kTlsNameMismatch},
      {"expired.pem", "ca.pem", "127.0.0.1", http_error::kTlsExpired},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.certificate) + " " + row.host);
    testsupport::PlatformRecorder recorder;
    auto nginx = StartTlsNginx(row.certificate);
    ASSERT_TRUE(nginx);
    TransferSession session;
    Options o(session);
    SetTransferRetries(o.options, 3);
    ASSERT_TRUE(SetTransferCaFile(o.options, Certificates().File(row.ca).c_str()));
    const std::string url =
        std::string("https://") + row.host + ":" + std::to_string(nginx->port()) + "/f.bin";
    EXPECT_EQ(OpenTransfer(o.options, url.c_str()), nullptr);
    EXPECT_EQ(GetOpenTransferError(), row.code);
    EXPECT_TRUE(nginx->LogEntries().empty());  // no request reached the server
    EXPECT_TRUE(recorder.sleeps().empty());    // a refused certificate is not retried
  }
}

// http:// to https:// is followed; back from https:// to http:// or ftp://
// is a downgrade, refused before anything goes out unprotected.
TEST(HttpsTransferTest, UpgradesAreFollowedDowngradesRefused) {
  testsupport::PlatformRecorder recorder;
  auto secure = StartTlsNginx("server.pem", "location = /down { return 302 http://127.0.0.1:1/f.bin; }\n"
                                            "location = /ftp { return 302 ftp://127.0.0.1:1/f.bin; }\n");
  ASSERT_TRUE(secure);
  auto plain = NginxPeer::Start("location = /up { return 302 " + secure->Url("/f.bin") + "; }\n");
  ASSERT_TRUE(plain);
  TransferSession session;
  Options o(session);
  ASSERT_TRUE(SetTransferCaFile(o.options, Certificates().File("ca.pem").c_str()));
  TransferHandle h = OpenTransfer(o.options, plain->Url("/up").c_str());
  ASSERT_NE(h, nullptr) << GetOpenTransferError();
  EXPECT_TRUE(ReadFrom(h, 0) == kFile);
  CloseTransfer(h);
  for (const char* path : {"/down", "/ftp"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OpenTransfer(o.options, secure->Url(path).c_str()), nullptr);
    EXPECT_EQ(GetOpenTransferError(), transfer_error::kDowngrade);
  }
}

// Through an HTTP proxy the request is tunnelled with CONNECT host:port and
// travels inside TLS (the proxy sees no request line); through SOCKS5 TLS
// runs inside the tunnel like any stream.
TEST(HttpsTransferTest, ThroughConnectAndSocks5) {
  testsupport::PlatformRecorder recorder;
  auto nginx = StartTlsNginx("server.pem");
  ASSERT_TRUE(nginx);
  std::string error;
  auto tinyproxy = testsupport::TinyproxyPeer::Start(&error);
  ASSERT_TRUE(tinyproxy) << error;
  auto microsocks = testsupport::StartMicrosocks("", "", &error);
  ASSERT_TRUE(microsocks) << error;
  for (const bool viaSocks : {false, true}) {
    SCOPED_TRACE(viaSocks ? "SOCKS5" : "CONNECT");
    TransferSession session;
    Options o(session);
    ASSERT_TRUE(SetTransferCaFile(o.options, Certificates().File("ca.pem").c_str()));
    if (viaSocks) {
      ASSERT_TRUE(SetTransferProxy(o.options, kProxySocks5, "127.0.0.1", "", "", microsocks->port()));
    } else {
      ASSERT_TRUE(SetTransferProxy(o.options, kProxyHttp, "127.0.0.1", "", "", tinyproxy->port()));
    }
    TransferHandle h = OpenTransfer(o.options, nginx->Url("/f.bin").c_str());
    ASSERT_NE(h, nullptr) << GetOpenTransferError();
    EXPECT_TRUE(ReadFrom(h, 100) == kFile.substr(100));
    CloseTransfer(h);
  }
  const std::string log = tinyproxy->Log();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(nginx->port())), std::string::npos) << log;
  EXPECT_EQ(log.find("/f.bin"), std::string::npos) << "the path travelled in the clear";
}

// A proxy that answers CONNECT with anything but 2xx ends the open with the
// proxy's status as the cause.
TEST(HttpsTransferTest, RefusedConnectNamesTheProxysStatus) {
  testsupport::PlatformRecorder recorder;
  testsupport::ScriptedHttpServer proxy({{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}});
  TransferSession session;
  Options o(session);
  ASSERT_TRUE(SetTransferProxy(o.options, kProxyHttp, "127.0.0.1", "", "", proxy.port()));
  EXPECT_EQ(OpenTransfer(o.options, "https://files.example:8443/f.bin"), nullptr);
  EXPECT_EQ(GetOpenTransferError(), http_error::kTunnelRefused);
  EXPECT_EQ(GetOpenTransferCause(), 403);
  EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT files.example:8443 HTTP/1.1\r\nHost: files.example:8443\r\n", 0), 0u);
}

// A body that the server cuts without close_notify is never complete, with
// a length or without one; with close_notify after the whole body it is.
TEST(HttpsTransferTest, BodyCutWithoutCloseNotifyFails) {
  testsupport::PlatformRecorder recorder;
  struct Row {
    const char* name;
    std::string head;
    bool notify;
    std::string expected;
  } rows[] = {
      {"length announced, cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false,
       "0123456789<failed>"},
      {"no length, cut", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false, "0123456789<failed>"},
      {"no length, close_notify", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true,
       "0123456789"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsTestServer server(
        Certificates().File("server.pem"), Certificates().File("server.key"),
        [&](TlsServerConn& conn, int index) {
          if (!conn.Handshake()) return;
          conn.ReadUntil("\r\n\r\n");
          if (index == 0) {  // the probe
            conn.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            conn.CloseNotify();
            return;
          }
          conn.Write(row.head + "0123456789");
          if (row.notify) conn.CloseNotify();
        },
        2);
    ASSERT_TRUE(server.ok()) << server.error();
    TransferSession session;
    Options o(session);
    ASSERT_TRUE(SetTransferCaFile(o.options, Certificates().File("ca.pem").c_str()));
    TransferHandle h = OpenTransfer(
        o.options, ("https://localhost:" + std::to_string(server.port()) + "/f.bin").c_str());
    ASSERT_NE(h, nullptr) << GetOpenTransferError();
    EXPECT_EQ(ReadFrom(h, 0), row.expected);
    CloseTransfer(h);
    server.Join();
  }
}

// The update run over https with the CA named by SSL_CERT_FILE, as every
// OpenSSL program reads it; an untrusted server leaves nothing behind.
TEST(HttpsUpdateTest, UpdatesOverHttpsWithTheSystemsStoreAndRefusesStrangers) {
  testsupport::TempDir folder;
  testsupport::ScopedCurrentDir cwd(folder.path());
  testsupport::PlatformRecorder recorder;
  auto nginx = StartTlsNginx("server.pem");
  ASSERT_TRUE(nginx);
  ASSERT_TRUE(WriteFile(folder.File("quovel.ini"), "[Version]\nVersion=1.0\n"));
  {
    ScopedEnv trust("SSL_CERT_FILE", Certificates().File("ca.pem"));
    const std::string list = nginx->Url("/f.bin");
    const char* argv[] = {"quovel-updater", list.c_str(), "2.0"};
    EXPECT_EQ(update::RunUpdate(3, argv, RealTransferApi()), 0);
  }
  EXPECT_TRUE(ReadFile(folder.File("f.bin")) == kFile);
  EXPECT_EQ(ReadFile(folder.File("quovel.ini")), "[Version]\nVersion=2.0\n");

  auto stranger = StartTlsNginx("expired.pem");
  ASSERT_TRUE(stranger);
  std::filesystem::remove(folder.File("f.bin"));
  {
    ScopedEnv trust("SSL_CERT_FILE", Certificates().File("ca.pem"));
    const std::string list = stranger->Url("/f.bin");
    const char* argv[] = {"quovel-updater", list.c_str(), "3.0"};
    EXPECT_EQ(update::RunUpdate(3, argv, RealTransferApi()), 0);
  }
  EXPECT_FALSE(testsupport::FileExists(folder.File("f.bin")));
  EXPECT_FALSE(testsupport::FileExists(folder.File("f.bin.bak")));
  EXPECT_EQ(ReadFile(folder.File("quovel.ini")), "[Version]\nVersion=2.0\n");
  EXPECT_TRUE(stranger->LogEntries().empty());
}

}  // namespace
