// quovel-updater.exe, run under Wine, updates a player folder from real
// servers: nginx and vsftpd run natively beside Wine (tests/windows/peers.sh,
// started and stopped by CTest around this test) and serve one folder. The
// run continues a partial staging file over HTTP, fetches a second file over
// FTP, keeps the old copy in "bak", writes the version into quovel.ini and
// starts the player (a stand-in Windows program) through the shell.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/platform.h"
#include "support/host_win32.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/win_peers.h"

using testsupport::FileExists;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WindowsPath;
using testsupport::WriteFile;

namespace {

TEST(WindowsUpdate, RealServersUpdateThePlayerFolder) {
  testsupport::WinPeers peers;
  std::string error;
  ASSERT_TRUE(testsupport::LoadWinPeers(&peers, &error)) << error;
  ASSERT_GT(peers.httpPort, 0);
  ASSERT_GT(peers.ftpPort, 0);

  // Three full blocks and a rest over HTTP, of which a first run left one
  // block behind with its record; a file over FTP that the folder does not have yet.
  const std::string setup = PatternBytes(3 * 10240 + 777, 1);
  const std::string lib = PatternBytes(25000, 2);
  ASSERT_TRUE(WriteFile(peers.root + "\\setup.exe", setup));
  ASSERT_TRUE(WriteFile(peers.root + "\\lib.dll", lib));

  TempDir player;
  ASSERT_TRUE(WriteFile(player.File("setup.exe"), "old copy"));
  ASSERT_TRUE(testsupport::WriteKeptPart(player.File("setup.exe.bak"), setup.substr(0, 10240),
                                         static_cast<std::int64_t>(setup.size())));
  ASSERT_TRUE(WriteFile(player.File("quovel.ini"), "[Version]\r\nVersion=1.0\r\n"));
  ASSERT_TRUE(std::filesystem::copy_file(WindowsPath(ORVO_STANDIN_PLAYER),
                                         player.File("Quovel.exe")));
  testsupport::MarkerFifo started(player.File("player-started"));
  ASSERT_TRUE(started.ok());

  // The kept part's record holds no validator: the pin is what lets it be
  // continued, since it checks the whole file.
  const std::unique_ptr<platform::Sha256> digest = platform::CreateSha256();
  ASSERT_TRUE(digest);
  digest->Update(setup.data(), setup.size());
  const std::string list = "http://127.0.0.1:" + std::to_string(peers.httpPort) +
                           "/setup.exe#sha256=" + digest->FinishHex() + "(;)ftp://127.0.0.1:" +
                           std::to_string(peers.ftpPort) + "/lib.dll";
  testsupport::ProgramResult run;
  {
    testsupport::ScopedCurrentDir cwd(player.path());  // the updater works in its current folder
    run = testsupport::RunProgram({WindowsPath(ORVO_UPDATER_BINARY), list, "2.0.1"},
                                  {"ORVONET_TRACE=1"});
  }
  EXPECT_EQ(run.exitCode, 0) << run.err;

  EXPECT_EQ(ReadFile(player.File("setup.exe")), setup);
  EXPECT_EQ(ReadFile(player.File("bak") + "\\setup.exe"), "old copy");
  EXPECT_EQ(ReadFile(player.File("lib.dll")), lib);
  EXPECT_FALSE(FileExists(player.File("bak") + "\\lib.dll"));  // there was no old copy
  EXPECT_FALSE(FileExists(player.File("setup.exe.bak")));
  EXPECT_FALSE(FileExists(player.File("lib.dll.bak")));
  EXPECT_EQ(ReadFile(player.File("quovel.ini")), "[Version]\r\nVersion=2.0.1\r\n");
  EXPECT_EQ(started.Read(testsupport::kWaitMs), player.File("Quovel.exe") + "\n");

  // The progress lines are GBK on standard output ("已经下载：" leads them),
  // and ORVONET_TRACE=1 put the trace lines on standard error.
  const unsigned char downloaded[] = {0xd2, 0xd1, 0xbe, 0xad, 0xcf, 0xc2, 0xd4, 0xd8, 0xa3, 0xba};
  EXPECT_NE(run.out.find(std::string(reinterpret_cast<const char*>(downloaded), sizeof downloaded)),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("src\\orvonet\\orvohttpbase("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("src\\orvonet\\orvoftpbase("), std::string::npos) << run.err;

  // What the servers saw: the HTTP transfer continued at the staging file's
  // size; the FTP one started at 0 and fetched the file.
  const std::string access = ReadFile(peers.logs + "\\access.log");
  EXPECT_NE(access.find("GET /setup.exe HTTP/1.1\t206\tbytes=10240-\t" +
                        std::to_string(setup.size() - 10240)),
            std::string::npos)
      << access;
  const std::string ftpLog = ReadFile(peers.logs + "\\vsftpd.log");
  EXPECT_NE(ftpLog.find("\"RETR /lib.dll\""), std::string::npos) << ftpLog;
}

// A file name in UTF-8, percent-encoded in the address, installs under its
// own characters into a player folder whose name the ANSI code page cannot
// spell, and the version arrives through the UTF-16 command line.
TEST(WindowsUpdate, NamesAndFoldersOfAnyAlphabet) {
  testsupport::WinPeers peers;
  std::string error;
  ASSERT_TRUE(testsupport::LoadWinPeers(&peers, &error)) << error;
  const std::string content = PatternBytes(2 * 10240 + 5, 3);
  ASSERT_TRUE(WriteFile(peers.root + u8"\\新版.bin", content));

  TempDir base;
  const std::string folder = base.File(u8"播放器 é");
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(folder)));
  ASSERT_TRUE(WriteFile(folder + "\\quovel.ini", "[Version]\r\nVersion=1.0\r\n"));
  std::filesystem::copy_file(std::filesystem::u8path(WindowsPath(ORVO_STANDIN_PLAYER)),
                             std::filesystem::u8path(folder + "\\Quovel.exe"));
  testsupport::MarkerFifo started(folder + "\\player-started");
  ASSERT_TRUE(started.ok());

  testsupport::ProgramResult run;
  {
    testsupport::ScopedCurrentDir cwd(folder);
    run = testsupport::RunProgram(
        {WindowsPath(ORVO_UPDATER_BINARY),
         "http://127.0.0.1:" + std::to_string(peers.httpPort) + "/%E6%96%B0%E7%89%88.bin",
         u8"2.0 é"});
  }
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(folder + u8"\\新版.bin"), content);
  // "é" in the ANSI code page, where the player reads it.
  const std::string eAcute = testsupport::AnsiCodePage() == 936 ? "\xA8\xA6" : "\xE9";
  EXPECT_EQ(ReadFile(folder + "\\quovel.ini"), "[Version]\r\nVersion=2.0 " + eAcute + "\r\n");
  EXPECT_EQ(started.Read(testsupport::kWaitMs), folder + "\\Quovel.exe\n");
}

// Core.dll and core.dll in one list are one file on Windows: fetched one
// after the other, in the list's order, into one staging file (the later
// address's bytes win), and installed once over the old copy, whose name
// differs in case too.
TEST(WindowsUpdate, NamesThatDifferInCaseAreOneFile) {
  testsupport::WinPeers peers;
  std::string error;
  ASSERT_TRUE(testsupport::LoadWinPeers(&peers, &error)) << error;
  // Two folders: the served one takes Windows' names as Wine gives them.
  const std::string first = PatternBytes(600 * 1024 + 3, 11);
  const std::string second = PatternBytes(90 * 1024 + 5, 12);
  std::filesystem::create_directories(peers.root + "\\case\\a");
  std::filesystem::create_directories(peers.root + "\\case\\b");
  ASSERT_TRUE(WriteFile(peers.root + "\\case\\a\\Core.dll", first));
  ASSERT_TRUE(WriteFile(peers.root + "\\case\\b\\core.dll", second));

  TempDir player;
  ASSERT_TRUE(WriteFile(player.File("CORE.DLL"), "old core"));
  const std::string base = "http://127.0.0.1:" + std::to_string(peers.httpPort) + "/case/";
  testsupport::ProgramResult run;
  {
    testsupport::ScopedCurrentDir cwd(player.path());
    run = testsupport::RunProgram(
        {WindowsPath(ORVO_UPDATER_BINARY), base + "a/Core.dll(;)" + base + "b/core.dll", "2.0"});
  }
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> named;
  for (const auto& entry : std::filesystem::directory_iterator(player.path())) {
    const std::string name = entry.path().filename().u8string();
    if (platform::SameFileName(name.substr(0, 8), "core.dll")) named.push_back(name);
  }
  EXPECT_EQ(named.size(), 1u) << testing::PrintToString(named);
  EXPECT_TRUE(ReadFile(player.File("core.dll")) == second);
  EXPECT_EQ(ReadFile(player.File("bak\\core.dll")), "old core");
  EXPECT_NE(ReadFile(player.File("quovel.ini")).find("Version=2.0"), std::string::npos);
  // The second request after the first had its whole answer.
  const std::string access = ReadFile(peers.logs + "\\access.log");
  const std::size_t a = access.find("GET /case/a/Core.dll HTTP/1.1\t200");
  const std::size_t b = access.find("GET /case/b/core.dll HTTP/1.1\t200");
  ASSERT_NE(a, std::string::npos) << access;
  EXPECT_GT(b, a) << access;
}

}  // namespace
