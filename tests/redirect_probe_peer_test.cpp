// What nginx says about an address before the file comes: redirects of
// every kind with the Location values servers really send (relative, with
// dot segments, query only), and HEAD refused while GET works.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/fetch.h"
#include "net/http_socket.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/transfer_fetch.h"
#include "support/web_peers.h"
#include "updater/update.h"

using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

const std::string kFile = PatternBytes(150 * 1024 + 7, 81);

// absolute_redirect off: nginx sends each Location as written here.
const char kServerText[] =
    "absolute_redirect off;\n"
    "location = /s301/f.bin { return 301 /files/f.bin; }\n"
    "location = /s302/f.bin { return 302 ../files/f.bin; }\n"
    "location = /s303/f.bin { return 303 \"./../files/./f.bin#part\"; }\n"
    "location = /s307/a/f.bin { return 307 ../../files/f.bin; }\n"
    "location = /s308/f.bin { return 308 //127.0.0.1:$server_port/files/f.bin; }\n"
    "location = /query/f.bin { if ($arg_v != \"3\") { return 302 ?v=3; } }\n"
    "location /head403/ { if ($request_method = HEAD) { return 403; } }\n"
    "location /head405/ { if ($request_method = HEAD) { return 405; } }\n"
    "location /head501/ { if ($request_method = HEAD) { return 501; } }\n"
    "location /head404/ { if ($request_method = HEAD) { return 404; } }\n"
    "location /head410/ { if ($request_method = HEAD) { return 410; } }\n";

class RedirectProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    nginx_ = NginxPeer::Start(kServerText, &error);
    ASSERT_TRUE(nginx_) << error;
    for (const char* path : {"files/f.bin", "query/f.bin", "head403/f.bin", "head405/f.bin",
                             "head501/f.bin", "head404/f.bin", "head410/f.bin"})
      ASSERT_TRUE(nginx_->WriteRootFile(path, kFile));
  }
  static void TearDownTestSuite() { nginx_.reset(); }

  // "METHOD URI STATUS" for the entries after `skip`, once there are `count`.
  static std::vector<std::string> LoggedSince(std::size_t skip, std::size_t count) {
    testsupport::WaitUntil([&] { return nginx_->LogEntries().size() >= skip + count; });
    std::vector<std::string> out;
    const auto log = nginx_->LogEntries();
    for (std::size_t i = skip; i < log.size(); ++i) {
      const std::string& r = log[i].request;
      out.push_back(r.substr(0, r.rfind(' ')) + " " + std::to_string(log[i].status));
    }
    return out;
  }

  static std::unique_ptr<NginxPeer> nginx_;
};
std::unique_ptr<NginxPeer> RedirectProbeTest::nginx_;

// Each redirect is followed to the file, and the update installs it under
// the name of the address it was given.
TEST_F(RedirectProbeTest, EveryRedirectKindIsFollowedToTheFile) {
  const struct Case {
    const char* path;
    const char* target;  // where the file was fetched
  } cases[] = {
      {"/s301/f.bin", "/files/f.bin"},
      {"/s302/f.bin", "/files/f.bin"},
      {"/s303/f.bin", "/files/f.bin"},
      {"/s307/a/f.bin", "/files/f.bin"},
      {"/s308/f.bin", "/files/f.bin"},
      {"/query/f.bin?v=2", "/query/f.bin?v=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir folder;
    testsupport::ScopedCurrentDir cwd(folder.path());
    testsupport::PlatformRecorder recorder;
    const std::size_t before = nginx_->LogEntries().size();
    const std::string list = nginx_->Url(c.path);
    const char* argv[] = {"quovel-updater", list.c_str(), "2.0.1"};
    EXPECT_EQ(update::RunUpdate(3, argv, RealTransferApi()), 0);
    EXPECT_TRUE(ReadFile(folder.File("f.bin")) == kFile);
    EXPECT_EQ(ReadFile(folder.File("quovel.ini")), "[Version]\nVersion=2.0.1\n");
    // One GET to the address, one to the target: no probe before them.
    const std::vector<std::string> logged = LoggedSince(before, 2);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].substr(0, 4), "GET ");
    EXPECT_EQ(logged[1], std::string("GET ") + c.target + " 200");
  }
}

// The probe of OpenTransfer: a HEAD refused with 403, 405 or 501 says
// nothing about the file: its length comes from the head of a GET, and the
// file follows. 404 and 410 say the file is not there: no GET is tried.
TEST_F(RedirectProbeTest, HeadRefusedIsAskedAgainByGet) {
  const struct Case {
    const char* folder;
    bool found;
  } cases[] = {
      {"head403", true}, {"head405", true}, {"head501", true},
      {"head404", false}, {"head410", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    testsupport::PlatformRecorder recorder;
    TempDir dir;
    const std::string path = std::string("/") + c.folder + "/f.bin";
    const std::size_t before = nginx_->LogEntries().size();
    const testsupport::Fetched result = testsupport::FetchAt(nginx_->Url(path), 0);
    const std::vector<std::string> logged = LoggedSince(before, c.found ? 3 : 1);
    if (c.found) {
      EXPECT_TRUE(result.opened) << result.openError;
      EXPECT_EQ(result.length, static_cast<std::int64_t>(kFile.size()));
      EXPECT_TRUE(result.bytes == kFile);
      const std::string refused = std::string(c.folder).substr(4);
      EXPECT_EQ(logged, (std::vector<std::string>{"HEAD " + path + " " + refused,
                                                  "GET " + path + " 200", "GET " + path + " 200"}));
    } else {
      EXPECT_FALSE(result.opened);
      EXPECT_EQ(result.openError, http_error::kStatusFailed);
      for (const std::string& line : logged) EXPECT_EQ(line.substr(0, 5), "HEAD ") << line;
    }
  }
}

}  // namespace
