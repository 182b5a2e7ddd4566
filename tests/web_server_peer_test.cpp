// The same downloads from the three HTTP servers most releases sit behind:
// nginx, Apache and lighttpd, each started from its own configuration on
// loopback. Fresh and resumed, through the fetch core and through the
// update run, byte-identical; each server's log shows what was asked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/fetch.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/transfer_fetch.h"
#include "support/update_folder.h"
#include "support/web_peers.h"
#include "updater/update.h"

using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WebLogEntry;
using testsupport::WebPeer;
using testsupport::WriteFile;

namespace {

const std::string kCore = PatternBytes(1024 * 1024 + 4321, 51);

// What a test needs of a server, whichever it is.
struct Server {
  std::string name;
  std::function<std::string(const std::string&)> url;
  std::function<std::vector<WebLogEntry>()> log;
  std::function<std::string()> diagnostics;
  // It names a release (ETag or Last-Modified); lighttpd as started here
  // gives neither, and a part kept from it is fetched afresh.
  bool marked = true;
};

class WebServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    nginx_ = NginxPeer::Start("", &error);
    ASSERT_TRUE(nginx_) << error;
    apache_ = WebPeer::StartApache("", &error);
    ASSERT_TRUE(apache_) << error;
    lighttpd_ = WebPeer::StartLighttpd("", &error);
    ASSERT_TRUE(lighttpd_) << error;
    ASSERT_TRUE(nginx_->WriteRootFile("q/QuovelCore.dll", kCore));
    ASSERT_TRUE(apache_->WriteRootFile("q/QuovelCore.dll", kCore));
    ASSERT_TRUE(lighttpd_->WriteRootFile("q/QuovelCore.dll", kCore));
    // A release published a while ago: Apache marks a file changed within
    // the last second with a weak ETag and refuses its date in If-Range
    // (it could still change within that second), so every resume of it
    // would rightly start afresh.
    for (const std::string& root : {nginx_->root(), apache_->root(), lighttpd_->root()}) {
      const std::filesystem::path file = std::filesystem::u8path(root + "/q/QuovelCore.dll");
      std::filesystem::last_write_time(
          file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
  }
  static void TearDownTestSuite() {
    nginx_.reset();
    apache_.reset();
    lighttpd_.reset();
  }

  static std::vector<Server> Servers() {
    NginxPeer* nginx = nginx_.get();
    std::vector<Server> servers = {
        {"nginx", [nginx](const std::string& p) { return nginx->Url(p); },
         [nginx] {
           std::vector<WebLogEntry> entries;
           for (const auto& e : nginx->LogEntries())
             entries.push_back({e.request, e.status, e.range});
           return entries;
         },
         [nginx] { return ReadFile(nginx->errorLogPath()); }},
    };
    for (WebPeer* peer : {apache_.get(), lighttpd_.get()})
      servers.push_back({peer->name(), [peer](const std::string& p) { return peer->Url(p); },
                         [peer] { return peer->LogEntries(); }, [peer] { return peer->Log(); },
                         peer != lighttpd_.get()});
    return servers;
  }

  // The entries a server logged after the first `skip`, as "REQUEST STATUS
  // RANGE", once there are at least `count` of them.
  static std::vector<std::string> Since(const Server& server, std::size_t skip, std::size_t count) {
    testsupport::WaitUntil([&] { return server.log().size() >= skip + count; });
    std::vector<std::string> out;
    const std::vector<WebLogEntry> log = server.log();
    for (std::size_t i = skip; i < log.size(); ++i)
      out.push_back(log[i].request + " " + std::to_string(log[i].status) + " " + log[i].range);
    return out;
  }

  static std::unique_ptr<NginxPeer> nginx_;
  static std::unique_ptr<WebPeer> apache_, lighttpd_;
};
std::unique_ptr<NginxPeer> WebServerTest::nginx_;
std::unique_ptr<WebPeer> WebServerTest::apache_;
std::unique_ptr<WebPeer> WebServerTest::lighttpd_;

// Records where a fetch started and whether it started over.
class Watch : public FetchObserver {
 public:
  void Opened(std::int64_t length, std::int64_t offset) override {
    this->length = length;
    this->offset = offset;
  }
  void StartingOver(std::int64_t) override { startedOver = true; }
  std::int64_t length = -2, offset = -2;
  bool startedOver = false;
};

TEST_F(WebServerTest, FetchCoreDownloadsAndResumesByteIdentical) {
  struct Case {
    const char* what;
    std::size_t kept;  // bytes of the staging file before the fetch
  } cases[] = {{"fresh", 0}, {"resumed", 300001}};
  for (const Server& server : Servers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(server.name + ", " + c.what);
      testsupport::PlatformRecorder recorder;
      TempDir dir;
      const std::string path = dir.File("QuovelCore.dll.bak");
      if (c.kept > 0) {
        ASSERT_TRUE(testsupport::KeepPartOf(server.url("/q/QuovelCore.dll"), path,
                                            static_cast<std::int64_t>(c.kept)));
      }
      const std::size_t logged = server.log().size();
      Watch watch;
      const FetchResult result = FetchToFile(RealTransferApi(), server.url("/q/QuovelCore.dll"),
                                             path, FetchRhythm(), watch);
      EXPECT_EQ(result.end, FetchEnd::kComplete) << result.error << "\n" << server.diagnostics();
      const std::size_t resumedAt = server.marked ? c.kept : 0;
      EXPECT_EQ(watch.length, static_cast<std::int64_t>(kCore.size()));
      EXPECT_EQ(watch.offset, static_cast<std::int64_t>(resumedAt));
      EXPECT_FALSE(watch.startedOver);
      EXPECT_TRUE(ReadFile(path) == kCore);
      const std::string get = resumedAt > 0 ? "GET /q/QuovelCore.dll HTTP/1.1 206 bytes=" +
                                               std::to_string(c.kept) + "-"
                                         : "GET /q/QuovelCore.dll HTTP/1.1 200 -";
      EXPECT_EQ(Since(server, logged, 1), std::vector<std::string>{get}) << server.diagnostics();
      EXPECT_TRUE(recorder.sleeps().empty());
    }
  }
}

class WebServerUpdateTest : public WebServerTest, protected testsupport::UpdateFolder {};

// The update run against each server: nothing kept, a partial staging file
// (continued with a Range where the server names its release, else fetched
// afresh), and a complete one (whatever the server answers
// at that offset, the installed file is the server's).
TEST_F(WebServerUpdateTest, InstallsFromEachServerFreshResumedAndComplete) {
  const std::size_t sizes[] = {0, 500000, kCore.size()};
  for (const Server& server : Servers()) {
    for (const std::size_t kept : sizes) {
      SCOPED_TRACE(server.name + ", staging file of " + std::to_string(kept) + " bytes");
      std::filesystem::remove_all(Path("bak"));
      std::filesystem::remove(Path("quovel.ini"));
      ASSERT_TRUE(WriteFile(Path("QuovelCore.dll"), "old core"));
      if (kept > 0) {
        ASSERT_TRUE(testsupport::KeepPartOf(server.url("/q/QuovelCore.dll"),
                                            Path("QuovelCore.dll.bak"),
                                            static_cast<std::int64_t>(kept)));
      }
      const std::size_t logged = server.log().size();
      recorder.clear();

      EXPECT_EQ(RunUpdater(server.url("/q/QuovelCore.dll")), 0);
      EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == kCore) << server.diagnostics();
      EXPECT_EQ(ReadFile(Path("bak/QuovelCore.dll")), "old core");
      EXPECT_FALSE(testsupport::FileExists(Path("QuovelCore.dll.bak")));
      EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Version]\nVersion=2.0.1\n");
      const std::vector<std::string> log = Since(server, logged, 1);
      ASSERT_GE(log.size(), 1u);
      EXPECT_EQ(log.front().rfind("GET ", 0), 0u) << log.front();
      if (kept == 0 || (!server.marked && kept < kCore.size())) {
        EXPECT_EQ(log.back(), "GET /q/QuovelCore.dll HTTP/1.1 200 -");
      } else if (kept < kCore.size()) {
        EXPECT_EQ(log.back(),
                  "GET /q/QuovelCore.dll HTTP/1.1 206 bytes=" + std::to_string(kept) + "-");
      }
      // A partial staging file is never fetched from anywhere but its size.
      for (const std::string& line : log) {
        if (line.rfind("GET ", 0) == 0 && server.marked && kept > 0 && kept < kCore.size()) {
          EXPECT_NE(line.find("bytes=" + std::to_string(kept) + "-"), std::string::npos) << line;
        }
      }
    }
  }
}

// webfs answers a range at a complete file's end with a 206 whose
// Content-Range runs backwards ("bytes N-(N-1)/N"). It continues nothing: a
// complete kept file costs one download, and the release installs.
TEST_F(WebServerUpdateTest, ABackwardsRangeFromWebfsCostsADownloadNotTheRelease) {
  std::string error;
  const std::unique_ptr<WebPeer> webfs = WebPeer::StartWebfs(&error);
  ASSERT_TRUE(webfs) << error;
  ASSERT_TRUE(webfs->WriteRootFile("q/QuovelCore.dll", kCore));
  const std::string url = webfs->Url("/q/QuovelCore.dll");
  ASSERT_TRUE(testsupport::KeepPartOf(url, Path("QuovelCore.dll.bak"),
                                      static_cast<std::int64_t>(kCore.size())));
  const std::size_t logged = webfs->LogEntries().size();
  EXPECT_EQ(RunUpdater(url), 0);
  EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == kCore);
  EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Version]\nVersion=2.0.1\n");
  testsupport::WaitUntil([&] { return webfs->LogEntries().size() >= logged + 2; });
  const std::vector<WebLogEntry> log = webfs->LogEntries();
  std::vector<std::string> answers;
  for (std::size_t i = logged; i < log.size(); ++i)
    answers.push_back(log[i].request + " " + std::to_string(log[i].status) + " " + log[i].range);
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "GET /q/QuovelCore.dll HTTP/1.1 206 bytes=" + std::to_string(kCore.size()) + "-",
                         "GET /q/QuovelCore.dll HTTP/1.1 200 -"}))
      << webfs->Log();
}

}  // namespace
