// orvo-fetch takes its proxy from the environment as curl does, and a user
// who has one set meets it through real proxies: squid for http_proxy,
// microsocks for ALL_PROXY. Every run starts from an environment without
// proxy variables, so only the ones a case names are seen. A proxy that a
// case expects to be passed by is a port held closed: using it would fail.
// The variables' rules as a whole are a table of the decision alone
// (system_proxy_test.cpp); these rows carry a few of them end to end, with
// orvo-fetch's own options.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/socks_peers.h"
#include "support/transfer_fetch.h"
#include "support/web_peers.h"

using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ProgramResult;
using testsupport::ReadFile;
using testsupport::SocksPeer;
using testsupport::SquidPeer;
using testsupport::TempDir;
using testsupport::WebLogEntry;
using testsupport::WriteFile;

namespace {

const std::string kFile = PatternBytes(512 * 1024 + 9, 61);
const char kPath[] = "/pub/file.bin";
// Redirects to the file on another name of the same server.
const char kRedirects[] =
    "location = /to-localhost { return 302 http://localhost:$server_port/pub/file.bin; }\n"
    "location = /to-loopback { return 302 http://127.0.0.1:$server_port/pub/file.bin; }\n";

enum class Route { kDirect, kSquid, kSocks, kSocksWithLogin };

class OrvoFetchProxyEnvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    nginx_ = NginxPeer::Start(kRedirects, &error);
    ASSERT_TRUE(nginx_) << error;
    ASSERT_TRUE(nginx_->WriteRootFile(std::string(kPath).substr(1), kFile));
    squid_ = SquidPeer::Start(&error);
    ASSERT_TRUE(squid_) << error;
    socks_ = testsupport::StartMicrosocks("", "", &error);
    ASSERT_TRUE(socks_) << error;
    socksWithLogin_ = testsupport::StartMicrosocks("fetcher", "s3cret", &error);
    ASSERT_TRUE(socksWithLogin_) << error;
    closed_ = std::make_unique<testsupport::ClosedPort>();
  }
  static void TearDownTestSuite() {
    squid_.reset();
    socks_.reset();
    socksWithLogin_.reset();
    nginx_.reset();
    closed_.reset();
  }

  TempDir out;
  const std::string output = out.File("file.bin");

  static std::string Squid() { return "127.0.0.1:" + std::to_string(squid_->port()); }
  static std::string Socks() { return "127.0.0.1:" + std::to_string(socks_->port()); }
  static std::string SocksWithLogin() {
    return "127.0.0.1:" + std::to_string(socksWithLogin_->port());
  }
  static std::string Closed() { return "127.0.0.1:" + std::to_string(closed_->port()); }

  // Runs orvo-fetch on the nginx file with only the given proxy variables.
  ProgramResult Fetch(const std::vector<std::string>& options, const std::vector<std::string>& env,
                      const std::string& url = nginx_->Url(kPath)) {
    std::vector<std::string> args = {ORVO_FETCH_BINARY, "--retries", "1"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(url);
    args.push_back(output);
    std::vector<std::string> environment = testsupport::kProxyVariables;
    environment.insert(environment.end(), env.begin(), env.end());
    return testsupport::RunProgram(args, environment);
  }

  // squid's requests for the file.
  static std::vector<WebLogEntry> SquidEntries() {
    std::vector<WebLogEntry> entries;
    for (const WebLogEntry& e : squid_->LogEntries())
      if (e.request.find(kPath) != std::string::npos) entries.push_back(e);
    return entries;
  }
  // How often a microsocks instance connected a client to nginx.
  static std::size_t SocksConnects(const SocksPeer& peer) {
    const std::string log = peer.Log();
    const std::string needle = "connected to 127.0.0.1:" + std::to_string(nginx_->port());
    std::size_t count = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++count;
    return count;
  }

  static std::unique_ptr<NginxPeer> nginx_;
  static std::unique_ptr<SquidPeer> squid_;
  static std::unique_ptr<SocksPeer> socks_, socksWithLogin_;
  static std::unique_ptr<testsupport::ClosedPort> closed_;
};
std::unique_ptr<NginxPeer> OrvoFetchProxyEnvTest::nginx_;
std::unique_ptr<SquidPeer> OrvoFetchProxyEnvTest::squid_;
std::unique_ptr<SocksPeer> OrvoFetchProxyEnvTest::socks_;
std::unique_ptr<SocksPeer> OrvoFetchProxyEnvTest::socksWithLogin_;
std::unique_ptr<testsupport::ClosedPort> OrvoFetchProxyEnvTest::closed_;

TEST_F(OrvoFetchProxyEnvTest, TheProxyComesFromTheEnvironmentAsCurlReadsIt) {
  const struct Case {
    const char* what;
    std::vector<std::string> env;
    std::vector<std::string> options;
    Route route;
  } cases[] = {
      {"http_proxy", {"http_proxy=http://" + Squid()}, {}, Route::kSquid},
      {"http_proxy with a login", {"http_proxy=http://user:secret@" + Squid() + "/"}, {},
       Route::kSquid},
      {"no_proxy names the host", {"http_proxy=http://" + Closed(), "no_proxy=127.0.0.1"}, {},
       Route::kDirect},
      {"--noproxy", {"http_proxy=http://" + Closed()}, {"--noproxy", "127.0.0.1"}, Route::kDirect},
      {"--noproxy replaces no_proxy", {"http_proxy=http://" + Squid(), "no_proxy=127.0.0.1"},
       {"--noproxy", "example.org"}, Route::kSquid},
      {"--http-proxy wins", {"http_proxy=http://" + Closed()}, {"--http-proxy", Squid()},
       Route::kSquid},
      {"--socks5 wins", {"http_proxy=http://" + Closed(), "ALL_PROXY=socks5h://" + Closed()},
       {"--socks5", Socks()}, Route::kSocks},
      {"ALL_PROXY socks5h://", {"ALL_PROXY=socks5h://" + Socks()}, {}, Route::kSocks},
      {"ALL_PROXY with a login",
       {"ALL_PROXY=socks5h://fetcher:s3cret@" + SocksWithLogin()}, {}, Route::kSocksWithLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t squidBefore = SquidEntries().size();
    const std::size_t socksBefore = SocksConnects(*socks_);
    const std::size_t loginBefore = SocksConnects(*socksWithLogin_);
    ProgramResult run = Fetch(c.options, c.env);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(ReadFile(output) == kFile);
    if (c.route == Route::kSquid)
      testsupport::WaitUntil([&] { return SquidEntries().size() >= squidBefore + 1; });
    const std::vector<WebLogEntry> squid = SquidEntries();
    if (c.route == Route::kSquid) {
      // The one request, through squid.
      ASSERT_EQ(squid.size(), squidBefore + 1) << squid_->Log();
      EXPECT_EQ(squid[squidBefore].request.substr(0, 4), "GET ");
      EXPECT_EQ(squid[squidBefore].status, 200);
    } else {
      EXPECT_EQ(squid.size(), squidBefore) << squid_->Log();
    }
    EXPECT_EQ(SocksConnects(*socks_) > socksBefore, c.route == Route::kSocks) << socks_->Log();
    EXPECT_EQ(SocksConnects(*socksWithLogin_) > loginBefore, c.route == Route::kSocksWithLogin)
        << socksWithLogin_->Log();
  }
}

TEST_F(OrvoFetchProxyEnvTest, ContinuesThroughSquidWithARange) {
  ASSERT_TRUE(testsupport::KeepPartOf(nginx_->Url(kPath), output, 200000));
  const std::size_t before = SquidEntries().size();
  ProgramResult run = Fetch({"--continue"}, {"http_proxy=http://" + Squid()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(ReadFile(output) == kFile);
  testsupport::WaitUntil([&] { return SquidEntries().size() >= before + 2; });
  testsupport::WaitUntil([&] {
    const auto log = nginx_->LogEntries();
    return !log.empty() && log.back().range != "-";
  });
  const std::vector<WebLogEntry> squid = SquidEntries();
  ASSERT_GT(squid.size(), before) << squid_->Log();
  EXPECT_EQ(squid.back().status, 206);
  EXPECT_EQ(squid.back().range, "bytes=200000-");
  const std::vector<testsupport::NginxLogEntry> nginx = nginx_->LogEntries();
  ASSERT_FALSE(nginx.empty());
  EXPECT_EQ(nginx.back().range, "bytes=200000-");
}

// Each request goes by its own host, a redirect's too: from the host that
// no_proxy names to one it does not, squid carries the second hop alone;
// the other way round, the first alone.
TEST_F(OrvoFetchProxyEnvTest, EachRedirectHopGoesByItsOwnHost) {
  const std::string server = "http://localhost:" + std::to_string(nginx_->port());
  const std::string loopback = "http://127.0.0.1:" + std::to_string(nginx_->port());
  const struct Case {
    std::string url;
    std::vector<std::string> squidCarries;
  } cases[] = {
      {loopback + "/to-localhost", {"GET " + server + kPath}},
      {server + "/to-loopback", {"GET " + server + "/to-loopback"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = squid_->LogEntries().size();
    ProgramResult run = Fetch({}, {"http_proxy=http://" + Squid(), "no_proxy=127.0.0.1"}, c.url);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(ReadFile(output) == kFile);
    testsupport::WaitUntil(
        [&] { return squid_->LogEntries().size() >= before + c.squidCarries.size(); });
    const std::vector<WebLogEntry> log = squid_->LogEntries();
    std::vector<std::string> carried;  // the requests for nginx (not squid's own lines)
    for (std::size_t i = before; i < log.size(); ++i)
      if (log[i].request.find(std::to_string(nginx_->port())) != std::string::npos)
        carried.push_back(log[i].request);
    EXPECT_EQ(carried, c.squidCarries) << squid_->Log();
  }
}

// A proxy the environment names but that cannot be reached fails the
// fetch: the file never goes around it.
TEST_F(OrvoFetchProxyEnvTest, UnreachableProxyFromTheEnvironmentFails) {
  const struct Case {
    std::string variable;
    std::string expected;  // part of the one error line
  } cases[] = {
      {"http_proxy=http://",
       "the proxy could not be reached: the connection was refused or timed out "
       "(connection refused) (error code -3000, cause 4)"},
      {"ALL_PROXY=socks5h://",
       "SOCKS proxy unreachable: the connection was refused or timed out (connection refused) "
       "(error code -3001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    ProgramResult run = Fetch({}, {c.variable + Closed()});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
  }
}

}  // namespace
