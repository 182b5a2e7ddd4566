// The updater takes its proxy from the environment as orvo-fetch does
// (http_proxy in lower case only, https_proxy, all_proxy, no_proxy), for
// each request on its own, a redirect's too: the update run in-process,
// its pauses recorded, against nginx through squid. A proxy that cannot be
// reached fails the file in words that name it; nothing goes around it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/update_folder.h"
#include "support/web_peers.h"
#include "updater/run_log.h"

using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::SquidPeer;

namespace {

const std::string kCore = PatternBytes(200 * 1024 + 17, 29);
const char kRedirect[] =
    "location = /to-localhost/QuovelCore.dll { return 302 "
    "http://localhost:$server_port/QuovelCore.dll; }\n";

class UpdaterProxyTest : public ::testing::Test, protected testsupport::UpdateFolder {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    nginx_ = NginxPeer::Start(kRedirect, &error);
    ASSERT_TRUE(nginx_) << error;
    ASSERT_TRUE(nginx_->WriteRootFile("QuovelCore.dll", kCore));
    squid_ = SquidPeer::Start(&error);
    ASSERT_TRUE(squid_) << error;
  }
  static void TearDownTestSuite() {
    squid_.reset();
    nginx_.reset();
  }

  // Only the variables a case names are set.
  std::vector<std::unique_ptr<ScopedEnv>> Environment(const std::vector<std::string>& set) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const std::string& name : testsupport::kProxyVariables)
      env.push_back(std::make_unique<ScopedEnv>(name.c_str(), nullptr));
    for (const std::string& assignment : set) {
      const std::size_t equals = assignment.find('=');
      env.push_back(std::make_unique<ScopedEnv>(assignment.substr(0, equals).c_str(),
                                                assignment.substr(equals + 1).c_str()));
    }
    return env;
  }

  // squid's requests for nginx's files, from the given entry on.
  static std::vector<std::string> Carried(std::size_t from) {
    std::vector<std::string> carried;
    const auto log = squid_->LogEntries();
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i].request.find(":" + std::to_string(nginx_->port()) + "/") != std::string::npos)
        carried.push_back(log[i].request);
    return carried;
  }

  static std::unique_ptr<NginxPeer> nginx_;
  static std::unique_ptr<SquidPeer> squid_;
};
std::unique_ptr<NginxPeer> UpdaterProxyTest::nginx_;
std::unique_ptr<SquidPeer> UpdaterProxyTest::squid_;

TEST_F(UpdaterProxyTest, EachRequestGoesByTheProxyTheEnvironmentNamesForIt) {
  const std::string squid = "127.0.0.1:" + std::to_string(squid_->port());
  const std::string direct = "http://127.0.0.1:" + std::to_string(nginx_->port());
  const std::string byName = "http://localhost:" + std::to_string(nginx_->port());
  const struct Row {
    const char* what;
    std::vector<std::string> env;
    std::string url;
    std::vector<std::string> squidCarries;
    std::string logged;  // the route the log names for the first request
  } rows[] = {
      {"http_proxy", {"http_proxy=http://" + squid}, direct + "/QuovelCore.dll",
       {"GET " + direct + "/QuovelCore.dll"}, "through HTTP proxy " + squid + " (http_proxy)"},
      {"a login in http_proxy is never logged", {"http_proxy=http://me:s3cret@" + squid},
       direct + "/QuovelCore.dll", {"GET " + direct + "/QuovelCore.dll"},
       "through HTTP proxy " + squid + " (http_proxy)"},
      {"HTTP_PROXY is not read", {"HTTP_PROXY=http://" + squid}, direct + "/QuovelCore.dll", {},
       "direct"},
      {"all_proxy", {"all_proxy=http://" + squid}, direct + "/QuovelCore.dll",
       {"GET " + direct + "/QuovelCore.dll"}, "through HTTP proxy " + squid + " (all_proxy)"},
      {"no_proxy names the host", {"http_proxy=http://" + squid, "no_proxy=127.0.0.1"},
       direct + "/QuovelCore.dll", {}, "direct"},
      // The first hop goes directly, the redirect to another host through squid.
      {"a redirect hop by its own host", {"http_proxy=http://" + squid, "no_proxy=127.0.0.1"},
       direct + "/to-localhost/QuovelCore.dll", {"GET " + byName + "/QuovelCore.dll"}, "direct"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::UpdateFolder folder;
    const auto env = Environment(row.env);
    const std::size_t before = squid_->LogEntries().size();
    EXPECT_EQ(folder.RunUpdater(row.url, "2.1"), 0);
    EXPECT_TRUE(ReadFile(folder.Path("QuovelCore.dll")) == kCore);
    testsupport::WaitUntil([&] { return Carried(before).size() >= row.squidCarries.size(); });
    EXPECT_EQ(Carried(before), row.squidCarries) << squid_->Log();
    const std::string log = ReadFile(folder.Path(update::kLogFile));
    EXPECT_NE(log.find("request " + row.url + ": " + row.logged + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  }
}

// A proxy the environment names that cannot be reached fails the file,
// named on the console and in the log; the server never hears of the run
// and nothing is installed.
TEST_F(UpdaterProxyTest, AProxyThatCannotBeReachedIsNamedAndNeverGoneAround) {
  const testsupport::ClosedPort closed;
  const std::string proxy = "127.0.0.1:" + std::to_string(closed.port());
  const auto env = Environment({"http_proxy=http://" + proxy});
  const std::size_t served = nginx_->LogEntries().size();
  EXPECT_EQ(RunUpdater(nginx_->Url("/QuovelCore.dll"), "2.1"), 0);
  EXPECT_FALSE(testsupport::FileExists(Path("QuovelCore.dll")));
  EXPECT_FALSE(testsupport::FileExists(Path("quovel.ini")));
  EXPECT_EQ(nginx_->LogEntries().size(), served);
  const std::string words = u8"无法连接代理服务器 " + proxy + u8"，请检查代理设置！\n";
  EXPECT_NE(recorder.console().find(words), std::string::npos) << recorder.console();
  const std::string log = ReadFile(Path(update::kLogFile));
  EXPECT_NE(log.find("failed, code -3000 (connection refused), " + words), std::string::npos) << log;
  EXPECT_NE(log.find("through HTTP proxy " + proxy + " (http_proxy)"), std::string::npos) << log;
}

}  // namespace
