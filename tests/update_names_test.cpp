// The name an update installs comes from the address alone: its last path
// segment, percent-decoded, without query or fragment. A name that would
// leave the player's folder, name no file, or could not be created on
// Windows is refused before anything touches the network or the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_router.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/update_folder.h"
#include "updater/update.h"

using testsupport::HttpRequest;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::ReplyHead;
using testsupport::RoutedHttpServer;
using testsupport::ScriptedConn;
using testsupport::TempDir;

namespace {

const std::string kFile = PatternBytes(20 * 1024 + 5, 41);

// Serves kFile at every path, and records what was asked.
void ServeAnything(const HttpRequest& r, ScriptedConn& conn) {
  conn.Send(ReplyHead("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(kFile.size())}) +
            (r.method == "GET" ? kFile : ""));
}

class UpdateNamesTest : public ::testing::Test, protected testsupport::UpdateFolder {
 protected:
  RoutedHttpServer server{ServeAnything};

  // The files and folders an update made for the addresses here: anything
  // but quovel.ini and the updater's own bookkeeping (lock, records), which
  // these names never look like.
  std::vector<std::string> Made() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "quovel.ini" || name.rfind("quovel-updater", 0) == 0) continue;
      names.push_back(name);
    }
    return names;
  }
};

TEST_F(UpdateNamesTest, InstallsUnderTheDecodedLastSegment) {
  struct Case {
    const char* path;    // as the address gives it
    const char* name;    // the file installed
    const char* target;  // what goes on the request line
  } cases[] = {
      {"/dl/f.bin?v=2", "f.bin", "/dl/f.bin?v=2"},
      {"/dl/my%20file.bin", "my file.bin", "/dl/my%20file.bin"},
      {"/dl/f.bin#part2", "f.bin", "/dl/f.bin"},
      {"/dl/v2/core.dll?name=x/y.bin&mirror=a\\b", "core.dll",
       "/dl/v2/core.dll?name=x/y.bin&mirror=a%5Cb"},
      {"/dl/100%25.txt", "100%.txt", "/dl/100%25.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = server.Requests().size();
    recorder.clear();
    EXPECT_EQ(RunUpdater(server.Url(c.path)), 0);
    EXPECT_TRUE(ReadFile(Path(c.name)) == kFile);
    EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0.1\n"));
    EXPECT_EQ(Made(), std::vector<std::string>{c.name});
    const std::vector<HttpRequest> requests = server.Requests();
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].target, c.target);
    std::filesystem::remove(Path(c.name));
    std::filesystem::remove(Path("quovel.ini"));
  }
}

TEST_F(UpdateNamesTest, UnsafeNamesAreRefusedBeforeAnyConnection) {
  const char* paths[] = {
      "/dl/",                          // empty
      "/dl/.",                         // "."
      "/dl/%2E%2E",                    // ".."
      "/dl/..%2F..%2FQuovel.exe",      // "../../Quovel.exe"
      "/dl/sub%2Fcore.dll",            // a separator
      "/dl/sub%5Ccore.dll",            // a Windows separator
      "/dl/C%3Acore.dll",              // a drive or stream name
      "/dl/core%00.dll",               // a NUL, the end of a C name
      "/dl/core%0A.dll",               // a control byte
      "/dl/a%3Cb%3E.dll",              // < >
      "/dl/a%22b.dll",                 // "
      "/dl/a%7Cb.dll",                 // |
      "/dl/a%3Fb.dll",                 // ?
      "/dl/a*b.dll",                   // *
      "/dl/con.txt",                   // a device, with an extension
      "/dl/Aux",                       // a device, in any case
      "/dl/COM%C2%B9.dll",             // COM¹, a device too
      "/dl/a.dll.",                    // Windows would drop the dot
      "/dl/a.dll%20",                  // or the space
  };
  ASSERT_TRUE(testsupport::WriteFile(Path("quovel.ini"), "[Version]\nVersion=1.9\n"));
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    recorder.clear();
    const std::string address = server.Url(path);
    EXPECT_EQ(RunUpdater(address), 0);
    EXPECT_EQ(recorder.console(), u8"下载地址中的文件名无效：" + address + "\n");
    EXPECT_EQ(Made(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Version]\nVersion=1.9\n");
  }
  // Every connection would have been answered before its run returned.
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
