// Files of the release that are in use, as users have them on Windows: the
// updater's own file (it runs the install), a program of the release that
// is still running, a file a running program holds. quovel-updater.exe, run
// under Wine (which keeps Windows' rule that a running program's file
// cannot be replaced but can be renamed), installs the whole release in
// one run by moving each such old copy aside, and a later run deletes what
// was moved aside once it is free. The release comes from nginx, run
// natively beside Wine (tests/windows/peers.sh).
#include <gtest/gtest.h>

// Before windows.h can turn CreateDirectory and friends into macros.
#include "platform/platform.h"
#include "platform/wide_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/host_win32.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/win_peers.h"
#include "updater/install.h"
#include "updater/run_log.h"

using testsupport::FileExists;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WindowsPath;
using testsupport::WriteFile;

namespace {

// The same program with bytes of the next release behind it: it still runs.
std::string NextRelease(const std::string& program) { return program + "\nthe next release\n"; }

// A player folder with the stand-in player and its version.
struct PlayerFolder {
  TempDir dir;
  PlayerFolder() {
    EXPECT_TRUE(WriteFile(File("quovel.ini"), "[Version]\r\nVersion=1.0\r\n"));
    EXPECT_TRUE(std::filesystem::copy_file(WindowsPath(ORVO_STANDIN_PLAYER), File("Quovel.exe")));
  }
  std::string File(const std::string& name) const { return dir.File(name); }
  // Runs updater (a path) in the folder; true when the player started.
  bool Update(const std::string& updater, const std::string& list, const std::string& version) {
    testsupport::MarkerFifo started(File("player-started"));
    testsupport::ProgramResult run;
    {
      testsupport::ScopedCurrentDir cwd(dir.path());
      run = testsupport::RunProgram({updater, list, version});
    }
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return started.Read(testsupport::kWaitMs) == File("Quovel.exe") + "\n";
  }
  std::string Log() const { return ReadFile(File(update::kLogFile)); }
};

// A running holder (tests/windows/holder.cpp) from program, holding file
// too when one is given, until it is let go and has ended.
class Holder {
 public:
  Holder(const std::string& program, const std::string& file = std::string()) {
    testsupport::MarkerFifo holding(signals_.File("holding"));
    std::string line = testsupport::QuoteArgument(program) + " " +
                       testsupport::QuoteArgument(signals_.path());
    if (!file.empty()) line += " " + testsupport::QuoteArgument(file);
    std::wstring wideLine, wideProgram;
    platform::Utf8ToUtf16(line, &wideLine);
    platform::Utf8ToUtf16(program, &wideProgram);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(wideProgram.c_str(), &wideLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &info))
      return;
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    holding_ = holding.Read(testsupport::kWaitMs) == "holding\n";
  }
  ~Holder() { LetGo(); }
  bool holding() const { return holding_; }
  // Ends the holder and waits until it has.
  void LetGo() {
    if (!process_) return;
    WriteFile(signals_.File("let-go"), "");
    ::WaitForSingleObject(process_, testsupport::kWaitMs);
    ::CloseHandle(process_);
    process_ = nullptr;
  }

 private:
  TempDir signals_;
  HANDLE process_ = nullptr;
  bool holding_ = false;
};

class WindowsInUse : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(testsupport::LoadWinPeers(&peers, &error)) << error;
    root = peers.root + "\\in-use";
    std::filesystem::create_directories(std::filesystem::u8path(root));
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(peers.httpPort) + "/in-use/" + name;
  }
  testsupport::WinPeers peers;
  std::string root;  // where this test's release is served
};

// The release brings a new quovel-updater.exe: the updater that runs the
// install replaces its own file, and the release is whole in one run, its
// version written, the player started. The next run is the new updater's,
// and the old one's file goes; the user's files named like it stay.
TEST_F(WindowsInUse, TheUpdaterInstallsAReleaseThatReplacesItself) {
  const std::string oldUpdater = ReadFile(WindowsPath(ORVO_UPDATER_BINARY));
  const std::string newUpdater = NextRelease(oldUpdater);
  ASSERT_TRUE(WriteFile(root + "\\quovel-updater.exe", newUpdater));
  ASSERT_TRUE(WriteFile(root + "\\readme.txt", "Quovel 2.0\r\n"));
  PlayerFolder player;
  ASSERT_TRUE(WriteFile(player.File("quovel-updater.exe"), oldUpdater));
  ASSERT_TRUE(WriteFile(player.File("readme.txt"), "Quovel 1.0\r\n"));
  // The user's own files, named like what the updater moves aside: not ours.
  const std::vector<std::string> theirs = {"readme.txt.old-1", "quovel.ini.old-1"};
  for (const std::string& name : theirs) ASSERT_TRUE(WriteFile(player.File(name), "theirs"));
  const std::string list = Url("quovel-updater.exe") + "(;)" + Url("readme.txt");

  EXPECT_TRUE(player.Update(player.File("quovel-updater.exe"), list, "2.0"));
  EXPECT_TRUE(ReadFile(player.File("quovel-updater.exe")) == newUpdater);
  EXPECT_EQ(ReadFile(player.File("readme.txt")), "Quovel 2.0\r\n");
  EXPECT_TRUE(ReadFile(player.File("bak\\quovel-updater.exe")) == oldUpdater);
  EXPECT_EQ(ReadFile(player.File("quovel.ini")), "[Version]\r\nVersion=2.0\r\n");
  EXPECT_FALSE(FileExists(player.File(update::kJournalFile)));
  // The old updater ran from its file to the end, under its moved-aside name.
  EXPECT_TRUE(ReadFile(player.File("quovel-updater.exe.old-1")) == oldUpdater);
  EXPECT_NE(player.Log().find("in use, moved aside: quovel-updater.exe -> quovel-updater.exe.old-1\n"),
            std::string::npos)
      << player.Log();

  EXPECT_TRUE(player.Update(player.File("quovel-updater.exe"), list, "2.0"));
  EXPECT_FALSE(FileExists(player.File("quovel-updater.exe.old-1")));
  EXPECT_TRUE(ReadFile(player.File("quovel-updater.exe")) == newUpdater);
  EXPECT_NE(player.Log().find("moved-aside copy deleted: quovel-updater.exe.old-1\n"), std::string::npos);
  for (const std::string& name : theirs) EXPECT_EQ(ReadFile(player.File(name)), "theirs") << name;
}

// A program of the release that still runs (its own file in use), and a
// file that a running program holds open (for reading, letting others
// rename and delete it): each old copy is moved aside and the whole release
// installs in the run. A run while the holder still runs cannot delete the
// running program's old file, which the first run after it ended deletes;
// the held file's deletion waits for its holder to let go.
TEST_F(WindowsInUse, FilesARunningProgramHoldsAreMovedAside) {
  const std::string holder = ReadFile(WindowsPath(ORVO_HOLDER));
  const std::string skin = PatternBytes(70000, 41);
  ASSERT_TRUE(WriteFile(root + "\\QuovelHelper.exe", NextRelease(holder)));
  ASSERT_TRUE(WriteFile(root + "\\skin.dat", skin));
  const std::string list = Url("QuovelHelper.exe") + "(;)" + Url("skin.dat");
  const std::string updater = WindowsPath(ORVO_UPDATER_BINARY);
  const struct Row {
    const char* what;
    const char* held;
    bool running;  // the held file is the holder's own program
    const char* whileHeld;  // what a run while it is held does with the moved-aside copy
  } rows[] = {
      {"a program of the release still running", "QuovelHelper.exe", true,
       "moved-aside copy still in use, kept: "},
      {"a file a running program holds", "skin.dat", false, "moved-aside copy deleted: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PlayerFolder player;
    ASSERT_TRUE(WriteFile(player.File("QuovelHelper.exe"), holder));
    ASSERT_TRUE(WriteFile(player.File("skin.dat"), "old skin"));
    const std::string held = player.File(row.held);
    const std::string old = ReadFile(held);
    const std::string aside = held + ".old-1";
    {
      Holder running(row.running ? held : WindowsPath(ORVO_HOLDER), row.running ? "" : held);
      ASSERT_TRUE(running.holding());
      EXPECT_TRUE(player.Update(updater, list, "2.0"));
      EXPECT_TRUE(ReadFile(player.File("QuovelHelper.exe")) == NextRelease(holder));
      EXPECT_TRUE(ReadFile(player.File("skin.dat")) == skin);
      EXPECT_EQ(ReadFile(player.File("quovel.ini")), "[Version]\r\nVersion=2.0\r\n");
      EXPECT_TRUE(ReadFile(aside) == old);
      EXPECT_TRUE(ReadFile(player.File(std::string("bak\\") + row.held)) == old);
      EXPECT_TRUE(player.Update(updater, list, "2.0"));
      EXPECT_TRUE(FileExists(aside));  // still held
      EXPECT_NE(player.Log().find(row.whileHeld + std::string(row.held) + ".old-1\n"),
                std::string::npos)
          << player.Log();
    }
    EXPECT_TRUE(player.Update(updater, list, "2.0"));
    EXPECT_FALSE(FileExists(aside));
    EXPECT_TRUE(ReadFile(player.File("QuovelHelper.exe")) == NextRelease(holder));
    EXPECT_TRUE(ReadFile(player.File("skin.dat")) == skin);
  }
}

}  // namespace
