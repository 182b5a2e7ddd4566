// The whole update over HTTP against a real nginx: the update run of the
// program, in-process so that its pauses are recorded instead of slept, with
// real sockets, real files and a stand-in player.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/transfer_fetch.h"
#include "support/update_folder.h"
#include "updater/update.h"

using testsupport::FileExists;
using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The console texts, byte for byte as the user sees them.
const std::string kBadArgumentsText = u8"参数不正确，请输入下载地址！";
const std::string kOpenFailedText = u8"打开网址失败，请稍候再试！";

const std::string kCore = PatternBytes(300 * 1024 + 123, 7);
const std::string kReadme = "Quovel 2.0.1\nNew: faster start.\n";

class UpdaterHttpTest : public ::testing::Test, protected testsupport::UpdateFolder {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    nginx_ = NginxPeer::Start(
        "location /plain/ { max_ranges 0; }\n"
        "location = /moved/QuovelCore.dll { return 302 /QuovelCore.dll; }\n"
        "location = /relative/QuovelCore.dll { absolute_redirect off; return 302 /QuovelCore.dll; }\n"
        "location = /loop/a.dll { return 302 /loop2/a.dll; }\n"
        "location = /loop2/a.dll { return 302 /loop/a.dll; }\n"
        "location = /empty/Quovel.exe { return 204; }\n"
        "location = /unchanged/Quovel.exe { return 304; }\n",
        &error);
    ASSERT_TRUE(nginx_) << error;
    ASSERT_TRUE(nginx_->WriteRootFile("QuovelCore.dll", kCore));
    ASSERT_TRUE(nginx_->WriteRootFile("plain/QuovelCore.dll", kCore));
    ASSERT_TRUE(nginx_->WriteRootFile("readme.txt", kReadme));
  }
  static void TearDownTestSuite() { nginx_.reset(); }

  static std::string Url(const std::string& path) { return nginx_->Url(path); }

  std::unique_ptr<testsupport::MarkerFifo> InstallStandInPlayer() {
    EXPECT_TRUE(WriteFile(Path("Quovel.exe"),
                          "#!/bin/sh\necho started > \"$(dirname \"$0\")/player-started\"\n"));
    std::filesystem::permissions(Path("Quovel.exe"), std::filesystem::perms::owner_all);
    return std::make_unique<testsupport::MarkerFifo>(Path("player-started"));
  }

  // The requests nginx logged for a path, as "METHOD range".
  static std::vector<std::string> Logged(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : nginx_->LogEntries())
      if (e.request.find(" " + path + " ") != std::string::npos)
        out.push_back(e.request.substr(0, e.request.find(' ')) + " " + e.range);
    return out;
  }

  // The staging file that a run interrupted after bytes of path left, with
  // the record of nginx's answer beside it.
  void KeepCore(const std::string& path, std::int64_t bytes) {
    ASSERT_TRUE(testsupport::KeepPartOf(Url(path), Path("QuovelCore.dll.bak"), bytes));
  }

  static std::unique_ptr<NginxPeer> nginx_;
};
std::unique_ptr<NginxPeer> UpdaterHttpTest::nginx_;

TEST_F(UpdaterHttpTest, InstallsEveryFileWithBackupsThenWritesTheVersionAndStartsThePlayer) {
  auto player = InstallStandInPlayer();
  ASSERT_TRUE(WriteFile(Path("QuovelCore.dll"), "old core"));
  ASSERT_TRUE(WriteFile(Path("quovel.ini"), "[Player]\nVolume=80\n[Version]\nVersion=1.9\n"));
  testsupport::OpenWatch exec(Path("Quovel.exe"));
  ASSERT_TRUE(exec.ok());

  EXPECT_EQ(RunUpdater(Url("/QuovelCore.dll") + "(;)" + Url("/readme.txt")), 0);
  EXPECT_TRUE(exec.Opened());  // the start, seen before the run returned

  EXPECT_EQ(ReadFile(Path("QuovelCore.dll")), kCore);
  EXPECT_EQ(ReadFile(Path("readme.txt")), kReadme);
  EXPECT_EQ(ReadFile(Path("bak/QuovelCore.dll")), "old core");
  EXPECT_FALSE(FileExists(Path("bak/readme.txt")));
  EXPECT_FALSE(FileExists(Path("QuovelCore.dll.bak")));
  EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Player]\nVolume=80\n[Version]\nVersion=2.0.1\n");
  EXPECT_EQ(player->Read(testsupport::kWaitMs), "started\n");
  // Progress lines came with the big file, each after a clearing: done and
  // left in KB, together the file's size. The pauses were asked for, not slept.
  const std::string console = recorder.console();
  const std::regex line(u8"\\[clear\\]已经下载：([0-9]+)KB,剩余：([0-9]+)KB,请等待\\.\\.\\.\n");
  int lines = 0;
  for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it) {
    ++lines;
    const long long sum = std::stoll((*it)[1]) + std::stoll((*it)[2]);
    const long long kb = static_cast<long long>(kCore.size() / 1024);
    EXPECT_TRUE(sum == kb || sum == kb - 1) << it->str();
  }
  EXPECT_GT(lines, 0) << console;
  EXPECT_EQ(std::regex_replace(console, line, ""), "");  // nothing but progress lines
  EXPECT_TRUE(recorder.sleeps().empty());  // no pause after a start that succeeded
}

// One request per file: the run asks no probe before its GET, and each
// GET stands in its connection's order (nginx numbers a connection's
// requests from 1).
TEST_F(UpdaterHttpTest, ThreeFilesCostThreeGetsAndNoHead) {
  ASSERT_TRUE(nginx_->WriteRootFile("skin.dat", kReadme + kReadme));
  const std::size_t before = nginx_->LogEntries().size();
  EXPECT_EQ(RunUpdater(Url("/QuovelCore.dll") + "(;)" + Url("/readme.txt") + "(;)" +
                       Url("/skin.dat")),
            0);
  EXPECT_EQ(ReadFile(Path("QuovelCore.dll")), kCore);
  EXPECT_EQ(ReadFile(Path("readme.txt")), kReadme);
  EXPECT_EQ(ReadFile(Path("skin.dat")), kReadme + kReadme);
  const std::vector<testsupport::NginxLogEntry> all = nginx_->LogEntries();
  const std::vector<testsupport::NginxLogEntry> run(all.begin() + before, all.end());
  std::vector<std::string> requests;
  std::map<std::string, int> perConnection;
  for (const auto& e : run) {
    requests.push_back(e.method + " " + e.request.substr(e.request.find(' ') + 1));
    EXPECT_EQ(e.connectionRequests, ++perConnection[e.connection]) << e.request;
  }
  EXPECT_LE(perConnection.size(), update::kParallelFetches);
  std::sort(requests.begin(), requests.end());  // fetched side by side
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /QuovelCore.dll HTTP/1.1",
                                                "GET /readme.txt HTTP/1.1",
                                                "GET /skin.dat HTTP/1.1"}));
  EXPECT_TRUE(recorder.sleeps().empty());
}

TEST_F(UpdaterHttpTest, ResumesAPartialStagingFileWithARange) {
  KeepCore("/QuovelCore.dll", 100000);
  EXPECT_EQ(RunUpdater(Url("/QuovelCore.dll")), 0);
  EXPECT_EQ(ReadFile(Path("QuovelCore.dll")), kCore);
  const auto logged = Logged("/QuovelCore.dll");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "GET bytes=100000-");
}

TEST_F(UpdaterHttpTest, ServerThatIgnoresRangesStillGivesAByteIdenticalFile) {
  KeepCore("/plain/QuovelCore.dll", 100000);
  const std::size_t before = Logged("/plain/QuovelCore.dll").size();
  EXPECT_EQ(RunUpdater(Url("/plain/QuovelCore.dll")), 0);
  EXPECT_EQ(ReadFile(Path("QuovelCore.dll")), kCore);
  // The ranged GET was answered with the whole file, which the file became.
  const auto logged = Logged("/plain/QuovelCore.dll");
  EXPECT_EQ(std::vector<std::string>(logged.begin() + static_cast<std::ptrdiff_t>(before), logged.end()),
            std::vector<std::string>{"GET bytes=100000-"});
}

TEST_F(UpdaterHttpTest, FollowsAbsoluteAndRelativeRedirects) {
  for (const char* path : {"/moved/QuovelCore.dll", "/relative/QuovelCore.dll"}) {
    SCOPED_TRACE(path);
    std::filesystem::remove(Path("QuovelCore.dll"));
    EXPECT_EQ(RunUpdater(Url(path)), 0);
    EXPECT_EQ(ReadFile(Path("QuovelCore.dll")), kCore);
    EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Version]\nVersion=2.0.1\n");
  }
}

TEST_F(UpdaterHttpTest, FailingLastAddressLeavesTheVersionAndThePlayerAlone) {
  // An empty last address names no file: refused before any request.
  const std::string badName = "下载地址中的文件名无效：\n";
  struct Case {
    const char* what;
    std::string list;
    std::string message;
    std::int32_t code = 0;  // the failure's code in the log, when not 0
  } cases[] = {
      {"last address missing", Url("/readme.txt") + "(;)" + Url("/missing.dll"), kOpenFailedText},
      {"redirect loop", Url("/readme.txt") + "(;)" + Url("/loop/a.dll"), kOpenFailedText},
      {"list ending with the separator", Url("/readme.txt") + "(;)", badName},
      // No file in the answer is no empty player: the release fails.
      {"204 to the player's GET", Url("/readme.txt") + "(;)" + Url("/empty/Quovel.exe"),
       kOpenFailedText, -230},
      {"304 to the player's GET", Url("/readme.txt") + "(;)" + Url("/unchanged/Quovel.exe"),
       kOpenFailedText, -231},
      // Fetched side by side, one of four failing: the others stay staged.
      {"one of four missing", Url("/extra.dat") + "(;)" + Url("/missing.dll") + "(;)" +
                                  Url("/readme.txt") + "(;)" + Url("/QuovelCore.dll"),
       kOpenFailedText},
  };
  ASSERT_TRUE(nginx_->WriteRootFile("extra.dat", kReadme + kCore));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto player = InstallStandInPlayer();
    testsupport::OpenWatch exec(Path("Quovel.exe"));
    ASSERT_TRUE(exec.ok());
    ASSERT_TRUE(WriteFile(Path("quovel.ini"), "[Version]\nVersion=1.9\n"));
    recorder.clear();
    EXPECT_EQ(RunUpdater(c.list), 0);
    // The earlier address came whole but waits staged: no part of a release goes in.
    EXPECT_FALSE(FileExists(Path("readme.txt")));
    EXPECT_EQ(ReadFile(Path("readme.txt.bak")), kReadme);
    EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Version]\nVersion=1.9\n");
    EXPECT_NE(recorder.console().find(c.message), std::string::npos);
    if (c.code != 0) {
      EXPECT_NE(ReadFile(Path("quovel-updater.log")).find("failed, code " + std::to_string(c.code)),
                std::string::npos);
    }
    // A start would have opened the player's file before the run returned.
    EXPECT_FALSE(exec.Opened());
    EXPECT_NE(ReadFile(Path("Quovel.exe")).find("player-started"), std::string::npos);
    std::filesystem::remove(Path("player-started"));
    for (const char* name : {"readme.txt", "extra.dat", "QuovelCore.dll"}) {
      std::filesystem::remove(Path(std::string(name) + ".bak"));
      std::filesystem::remove(Path(std::string(name) + ".bak.resume"));
    }
  }
}

TEST_F(UpdaterHttpTest, UnsupportedAddressIsTriedThreeTimesASecondApart) {
  ASSERT_TRUE(WriteFile(Path("quovel.ini"), "[Version]\nVersion=1.9\n"));
  EXPECT_EQ(RunUpdater("gopher://127.0.0.1/QuovelCore.dll"), 0);
  EXPECT_EQ(recorder.sleeps(), (std::vector<std::uint32_t>{1000, 1000, 1000}));
  EXPECT_EQ(recorder.console(), kOpenFailedText);
  EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Version]\nVersion=1.9\n");
}

TEST(UpdaterBinaryTest, WrongArgumentCountPrintsTheMessageAndExitsZero) {
  auto run = testsupport::RunProgram({ORVO_UPDATER_BINARY, "only-one-argument"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBadArgumentsText);
}

// Sixteen files four at a time: never more than four connections, each
// kept for the next file (nginx's $connection names them).
TEST_F(UpdaterHttpTest, SixteenFilesGoOverAtMostFourConnections) {
  std::string list;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "many" + std::to_string(i) + ".bin";
    ASSERT_TRUE(nginx_->WriteRootFile(name, PatternBytes(50 * 1024, 100 + i)));
    list += (i ? "(;)" : "") + Url("/" + name);
  }
  const std::size_t before = nginx_->LogEntries().size();
  EXPECT_EQ(RunUpdater(list), 0);
  for (int i = 0; i < 16; ++i)
    EXPECT_TRUE(ReadFile(Path("many" + std::to_string(i) + ".bin")) ==
                PatternBytes(50 * 1024, 100 + i))
        << i;
  const std::vector<testsupport::NginxLogEntry> log = nginx_->LogEntries();
  ASSERT_EQ(log.size() - before, 16u);
  std::map<std::string, int> requestsOn;
  for (std::size_t i = before; i < log.size(); ++i) ++requestsOn[log[i].connection];
  EXPECT_LE(requestsOn.size(), update::kParallelFetches);
}

// A server of one connection at a time (a single-threaded HTTP/1.1
// server): the first connection it accepts serves every file, the others
// wait in its backlog unanswered until a kept connection takes their
// request over. The release goes in, in one run, without a pause.
TEST(UpdaterOneConnectionHttpTest, FourFilesFromAServerOfOneConnectionInstallInOneRun) {
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(PatternBytes(80 * 1024 + static_cast<std::size_t>(i), 60 + i));
  std::vector<int> served(16, 0);
  testsupport::ScriptedServer server(
      [&](testsupport::ScriptedConn& conn, int index) {
        for (;;) {
          const std::string head = conn.ReadUntil("\r\n\r\n");
          if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return;
          const std::size_t digit = head.find("/part") + 5;
          const std::string& file = files.at(static_cast<std::size_t>(head[digit] - '0'));
          if (!conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) +
                         "\r\n\r\n" + file))
            return;
          ++served[static_cast<std::size_t>(index)];
        }
      },
      16);
  std::string list;
  for (int i = 0; i < 4; ++i)
    list += (i ? "(;)" : "") + std::string("http://127.0.0.1:") + std::to_string(server.port()) +
            "/part" + std::to_string(i) + ".dat";
  {
    testsupport::UpdateFolder folder;
    EXPECT_EQ(folder.RunUpdater(list, "4.0"), 0);
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(ReadFile(folder.Path("part" + std::to_string(i) + ".dat")) == files[i]) << i;
    EXPECT_EQ(ReadFile(folder.Path("quovel.ini")), "[Version]\nVersion=4.0\n");
    EXPECT_TRUE(folder.recorder.sleeps().empty());
  }
  server.Stop();
  EXPECT_EQ(served[0], 4);  // the others it reached only once we had closed them
}

}  // namespace
