// A release installs as one unit: fetched whole first, installed through a
// journal, finished by the next run without the network; nothing of ours
// written through a link; the run's log. Over a scripted transfer layer in
// a real temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/release_server.h"
#include "updater/install.h"
#include "updater/install_way.h"
#include "updater/run_log.h"
#include "updater/update.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::vector<std::string> kNames = {"a.dll", "b.dll", "c.dll"};
const std::string kList = "http://h/a.dll(;)http://h/b.dll(;)http://h/c.dll";
const std::string kNotInstalledText = u8"部分文件未能下载，更新未安装，下次运行将继续！\n";
const std::string kOldReleaseKeptText = u8"更新未安装，旧版本保持不变，下次运行将重试！\n";
const std::string kOldReleaseRestoredText = u8"更新未能安装，已恢复旧版本，下次运行将重试！\n";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// File events as steps of the install: paths relative to the folder, with
// '/'; a whole write as "write NAME" (its temporary's flush and rename
// folded in); the records' events left out.
std::vector<std::string> Steps(const std::vector<std::string>& events, const std::string& folder) {
  const auto relative = [&](std::string path) {
    while (path.size() > folder.size() && platform::IsPathSeparator(path.back())) path.pop_back();
    if (path == folder) return std::string(".");
    if (path.compare(0, folder.size() + 1, folder + platform::kPathSeparator) == 0)
      path = path.substr(folder.size() + 1);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  };
  std::vector<std::string> steps;
  for (const std::string& e : events) {
    const std::size_t space = e.rfind("flush folder ", 0) == 0 ? 12 : e.find(' ');
    const std::string kind = e.substr(0, space);
    const std::string rest = e.substr(space + 1);
    if (kind == "write" || rest.find(".resume") != std::string::npos) continue;
    const std::size_t arrow = rest.find(" -> ");
    if (arrow == std::string::npos) {
      if (kind != "flush" || !EndsWith(rest, platform::kTemporarySuffix))
        steps.push_back(kind + " " + relative(rest));
      continue;
    }
    const std::string from = rest.substr(0, arrow);
    const std::string to = rest.substr(arrow + 4);
    if (kind == "rename" && EndsWith(from, platform::kTemporarySuffix))
      steps.push_back("write " + relative(to));
    else
      steps.push_back(kind + " " + relative(from) + " -> " + relative(to));
  }
  return steps;
}

// Makes the rename of a staged file to its name (at target) fail with error.
testsupport::FailingDisk::Rule InstallOfFails(const std::string& target, platform::FileError error) {
  return [target, error](const std::string& event, const std::string& path) {
    return event == "rename" && path == target + ".bak -> " + target ? error : platform::FileError::kNone;
  };
}

// A crash at the first operation of kind event on path: it and every later
// file operation fail, undone, as on a disk frozen there.
testsupport::FailingDisk::Rule CrashAt(const std::string& event, const std::string& path) {
  auto crashed = std::make_shared<bool>(false);
  return [=](const std::string& e, const std::string& p) {
    *crashed = *crashed || (e == event && p == path);
    return *crashed ? platform::FileError::kOther : platform::FileError::kNone;
  };
}

// The release the folder has (c.dll is new in the next one) and the next.
// The old a.dll is the largest file of either.
std::map<std::string, std::string> OldRelease() {
  return {{"a.dll", testsupport::PatternBytes(40000, 7)}, {"b.dll", "old b"}};
}
std::map<std::string, std::string> NewRelease() {
  return {{"a.dll", testsupport::PatternBytes(30000, 1)},
          {"b.dll", testsupport::PatternBytes(500, 2)},
          {"c.dll", testsupport::PatternBytes(12000, 3)}};
}

// The old copy at target (the old release's) in use, as Windows keeps a
// running program's file: nothing renames over it while it stands there,
// but it may take another name; then the name is free. others decides every
// other operation.
testsupport::FailingDisk::Rule InUse(const std::string& target,
                                     testsupport::FailingDisk::Rule others = nullptr) {
  const std::string bytes = OldRelease()[target.substr(target.find_last_of("/\\") + 1)];
  return [target, bytes, others](const std::string& event, const std::string& path) {
    if (event == "rename" && EndsWith(path, " -> " + target) && FileExists(target) &&
        ReadFile(target) == bytes)
      return platform::FileError::kInUse;
    return others ? others(event, path) : platform::FileError::kNone;
  };
}

class InstallTest : public ::testing::Test {
 protected:
  // A player folder of its own for each case of a table.
  struct Folder {
    testsupport::TempDir dir;
    testsupport::ScopedCurrentDir cwd{dir.path()};
    std::string Path(const std::string& name) const { return dir.File(name); }
  };

  testsupport::PlatformRecorder recorder;
  testsupport::ReleaseServer server;
  // Installs driven without a run speak to the console alone.
  update::RunLog console;

  static void Run(TransferApi& api, const std::string& list = kList,
                  const std::string& version = "2.0") {
    const char* argv[] = {"quovel-updater", list.c_str(), version.c_str()};
    update::RunUpdate(3, argv, api);
  }

  static void PlantOldRelease(const Folder& f) {
    for (const auto& file : OldRelease()) ASSERT_TRUE(WriteFile(f.Path(file.first), file.second));
    ASSERT_TRUE(WriteFile(f.Path("quovel.ini"), "[Version]\nVersion=1.0\n"));
  }

  // The whole new release, its version, bak/ holding the one it replaced,
  // nothing of the install left.
  static void ExpectNewRelease(const Folder& f) {
    for (const auto& file : NewRelease()) {
      EXPECT_EQ(ReadFile(f.Path(file.first)), file.second) << file.first;
      EXPECT_FALSE(FileExists(f.Path(file.first + ".bak"))) << file.first;
      EXPECT_FALSE(FileExists(f.Path(file.first + ".bak.resume"))) << file.first;
    }
    for (const auto& file : OldRelease())
      EXPECT_EQ(ReadFile(f.Path("bak/" + file.first)), file.second) << file.first;
    EXPECT_FALSE(FileExists(f.Path("bak/c.dll")));
    EXPECT_NE(ReadFile(f.Path("quovel.ini")).find("Version=2.0"), std::string::npos);
    EXPECT_FALSE(FileExists(f.Path(update::kJournalFile)));
  }

  static void ExpectOldRelease(const Folder& f) {
    for (const auto& file : OldRelease())
      EXPECT_EQ(ReadFile(f.Path(file.first)), file.second) << file.first;
    EXPECT_FALSE(FileExists(f.Path("c.dll")));
    EXPECT_EQ(ReadFile(f.Path("quovel.ini")), "[Version]\nVersion=1.0\n");
    EXPECT_FALSE(FileExists(f.Path(update::kJournalFile)));
  }

  // What a crash leaves: every name of the release has its old file or its
  // new one (a name new in the release: nothing or the new one); a name
  // between its move aside and its rename, its old file beside it.
  static void ExpectEachNameOldOrNew(const Folder& f) {
    const auto oldRelease = OldRelease();
    for (const auto& file : NewRelease()) {
      const std::string at = f.Path(file.first);
      const std::string now = FileExists(at)              ? ReadFile(at)
                              : FileExists(at + ".old-1") ? ReadFile(at + ".old-1")
                                                          : "";
      const auto old = oldRelease.find(file.first);
      EXPECT_TRUE(now == file.second || (old != oldRelease.end() ? now == old->second : now.empty()))
          << file.first << " is neither old nor new";
    }
  }

  // The old release whole and the new one staged with its records, for the
  // next run to install without fetching it again.
  static void ExpectOldReleaseAndNewStaged(const Folder& f) {
    ExpectOldRelease(f);
    for (const auto& file : NewRelease()) {
      EXPECT_EQ(ReadFile(f.Path(file.first + ".bak")), file.second) << file.first;
      EXPECT_TRUE(FileExists(f.Path(file.first + ".bak.resume"))) << file.first;
    }
  }

  // A run without the server after a crash: the release whole, the new one
  // or the old one with the new staged, which the next run installs without
  // fetching again.
  void ExpectARunWithoutTheServerEndsWhole(const Folder& f) {
    server.down = true;
    Run(server);
    if (ReadFile(f.Path("quovel.ini")).find("Version=2.0") != std::string::npos) {
      ExpectNewRelease(f);
    } else {
      ExpectOldReleaseAndNewStaged(f);
      ExpectNextRunInstallsWithoutFetching(f);
    }
  }

  // The run after a stopped install, with the server and nothing in the
  // way: the new release, of which nothing was fetched again.
  void ExpectNextRunInstallsWithoutFetching(const Folder& f) {
    server.files = NewRelease();
    server.down = false;
    server.reads.clear();
    Run(server);
    ExpectNewRelease(f);
    EXPECT_TRUE(server.reads.empty()) << server.reads.begin()->first << " fetched again";
  }

  // A fresh marker for the stand-in player's next start.
  static std::unique_ptr<testsupport::MarkerFifo> RearmPlayer(const Folder& f) {
    std::filesystem::remove(f.Path("player-started"));
    auto marker = std::make_unique<testsupport::MarkerFifo>(f.Path("player-started"));
    EXPECT_TRUE(marker->ok());
    return marker;
  }

  static void PlantNewStaged(const Folder& f) {
    for (const auto& file : NewRelease()) ASSERT_TRUE(WriteFile(f.Path(file.first + ".bak"), file.second));
  }

  // The rename that installs name's staged file.
  static std::string InstallRename(const Folder& f, const std::string& name) {
    return f.Path(name + ".bak") + " -> " + f.Path(name);
  }

  // The install of the new release stopped by a crash at the rename of
  // name's staged file: the journal written, the names before it new.
  void InstallUpToTheRenameOf(const Folder& f, const std::string& name) {
    testsupport::FailingDisk crash(CrashAt("rename", InstallRename(f, name)));
    update::InstallRelease(f.dir.path(), NewVersion(), console);
    EXPECT_TRUE(FileExists(f.Path(update::kJournalFile)));
  }

  static update::Release NewVersion() {
    update::Release release;
    release.names = kNames;
    release.hasVersion = true;
    release.version = "2.0";
    return release;
  }
};

// Any failed address keeps the whole release out; the files that came stay
// staged with their records, and the next run fetches only the missing one.
TEST_F(InstallTest, AFailedFileAnywhereInTheListInstallsNothing) {
  for (const std::string& failing : kNames) {
    SCOPED_TRACE(failing);
    Folder f;
    PlantOldRelease(f);
    recorder.clear();
    server.files = NewRelease();
    server.files.erase(failing);
    Run(server);
    ExpectOldRelease(f);
    const std::string console = recorder.console();
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), kNotInstalledText.size())),
              kNotInstalledText);
    for (const std::string& name : kNames) {
      if (name == failing) continue;
      EXPECT_EQ(ReadFile(f.Path(name + ".bak")), NewRelease()[name]);
      EXPECT_TRUE(FileExists(f.Path(name + ".bak.resume")));
    }

    server.files = NewRelease();
    server.reads.clear();
    Run(server);
    ExpectNewRelease(f);
    EXPECT_EQ(server.reads.size(), 1u);
    EXPECT_EQ(server.reads.count(failing), 1u);
  }
}

// Installing a release that is already in place rewrites nothing: bak/
// keeps the release it replaced.
TEST_F(InstallTest, TheSameReleaseTwiceKeepsTheReplacedOneInBak) {
  Folder f;
  PlantOldRelease(f);
  server.files = NewRelease();
  Run(server);
  ExpectNewRelease(f);
  const auto written = std::filesystem::last_write_time(f.Path("a.dll"));
  Run(server);
  ExpectNewRelease(f);
  EXPECT_EQ(std::filesystem::last_write_time(f.Path("a.dll")), written);
}

// The install's steps in their order, event by event: the check clears a
// stale backup, every old copy gets its second name and its staged file is
// flushed with the old copy's mode, bak/ is flushed, then the journal, the renames, the folder flushed, the version, and the
// journal's removal with a last flush.
TEST_F(InstallTest, TheStepsComeInTheirOrder) {
  Folder f;
  PlantOldRelease(f);
  std::filesystem::create_directory(f.Path("bak"));
  ASSERT_TRUE(WriteFile(f.Path("bak/a.dll"), "the backup of an earlier update"));
  PlantNewStaged(f);
  testsupport::FrozenDisk watch(SIZE_MAX);
  ASSERT_EQ(update::InstallRelease(f.dir.path(), NewVersion(), console), update::InstallEnd::kInstalled);
  ExpectNewRelease(f);
  EXPECT_EQ(Steps(watch.events(), f.dir.path()),
            (std::vector<std::string>{
                "delete bak/a.dll",
                "link a.dll -> bak/a.dll",
                "flush a.dll.bak",
                "link b.dll -> bak/b.dll",
                "flush b.dll.bak",
                "flush folder bak",
                "write quovel-updater.journal",
                "flush folder .",
                "rename a.dll.bak -> a.dll",
                "rename b.dll.bak -> b.dll",
                "rename c.dll.bak -> c.dll",
                "flush folder .",
                "write quovel.ini",
                "flush folder .",
                "delete quovel-updater.journal",
                "flush folder .",
            }));
}

// An installed copy counts as the new file only with the staged bytes: one
// of the same length with other bytes is replaced, and backed up.
TEST_F(InstallTest, OnlyTheSameBytesCountAsInstalled) {
  const std::string staged = "new bytes";
  for (const std::string& installed : {std::string("old bytes"), staged}) {
    SCOPED_TRACE(installed);
    Folder f;
    ASSERT_TRUE(WriteFile(f.Path("a.dll"), installed));
    std::filesystem::create_directory(f.Path("bak"));
    ASSERT_TRUE(WriteFile(f.Path("bak/a.dll"), "the backup of an earlier update"));
    ASSERT_TRUE(WriteFile(f.Path("a.dll.bak"), staged));
    update::Release release;
    release.names = {"a.dll"};
    ASSERT_EQ(update::InstallRelease(f.dir.path(), release, console), update::InstallEnd::kInstalled);
    EXPECT_EQ(ReadFile(f.Path("a.dll")), staged);
    EXPECT_EQ(ReadFile(f.Path("bak/a.dll")),
              installed == staged ? "the backup of an earlier update" : installed);
    EXPECT_FALSE(FileExists(f.Path("a.dll.bak")));
  }
}

// A backup that cannot be made (a folder at bak/NAME; no hard links and no
// room for a copy, played or for real) stops the install before the first
// rename: the whole old release, the new one staged, the backup and the
// obstacle named on the console and in the log, the player started on the
// old release. The next run, the way clear, installs without fetching again.
TEST_F(InstallTest, ABackupThatCannotBeMadeStopsTheInstallBeforeAnythingMoves) {
  const auto noLinks = [](platform::FileError copy) {
    return [copy](const std::string& event, const std::string&) {
      return event == "link" ? platform::FileError::kNoPermission
                             : event == "copy" ? copy : platform::FileError::kNone;
    };
  };
  enum class Way { kFolder, kNoRoomPlayed, kNoRoom };
  struct Case {
    const char* what;
    Way way;
    const char* blocked;
    const char* obstacle;
  } cases[] = {
      {"a folder at bak/b.dll", Way::kFolder, "b.dll", u8"已有同名文件夹"},
      {"no hard links, no room (played)", Way::kNoRoomPlayed, "a.dll", u8"磁盘空间不足"},
#if !defined(_WIN32)
      // Files capped below the old a.dll's size: its copy runs out of room.
      {"no hard links, no room", Way::kNoRoom, "a.dll", u8"磁盘空间不足"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    PlantOldRelease(f);
    auto player = testsupport::InstallStandInPlayer(f.dir.path());
    recorder.clear();
    server.files = NewRelease();
    {
      std::unique_ptr<testsupport::FailingDisk> disk;
#if !defined(_WIN32)
      std::unique_ptr<testsupport::FileSizeCap> cap;
#endif
      switch (c.way) {
        case Way::kFolder:
          std::filesystem::create_directories(f.Path("bak/b.dll"));
          break;
        case Way::kNoRoomPlayed:
          disk = std::make_unique<testsupport::FailingDisk>(noLinks(platform::FileError::kNoRoom));
          break;
        case Way::kNoRoom:
          disk = std::make_unique<testsupport::FailingDisk>(noLinks(platform::FileError::kNone));
#if !defined(_WIN32)
          cap = std::make_unique<testsupport::FileSizeCap>(35000);
          ASSERT_TRUE(cap->ok());
#endif
          break;
      }
      Run(server);
    }
    ExpectOldReleaseAndNewStaged(f);
    const std::string said = u8"无法备份旧文件：" + platform::JoinPath("bak", c.blocked) + u8"（" +
                             c.obstacle + u8"）\n" + kOldReleaseKeptText;
    EXPECT_TRUE(EndsWith(recorder.console(), said)) << recorder.console();
    EXPECT_NE(ReadFile(f.Path(update::kLogFile)).find(said), std::string::npos);
    EXPECT_EQ(player->Read(testsupport::kWaitMs), f.Path("Quovel.exe") + "\n");
    // A copy that failed leaves no temporary behind.
    for (const auto& entry : std::filesystem::directory_iterator(f.Path("bak")))
      EXPECT_FALSE(EndsWith(entry.path().u8string(), platform::kTemporarySuffix)) << entry.path();

    std::filesystem::remove(f.Path("bak/b.dll"));
    player = RearmPlayer(f);
    ExpectNextRunInstallsWithoutFetching(f);
    EXPECT_EQ(player->Read(testsupport::kWaitMs), f.Path("Quovel.exe") + "\n");
  }
}

// A rename that fails for good midway (b.dll's, after a.dll took its new
// file) rolls the install back, at the run that meets it and at a later
// run that rolls forward: every name has its old copy, the new files wait
// staged with their records, the journal is gone, the file and the
// obstacle are named, the player starts on the old release. The next run
// installs without fetching anything again. So does a file another program
// holds for the whole wait (Windows): the old release, the player started
// on it, and the next run tries again.
TEST_F(InstallTest, ARenameFailingForGoodRollsTheInstallBack) {
  const std::string failed = u8"无法安装新文件：b.dll（没有权限）\n";
  for (const bool inUseFirst : {false, true}) {
    SCOPED_TRACE(inUseFirst ? "in use, then for good at the next run" : "for good");
    Folder f;
    PlantOldRelease(f);
    auto player = testsupport::InstallStandInPlayer(f.dir.path());
    server.files = NewRelease();
    if (inUseFirst) {
      recorder.clear();
      {
        // Held so that it cannot be moved aside either.
        testsupport::FailingDisk disk(InUse(f.Path("b.dll"), [&](const std::string& event,
                                                                  const std::string& path) {
          return event == "rename" && path.rfind(f.Path("b.dll") + " -> ", 0) == 0
                     ? platform::FileError::kInUse
                     : platform::FileError::kNone;
        }));
        Run(server);
      }
      ExpectOldReleaseAndNewStaged(f);
      EXPECT_EQ(recorder.sleeps().size(), update::kInUseWaitMs / update::kInUsePauseMs);
      EXPECT_TRUE(EndsWith(recorder.console(), u8"无法安装新文件：b.dll（文件正在使用中）\n" +
                                                   kOldReleaseRestoredText));
      EXPECT_EQ(player->Read(testsupport::kWaitMs), f.Path("Quovel.exe") + "\n");
      player = RearmPlayer(f);
    }
    recorder.clear();
    {
      testsupport::FailingDisk disk(InstallOfFails(f.Path("b.dll"), platform::FileError::kNoPermission));
      Run(server);
    }
    ExpectOldReleaseAndNewStaged(f);
    EXPECT_FALSE(FileExists(f.Path("bak/a.dll")));
    const std::string console = recorder.console();
    EXPECT_NE(console.find(failed + kOldReleaseRestoredText), std::string::npos) << console;
    const std::string log = ReadFile(f.Path(update::kLogFile));
    EXPECT_NE(log.find(failed), std::string::npos);
    EXPECT_NE(log.find(kOldReleaseRestoredText, log.find(failed)), std::string::npos);
    EXPECT_EQ(player->Read(testsupport::kWaitMs), f.Path("Quovel.exe") + "\n");

    player = RearmPlayer(f);
    ExpectNextRunInstallsWithoutFetching(f);
    EXPECT_EQ(player->Read(testsupport::kWaitMs), f.Path("Quovel.exe") + "\n");
  }
}

// A name whose old copy is in use (a running program on Windows) has that
// copy moved aside to NAME.old-<n>, its backup in bak/ made before, and the
// new file takes the name at once: the install completes without waiting.
// At most one moved-aside copy a name: a free one from earlier goes first,
// one still in use keeps the new copy waiting; so does a copy that cannot
// be renamed at all, for half a minute (the platform's sleep), and then the
// install rolls back.
TEST_F(InstallTest, AnOldCopyInUseIsMovedAsideAndTheInstallCompletes) {
  using Rule = testsupport::FailingDisk::Rule;
  const std::string oldB = OldRelease()["b.dll"];
  const std::string newB = NewRelease()["b.dll"];
  const std::size_t fullWait = update::kInUseWaitMs / update::kInUsePauseMs;
  // The n-th attempt of an operation on the path fails with error, the later ones pass.
  const auto firstFail = [](const std::string& event, const std::string& prefix, int times,
                            platform::FileError error) -> Rule {
    auto count = std::make_shared<int>(0);
    return [=](const std::string& e, const std::string& path) {
      return e == event && path.rfind(prefix, 0) == 0 && ++*count <= times ? error
                                                                           : platform::FileError::kNone;
    };
  };
  const auto movedAsideEarlier = [](const Folder& f) {
    WriteFile(f.Path("b.dll.old-1"), "older b");
    WriteFile(f.Path(update::kAsideRecord), "b.dll.old-1\n");
  };
  struct Row {
    const char* what;
    std::function<void(const Folder&)> plant;
    std::function<Rule(const Folder&)> others;
    update::InstallEnd end;
    std::size_t sleeps;
    std::string atName;                         // b.dll afterwards
    std::map<std::string, std::string> aside;   // the moved-aside names and their bytes
  } rows[] = {
      {"moved aside", nullptr, nullptr, update::InstallEnd::kInstalled, 0, newB,
       {{"b.dll.old-1", oldB}}},
      {"a free copy moved aside earlier goes first", movedAsideEarlier, nullptr,
       update::InstallEnd::kInstalled, 0, newB, {{"b.dll.old-1", oldB}}},
      {"a file of the user's at the first name: the next number",
       [](const Folder& f) { WriteFile(f.Path("b.dll.old-1"), "theirs"); }, nullptr,
       update::InstallEnd::kInstalled, 0, newB, {{"b.dll.old-1", "theirs"}, {"b.dll.old-2", oldB}}},
      {"a name a folder holds: the next number",
       [](const Folder& f) { std::filesystem::create_directory(f.Path("b.dll.old-1")); }, nullptr,
       update::InstallEnd::kInstalled, 0, newB, {{"b.dll.old-2", oldB}}},
      {"free after two pauses",
       nullptr,
       [&](const Folder& f) {
         return firstFail("rename", f.Path("b.dll") + " -> ", 2, platform::FileError::kInUse);
       },
       update::InstallEnd::kInstalled, 2, newB, {{"b.dll.old-1", oldB}}},
      {"an earlier copy still in use: at most one a name", movedAsideEarlier,
       [&](const Folder& f) {
         return firstFail("delete", f.Path("b.dll.old-1"), 1 << 20, platform::FileError::kInUse);
       },
       update::InstallEnd::kRolledBack, fullWait, oldB, {{"b.dll.old-1", "older b"}}},
      {"held so that it cannot be renamed either",
       nullptr,
       [&](const Folder& f) {
         return firstFail("rename", f.Path("b.dll") + " -> ", 1 << 20, platform::FileError::kInUse);
       },
       update::InstallEnd::kRolledBack, fullWait, oldB, {}},
      {"the move aside refused for good: rolled back",
       nullptr,
       [&](const Folder& f) {
         return firstFail("rename", f.Path("b.dll") + " -> ", 1, platform::FileError::kNoPermission);
       },
       update::InstallEnd::kRolledBack, 0, oldB, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Folder f;
    PlantOldRelease(f);
    PlantNewStaged(f);
    if (row.plant) row.plant(f);
    recorder.clear();
    {
      testsupport::FailingDisk disk(InUse(f.Path("b.dll"), row.others ? row.others(f) : nullptr));
      EXPECT_EQ(update::InstallRelease(f.dir.path(), NewVersion(), console), row.end);
    }
    EXPECT_EQ(recorder.sleeps(), std::vector<std::uint32_t>(row.sleeps, update::kInUsePauseMs));
    EXPECT_EQ(ReadFile(f.Path("b.dll")), row.atName);
    for (int n = 1; n <= 3; ++n) {
      const std::string name = "b.dll.old-" + std::to_string(n);
      const auto expected = row.aside.find(name);
      if (expected != row.aside.end())
        EXPECT_EQ(ReadFile(f.Path(name)), expected->second) << name;
      else
        EXPECT_FALSE(std::filesystem::is_regular_file(f.Path(name))) << name;
    }
    switch (row.end) {
      case update::InstallEnd::kInstalled:
        ExpectNewRelease(f);
        break;
      default:
        ExpectOldRelease(f);
        EXPECT_EQ(ReadFile(f.Path("b.dll.bak")), newB);
    }
  }
}

// What was moved aside goes at a later run once it is free: a copy still
// in use stays for the run after (and the log says so). Only what the
// updater moved aside counts: a file of the user's named like one (on
// Linux, where nothing is ever moved aside) is not touched, nor anything
// else of the folder.
TEST_F(InstallTest, ALaterRunDeletesWhatWasMovedAsideOnceItIsFree) {
  Folder f;
  PlantOldRelease(f);
  server.files = NewRelease();
  {
    testsupport::FailingDisk disk(InUse(f.Path("a.dll")));
    Run(server);
  }
  ExpectNewRelease(f);
  ASSERT_EQ(ReadFile(f.Path("a.dll.old-1")), OldRelease()["a.dll"]);
  const std::vector<std::string> notOurs = {"notes.old-1", "b.dll.old-0", "b.dll.old-01",
                                            "b.dll.old-x", "b.dll.old-", "b.dll.old-10",
                                            "quovel.ini.old-1", "b.dll.old-1", "c.dll.old-2"};
  for (const std::string& name : notOurs) ASSERT_TRUE(WriteFile(f.Path(name), "theirs"));

  // The old a.dll still runs.
  {
    testsupport::FailingDisk disk([&](const std::string& event, const std::string& path) {
      return event == "delete" && path == f.Path("a.dll.old-1") ? platform::FileError::kInUse
                                                                : platform::FileError::kNone;
    });
    EXPECT_EQ(update::FinishEarlierInstall(f.dir.path(), console), update::InstallEnd::kNone);
  }
  EXPECT_TRUE(FileExists(f.Path("a.dll.old-1")));
  // Now it has ended.
  server.down = true;
  Run(server);
  EXPECT_FALSE(FileExists(f.Path("a.dll.old-1")));
  EXPECT_FALSE(FileExists(f.Path(update::kAsideRecord)));
  for (const std::string& name : notOurs) EXPECT_EQ(ReadFile(f.Path(name)), "theirs") << name;
  ExpectNewRelease(f);
  const std::string log = ReadFile(f.Path(update::kLogFile));
  EXPECT_NE(log.find("in use, moved aside: a.dll -> a.dll.old-1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("moved-aside copy deleted: a.dll.old-1\n"), std::string::npos) << log;
}

// A crash at any step of an install that moves an old copy aside and then
// rolls back when c.dll's rename fails for good, meeting the moved-aside
// copy; then a run without the server and nothing in use: at the crash
// every name holds its old file or its new one, or is between the move
// aside and its rename (missing, the old copy beside it and in bak/);
// afterwards the release is whole (rolled forward when the crash came
// before the roll back began) and what was moved aside is gone. A crash
// at a line of the log is that of the next step.
TEST_F(InstallTest, ACrashAroundAMoveAsideEndsInAWholeRelease) {
  const auto rule = [](const Folder& f) {
    return InUse(f.Path("b.dll"), InstallOfFails(f.Path("c.dll"), platform::FileError::kNoPermission));
  };
  std::vector<std::string> events;
  std::size_t journal = 0;  // the journal's write: the crashes before it are the fetch's
  {
    Folder f;
    PlantOldRelease(f);
    testsupport::FrozenDisk watch(SIZE_MAX);
    testsupport::FailingDisk disk(rule(f));
    server.files = NewRelease();
    Run(server);
    ExpectOldReleaseAndNewStaged(f);
    events = watch.events();
    journal = static_cast<std::size_t>(
        std::find(events.begin(), events.end(), "write " + f.Path(update::kJournalFile)) -
        events.begin());
    ASSERT_LT(journal, events.size());
  }
  bool betweenRenames = false;
  bool rolledForward = false;
  for (std::size_t crash = journal; crash < events.size(); ++crash) {
    if (events[crash].rfind("append ", 0) == 0) continue;
    SCOPED_TRACE("crash at " + events[crash]);
    Folder f;
    PlantOldRelease(f);
    server.files = NewRelease();
    server.down = false;
    {
      testsupport::FrozenDisk frozen(crash);
      testsupport::FailingDisk disk(rule(f));
      Run(server);
    }
    ExpectEachNameOldOrNew(f);
    if (!FileExists(f.Path("b.dll"))) {
      betweenRenames = true;
      EXPECT_EQ(ReadFile(f.Path("bak/b.dll")), OldRelease()["b.dll"]);
    }
    rolledForward |= ReadFile(f.Path(update::kJournalFile)).find("phase=install") != std::string::npos;
    ExpectARunWithoutTheServerEndsWhole(f);
    EXPECT_FALSE(FileExists(f.Path("b.dll.old-1")));
  }
  EXPECT_TRUE(betweenRenames);
  EXPECT_TRUE(rolledForward);
}

// The journal of an older updater lists no backups (it made each right
// before its rename): a roll back it needs takes bak/NAME as the old copy
// of each name already replaced.
TEST_F(InstallTest, AnOlderUpdatersJournalRollsBackToo) {
  Folder f;
  PlantOldRelease(f);
  PlantNewStaged(f);
  std::filesystem::create_directory(f.Path("bak"));
  std::filesystem::rename(f.Path("a.dll"), f.Path("bak/a.dll"));
  std::filesystem::rename(f.Path("a.dll.bak"), f.Path("a.dll"));
  ASSERT_TRUE(WriteFile(f.Path(update::kJournalFile),
                        "quovel-updater journal\nversion=2.0\nfile=a.dll\nfile=b.dll\nfile=c.dll\n"));
  {
    testsupport::FailingDisk disk(InstallOfFails(f.Path("b.dll"), platform::FileError::kNoPermission));
    EXPECT_EQ(update::FinishEarlierInstall(f.dir.path(), console), update::InstallEnd::kRolledBack);
  }
  ExpectOldRelease(f);
  for (const auto& file : NewRelease())
    EXPECT_EQ(ReadFile(f.Path(file.first + ".bak")), file.second) << file.first;
}

// A crash at each step of a roll back (the disk frozen from there on), then
// a run without the server: at the crash every name is a file, old or new;
// afterwards the release is whole: the old one with the new staged, or the
// new one when the crash came before the journal said "roll back". From the
// old one the next run installs without fetching again.
TEST_F(InstallTest, ACrashAtEachStepOfARollBackEndsInAWholeRelease) {
  std::vector<std::string> events;
  std::size_t failing = 0;
  {
    Folder f;
    PlantOldRelease(f);
    testsupport::FrozenDisk watch(SIZE_MAX);
    testsupport::FailingDisk disk(InstallOfFails(f.Path("b.dll"), platform::FileError::kNoPermission));
    server.files = NewRelease();
    Run(server);
    ExpectOldReleaseAndNewStaged(f);
    events = watch.events();
    const std::string rename = "rename " + f.Path("b.dll.bak") + " -> " + f.Path("b.dll");
    failing = static_cast<std::size_t>(std::find(events.begin(), events.end(), rename) - events.begin());
    ASSERT_LT(failing, events.size());
  }
  for (std::size_t crash = failing + 1; crash <= events.size(); ++crash) {
    SCOPED_TRACE("crash at " + (crash < events.size() ? events[crash] : "the end"));
    Folder f;
    PlantOldRelease(f);
    server.files = NewRelease();
    server.down = false;
    {
      testsupport::FrozenDisk frozen(crash);
      testsupport::FailingDisk disk(InstallOfFails(f.Path("b.dll"), platform::FileError::kNoPermission));
      Run(server);
    }
    ExpectEachNameOldOrNew(f);
    ExpectARunWithoutTheServerEndsWhole(f);
  }
}

// The steps of a roll back in their order, event by event, from the rename
// that fails for good: the journal says "rollback" before the first name
// moves; each replaced name keeps its new file at the staging name and
// takes bak/NAME; bak/ and the folder are flushed before the journal goes.
TEST_F(InstallTest, TheRollBackStepsComeInTheirOrder) {
  Folder f;
  PlantOldRelease(f);
  PlantNewStaged(f);
  testsupport::FrozenDisk watch(SIZE_MAX);
  std::string journalAtFirstRestore;
  {
    const auto fails = InstallOfFails(f.Path("c.dll"), platform::FileError::kNoPermission);
    testsupport::FailingDisk disk([&](const std::string& event, const std::string& path) {
      if (event == "link" && path == f.Path("b.dll") + " -> " + f.Path("b.dll.bak"))
        journalAtFirstRestore = ReadFile(f.Path(update::kJournalFile));
      return fails(event, path);
    });
    ASSERT_EQ(update::InstallRelease(f.dir.path(), NewVersion(), console), update::InstallEnd::kRolledBack);
  }
  ExpectOldRelease(f);
  EXPECT_TRUE(EndsWith(journalAtFirstRestore, "phase=rollback\n")) << journalAtFirstRestore;
  std::vector<std::string> steps = Steps(watch.events(), f.dir.path());
  steps.erase(steps.begin(), std::find(steps.begin(), steps.end(), "rename c.dll.bak -> c.dll"));
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "rename c.dll.bak -> c.dll",
                       "write quovel-updater.journal",
                       "flush folder .",
                       "link b.dll -> b.dll.bak",
                       "rename bak/b.dll -> b.dll",
                       "link a.dll -> a.dll.bak",
                       "rename bak/a.dll -> a.dll",
                       "flush folder bak",
                       "flush folder .",
                       "delete quovel-updater.journal",
                       "flush folder .",
                   }));
}

// A roll forward that has to back up an old copy the journal does not list
// (a file that came to a name the release adds, after a crash) lists it
// before anything moves: a roll back after a later crash gives it back,
// instead of taking the name for one the release added and emptying it.
TEST_F(InstallTest, ARollForwardListsTheBackupsItMakes) {
  Folder f;
  PlantOldRelease(f);
  std::filesystem::remove(f.Path("a.dll"));  // a.dll comes with the release
  PlantNewStaged(f);
  InstallUpToTheRenameOf(f, "a.dll");
  ASSERT_TRUE(WriteFile(f.Path("a.dll"), "their a"));
  {
    testsupport::FailingDisk crash(CrashAt("rename", InstallRename(f, "b.dll")));
    update::FinishEarlierInstall(f.dir.path(), console);
  }
  ASSERT_EQ(ReadFile(f.Path("a.dll")), NewRelease()["a.dll"]);
  EXPECT_NE(ReadFile(f.Path(update::kJournalFile)).find("backup=a.dll\n"), std::string::npos);
  {
    testsupport::FailingDisk disk(InstallOfFails(f.Path("c.dll"), platform::FileError::kNoPermission));
    EXPECT_EQ(update::FinishEarlierInstall(f.dir.path(), console), update::InstallEnd::kRolledBack);
  }
  EXPECT_EQ(ReadFile(f.Path("a.dll")), "their a");
  EXPECT_EQ(ReadFile(f.Path("b.dll")), OldRelease()["b.dll"]);
  EXPECT_FALSE(FileExists(f.Path("c.dll")));
  for (const auto& file : NewRelease())
    EXPECT_EQ(ReadFile(f.Path(file.first + ".bak")), file.second) << file.first;
}

// A roll back that cannot restore a name (here: bak/a.dll cannot take its
// name) leaves the journal saying "rollback" and the folder as it is; the
// next run finishes it once the name is free, or, while it is still held,
// goes forward when forward can finish.
TEST_F(InstallTest, ARollBackBlockedAtANameEndsWholeOnceTheWayIsClear) {
  const auto restoreOfAFails = [](const Folder& f) {
    const std::string restore = platform::JoinPath(f.Path("bak"), "a.dll") + " -> " + f.Path("a.dll");
    return [restore](const std::string& event, const std::string& path) {
      return event == "rename" && path == restore
                 ? platform::FileError::kNoPermission
                 : platform::FileError::kNone;
    };
  };
  for (const bool stillHeld : {false, true}) {
    SCOPED_TRACE(stillHeld ? "still held: forward" : "free: back");
    Folder f;
    PlantOldRelease(f);
    PlantNewStaged(f);
    recorder.clear();
    {
      const auto restore = restoreOfAFails(f);
      const auto install = InstallOfFails(f.Path("c.dll"), platform::FileError::kNoPermission);
      testsupport::FailingDisk disk([&](const std::string& event, const std::string& path) {
        const platform::FileError error = restore(event, path);
        return error != platform::FileError::kNone ? error : install(event, path);
      });
      EXPECT_EQ(update::InstallRelease(f.dir.path(), NewVersion(), console), update::InstallEnd::kUnfinished);
    }
    EXPECT_TRUE(EndsWith(recorder.console(), u8"无法恢复旧文件：a.dll（没有权限）\n" +
                                                 std::string(u8"旧版本恢复未完成，下次运行将继续！\n")))
        << recorder.console();
    EXPECT_TRUE(EndsWith(ReadFile(f.Path(update::kJournalFile)), "phase=rollback\n"));
    EXPECT_EQ(ReadFile(f.Path("a.dll")), NewRelease()["a.dll"]);
    EXPECT_EQ(ReadFile(f.Path("quovel.ini")), "[Version]\nVersion=1.0\n");
    if (stillHeld) {
      testsupport::FailingDisk disk(restoreOfAFails(f));
      EXPECT_EQ(update::FinishEarlierInstall(f.dir.path(), console), update::InstallEnd::kInstalled);
      ExpectNewRelease(f);
    } else {
      EXPECT_EQ(update::FinishEarlierInstall(f.dir.path(), console), update::InstallEnd::kRolledBack);
      ExpectOldRelease(f);
      for (const auto& file : NewRelease())
        EXPECT_EQ(ReadFile(f.Path(file.first + ".bak")), file.second) << file.first;
    }
  }
}

// A backup a user removed from bak/ after a crash: the name cannot go back,
// so while forward cannot finish either (c.dll's rename fails for good) the
// run names both, keeps the journal and the old version, and does not start
// the player on the mixed folder; the next run with the way clear installs.
TEST_F(InstallTest, ARemovedBackupKeepsTheJournalUntilTheInstallCanFinish) {
  Folder f;
  PlantOldRelease(f);
  PlantNewStaged(f);
  auto player = testsupport::InstallStandInPlayer(f.dir.path());
  InstallUpToTheRenameOf(f, "b.dll");
  std::filesystem::remove(f.Path("bak/a.dll"));
  server.down = true;
  recorder.clear();
  {
    testsupport::FailingDisk disk(InstallOfFails(f.Path("c.dll"), platform::FileError::kNoPermission));
    Run(server);
  }
  EXPECT_EQ(recorder.console(), u8"无法安装新文件：c.dll（没有权限）\n" +
                                    std::string(u8"无法恢复旧文件：a.dll（文件不存在）\n") +
                                    u8"安装未完成，下次运行将完成安装！\n");
  EXPECT_TRUE(FileExists(f.Path(update::kJournalFile)));
  EXPECT_EQ(ReadFile(f.Path("a.dll")), NewRelease()["a.dll"]);
  EXPECT_EQ(ReadFile(f.Path("quovel.ini")), "[Version]\nVersion=1.0\n");
  EXPECT_EQ(ReadFile(f.Path(update::kLogFile)).find("player"), std::string::npos);

  Run(server);
  for (const auto& file : NewRelease()) EXPECT_EQ(ReadFile(f.Path(file.first)), file.second) << file.first;
  EXPECT_NE(ReadFile(f.Path("quovel.ini")).find("Version=2.0"), std::string::npos);
  EXPECT_FALSE(FileExists(f.Path(update::kJournalFile)));
  EXPECT_EQ(player->Read(testsupport::kWaitMs), f.Path("Quovel.exe") + "\n");
}

// A staging file removed after a crash, its name not installed yet: the
// install cannot finish, so it rolls back to the whole old release and its
// version, the player starts on it, and the next run fetches that file alone.
TEST_F(InstallTest, ARemovedStagingFileRollsTheInstallBack) {
  Folder f;
  PlantOldRelease(f);
  auto player = testsupport::InstallStandInPlayer(f.dir.path());
  server.files = NewRelease();
  {
    testsupport::FailingDisk crash(CrashAt("rename", InstallRename(f, "b.dll")));
    Run(server);
  }
  ASSERT_EQ(ReadFile(f.Path("a.dll")), NewRelease()["a.dll"]);
  std::filesystem::remove(f.Path("c.dll.bak"));
  std::filesystem::remove(f.Path("c.dll.bak.resume"));
  server.down = true;
  Run(server);
  for (const auto& file : OldRelease()) EXPECT_EQ(ReadFile(f.Path(file.first)), file.second) << file.first;
  EXPECT_FALSE(FileExists(f.Path("c.dll")));
  EXPECT_EQ(ReadFile(f.Path("quovel.ini")), "[Version]\nVersion=1.0\n");
  EXPECT_FALSE(FileExists(f.Path(update::kJournalFile)));
  EXPECT_EQ(player->Read(testsupport::kWaitMs), f.Path("Quovel.exe") + "\n");

  player = RearmPlayer(f);
  server.files = NewRelease();
  server.down = false;
  server.reads.clear();
  Run(server);
  ExpectNewRelease(f);
  EXPECT_EQ(server.reads.size(), 1u);
  EXPECT_EQ(server.reads.count("c.dll"), 1u);
  EXPECT_EQ(player->Read(testsupport::kWaitMs), f.Path("Quovel.exe") + "\n");
}

// An install that can neither finish nor go back starts the player when
// every name is whole all the same: here nothing was renamed, c.dll's
// staging file is gone, and bak/ cannot be flushed, so the roll back
// cannot end. The journal stays; the next run rolls back.
TEST_F(InstallTest, AnInstallThatWaitsOnAWholeReleaseStartsThePlayer) {
  Folder f;
  PlantOldRelease(f);
  PlantNewStaged(f);
  auto player = testsupport::InstallStandInPlayer(f.dir.path());
  InstallUpToTheRenameOf(f, "a.dll");
  std::filesystem::remove(f.Path("c.dll.bak"));
  server.down = true;
  recorder.clear();
  {
    testsupport::FailingDisk disk([&](const std::string& event, const std::string& path) {
      return event == "flush folder" && path == f.Path("bak") ? platform::FileError::kOther
                                                              : platform::FileError::kNone;
    });
    Run(server);
  }
  EXPECT_EQ(recorder.console(), u8"无法安装新文件：c.dll（文件不存在）\n" +
                                    std::string(u8"旧版本恢复未完成，下次运行将继续！\n"));
  EXPECT_TRUE(FileExists(f.Path(update::kJournalFile)));
  EXPECT_EQ(player->Read(testsupport::kWaitMs), f.Path("Quovel.exe") + "\n");
  EXPECT_EQ(update::FinishEarlierInstall(f.dir.path(), console), update::InstallEnd::kRolledBack);
  ExpectOldRelease(f);
}

#if !defined(_WIN32)
// A replaced program keeps its execute bits: the staged file takes them and
// is flushed with them before the journal; after a crash before the journal
// the next run installs with them; and a roll forward sets them again from
// bak/, for a power cut that lost them.
TEST_F(InstallTest, AReplacedProgramKeepsItsExecuteBits) {
  using std::filesystem::perms;
  const auto executable = [](const std::string& path) {
    return (std::filesystem::status(path).permissions() & perms::owner_exec) != perms::none;
  };
  const auto plant = [](const Folder& f) {
    PlantOldRelease(f);
    PlantNewStaged(f);
    std::filesystem::permissions(f.Path("a.dll"), perms::owner_exec, std::filesystem::perm_options::add);
  };
  {
    SCOPED_TRACE("flushed with them before the journal");
    Folder f;
    plant(f);
    bool flushedExecutable = false;
    testsupport::FrozenDisk watch(SIZE_MAX);
    testsupport::FailingDisk disk([&](const std::string& event, const std::string& path) {
      if (event == "flush" && path == f.Path("a.dll.bak")) flushedExecutable = executable(path);
      return platform::FileError::kNone;
    });
    ASSERT_EQ(update::InstallRelease(f.dir.path(), NewVersion(), console), update::InstallEnd::kInstalled);
    EXPECT_TRUE(flushedExecutable);
    EXPECT_TRUE(executable(f.Path("a.dll")));
    const std::vector<std::string> steps = Steps(watch.events(), f.dir.path());
    EXPECT_LT(std::find(steps.begin(), steps.end(), "flush a.dll.bak"),
              std::find(steps.begin(), steps.end(), "write quovel-updater.journal"));
  }
  for (const std::string& crashAt : {std::string("link"), std::string("flush")}) {
    SCOPED_TRACE("a crash at the " + crashAt + " before the journal");
    Folder f;
    plant(f);
    {
      testsupport::FailingDisk crash(CrashAt(crashAt, crashAt == "link" ? f.Path("b.dll") + " -> " + f.Path("bak/b.dll")
                                                                        : f.Path("a.dll.bak")));
      update::InstallRelease(f.dir.path(), NewVersion(), console);
    }
    ASSERT_FALSE(FileExists(f.Path(update::kJournalFile)));
    ASSERT_EQ(update::InstallRelease(f.dir.path(), NewVersion(), console), update::InstallEnd::kInstalled);
    EXPECT_TRUE(executable(f.Path("a.dll")));
  }
  {
    SCOPED_TRACE("lost after the journal");
    Folder f;
    plant(f);
    InstallUpToTheRenameOf(f, "a.dll");
    std::filesystem::permissions(f.Path("a.dll.bak"), perms::owner_exec, std::filesystem::perm_options::remove);
    ASSERT_EQ(update::FinishEarlierInstall(f.dir.path(), console), update::InstallEnd::kInstalled);
    EXPECT_TRUE(executable(f.Path("a.dll")));
  }
}
#endif

// What a crash inside a whole write leaves (the record's, the journal's,
// quovel.ini's temporary, even a link there) is replaced by the next write
// of that file, never written through; no second temporary comes.
TEST_F(InstallTest, ATemporaryACrashLeftIsReplacedByTheNextWrite) {
  testsupport::TempDir outside;
  const std::string theirs = outside.File("theirs");
  for (const bool link : {false, true}) {
#if defined(_WIN32)
    if (link) continue;
#endif
    SCOPED_TRACE(link ? "a link" : "a file");
    Folder f;
    PlantOldRelease(f);
    ASSERT_TRUE(WriteFile(theirs, "theirs"));
    for (const std::string& target : {std::string("a.dll.bak.resume"), std::string(update::kJournalFile),
                                      std::string("quovel.ini")}) {
      const std::string temp = f.Path(target + platform::kTemporarySuffix);
      if (link)
        std::filesystem::create_symlink(theirs, temp);
      else
        ASSERT_TRUE(WriteFile(temp, "cut short"));
    }
    server.files = NewRelease();
    Run(server);
    ExpectNewRelease(f);
    EXPECT_EQ(ReadFile(theirs), "theirs");
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.path()))
      EXPECT_FALSE(EndsWith(entry.path().u8string(), platform::kTemporarySuffix)) << entry.path();
  }
}

// A crash at any file operation of a run, the disk frozen from there on
// (the operation and every later one fail), then a run with the server
// gone: at the crash every file is old or new, never missing; afterwards
// the release is whole, old or new, and new once the journal was written.
TEST_F(InstallTest, ACrashAnywhereEndsInAWholeReleaseWithoutTheNetwork) {
  std::vector<std::string> events;
  {
    Folder f;
    PlantOldRelease(f);
    testsupport::FrozenDisk watch(SIZE_MAX);
    server.files = NewRelease();
    Run(server);
    ExpectNewRelease(f);
    events = watch.events();
  }
  std::size_t journalWritten = 0;  // the index of the journal's rename
  const std::string journal = platform::kPathSeparator + std::string(update::kJournalFile);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& e = events[i];
    if (e.rfind("rename ", 0) == 0 && e.size() > journal.size() &&
        e.compare(e.size() - journal.size(), journal.size(), journal) == 0)
      journalWritten = i;
  }
  ASSERT_GT(journalWritten, 0u);

  for (std::size_t crash = 0; crash <= events.size(); ++crash) {
    SCOPED_TRACE("crash at " + (crash < events.size() ? events[crash] : "the end"));
    Folder f;
    PlantOldRelease(f);
    server.files = NewRelease();
    server.down = false;
    {
      testsupport::FrozenDisk frozen(crash);
      Run(server);
    }
    ExpectEachNameOldOrNew(f);
    server.down = true;
    Run(server);
    if (crash > journalWritten) {
      ExpectNewRelease(f);
    } else {
      ExpectOldRelease(f);
    }
  }
}

// The journal is read as strictly as it is written: anything else is
// damaged, and a damaged one is removed, not followed.
TEST(Journal, OnlyWellFormedJournalsAreFollowed) {
  update::Release release;
  release.hasVersion = true;
  release.version = "2.0";
  release.names = {"a.dll", "Quovel.exe"};
  release.newBytes = {{}, {900, std::string(64, 'e')}};
  release.backups = {"Quovel.exe"};
  release.rollingBack = true;
  update::Release read;
  ASSERT_TRUE(update::ParseJournal(update::JournalText(release), &read));
  EXPECT_EQ(read.names, release.names);
  ASSERT_EQ(read.newBytes.size(), 2u);
  EXPECT_EQ(read.newBytes[0].size, -1);
  EXPECT_EQ(read.newBytes[1].size, 900);
  EXPECT_EQ(read.newBytes[1].sha256, std::string(64, 'e'));
  EXPECT_EQ(read.version, "2.0");
  EXPECT_TRUE(read.hasVersion);
  EXPECT_EQ(read.backups, release.backups);
  EXPECT_TRUE(read.backupsKnown);
  EXPECT_TRUE(read.rollingBack);
  // An older updater's journal has no phase and lists no backups: read,
  // with the backups unknown.
  ASSERT_TRUE(update::ParseJournal("quovel-updater journal\nversion=2.0\nfile=a.dll\n", &read));
  EXPECT_FALSE(read.backupsKnown);
  EXPECT_FALSE(read.rollingBack);

  const std::string head = "quovel-updater journal\n";
  for (const std::string& text :
       std::vector<std::string>{"", head, "other journal\nfile=a.dll\n", head + "file=a.dll",
        head + "file=../a.dll\n", head + "file=sub/a.dll\n", head + "file=..\n",
        head + "file=\n", head + "file=a.dll\nversion=2\n", head + "version=1\nversion=2\nfile=a\n",
        head + "name=a.dll\n", head + "file=a.dll\nbackup=b.dll\nphase=install\n",
        head + "file=a.dll\nbackup=a.dll\nbackup=a.dll\nphase=install\n",
        head + "file=a.dll\nbackup=a.dll\n", head + "file=a.dll\nphase=later\n",
        head + "file=a.dll\nphase=install\nfile=b.dll\n",
        head + "file=a.dll\nbackup=a.dll\nfile=b.dll\nphase=install\n", head + "phase=install\n",
        head + "new=1 " + std::string(64, 'e') + "\nfile=a.dll\n",
        head + "file=a.dll\nnew=1 " + std::string(64, 'e') + "\nnew=1 " + std::string(64, 'e') + "\n",
        head + "file=a.dll\nnew=1 " + std::string(63, 'e') + "\n",
        head + "file=a.dll\nnew=1 " + std::string(64, 'E') + "\n",
        head + "file=a.dll\nnew=-1 " + std::string(64, 'e') + "\n",
        head + "file=a.dll\nnew=" + std::string(64, 'e') + "\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(update::ParseJournal(text, &read));
  }
}

// What one name allows, from what the disk holds for it.
TEST(InstallWay, EachNameAllowsWhatItsFilesAllow) {
  using update::AtName;
  struct Row {
    const char* what;
    update::NameFacts facts;  // at the name, staged new, listed, backup there
    bool canNew, canOld, isNew, isOld;
  } rows[] = {
      {"replaced, backup kept", {AtName::kNew, false, true, true}, true, true, true, false},
      {"replaced, backup removed", {AtName::kNew, false, true, false}, true, false, true, false},
      {"old copy, staged", {AtName::kOther, true, true, false}, true, true, false, true},
      {"old copy, staging file removed", {AtName::kOther, false, true, true}, false, true, false, true},
      {"moved aside, backup kept", {AtName::kMissing, true, true, true}, true, true, false, false},
      {"moved aside, backup and staging removed", {AtName::kMissing, false, true, false}, false, false, false, false},
      {"added, installed", {AtName::kNew, false, false, false}, true, true, true, false},
      {"added, not yet", {AtName::kMissing, true, false, false}, true, true, false, true},
      {"the new bytes there before the install", {AtName::kNew, true, false, false}, true, true, true, true},
      {"a folder at the name", {AtName::kNotFile, true, true, true}, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const update::NameState state = update::StateOf(row.facts);
    EXPECT_EQ(state.canNew, row.canNew);
    EXPECT_EQ(state.canOld, row.canOld);
    EXPECT_EQ(state.isNew, row.isNew);
    EXPECT_EQ(state.isOld, row.isOld);
  }
}

TEST_F(InstallTest, ADamagedJournalIsReportedAndRemoved) {
  Folder f;
  PlantOldRelease(f);
  ASSERT_TRUE(WriteFile(f.Path("x.dll.bak"), "staged"));
  ASSERT_TRUE(WriteFile(f.Path(update::kJournalFile), "quovel-updater journal\nfile=../x.dll\n"));
  server.down = true;
  Run(server);
  EXPECT_EQ(recorder.console().rfind(u8"安装记录已损坏，已删除：" + f.Path(update::kJournalFile) + "\n", 0), 0u);
  EXPECT_FALSE(FileExists(f.Path(update::kJournalFile)));
  EXPECT_EQ(ReadFile(f.Path("x.dll.bak")), "staged");
  ExpectOldRelease(f);
}

// A record that is there but cannot be read tells of another release: the
// staging file starts afresh instead of being continued.
TEST_F(InstallTest, AnUnreadableRecordStartsTheStagingFileAfresh) {
  const std::string fresh = NewRelease()["a.dll"];
  const std::string older = testsupport::PatternBytes(fresh.size(), 9);
  struct Case {
    const char* what;
    std::function<void(const Folder&)> damage;
  } cases[] = {
      {"no length", [](const Folder& f) { WriteFile(f.Path("a.dll.bak.resume"), "validator=\"x\"\n"); }},
      {"a wrong length", [](const Folder& f) { WriteFile(f.Path("a.dll.bak.resume"), "length=12ab\n"); }},
      {"a folder", [](const Folder& f) { std::filesystem::create_directory(f.Path("a.dll.bak.resume")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    ASSERT_TRUE(WriteFile(f.Path("a.dll.bak"), older.substr(0, 1000)));
    c.damage(f);
    server.files = {{"a.dll", fresh}};
    server.starts.clear();
    Run(server, "http://h/a.dll");
    EXPECT_EQ(server.starts["a.dll"], 0);
    EXPECT_EQ(ReadFile(f.Path("a.dll")), fresh);
  }
}

#if !defined(_WIN32)
// Nothing of ours is written through a link: a symbolic or hard link at
// the staging file, the record, the journal or quovel.ini is replaced by a
// fresh file of ours; at the lock the run stops and names it.
TEST_F(InstallTest, NothingIsWrittenThroughALink) {
  testsupport::TempDir outside;
  const std::string secret = outside.File("secret");
  using Plant = void (*)(const std::string& target, const std::string& at);
  const Plant symbolic = [](const std::string& target, const std::string& at) {
    std::filesystem::create_symlink(target, at);
  };
  const Plant hard = [](const std::string& target, const std::string& at) {
    std::filesystem::create_hard_link(target, at);
  };
  struct Case {
    const char* name;
    bool stops;  // the run stops at it, naming it
  } places[] = {{"a.dll.bak", false},
                {"a.dll.bak.resume", false},
                {update::kJournalFile, false},
                {"quovel.ini", false},
                {update::kLockFile, true}};
  for (const Case& place : places) {
    for (Plant plant : {symbolic, hard}) {
      SCOPED_TRACE(std::string(place.name) + (plant == hard ? " (hard link)" : " (symbolic link)"));
      Folder f;
      ASSERT_TRUE(WriteFile(secret, "length=5\nvalidator=\n"));
      plant(secret, f.Path(place.name));
      recorder.clear();
      server.files = {{"a.dll", "new a"}};
      Run(server, "http://h/a.dll");
      EXPECT_EQ(ReadFile(secret), "length=5\nvalidator=\n");
      if (place.stops) {
        EXPECT_EQ(recorder.console(), u8"拒绝通过链接写入文件：" + f.Path(place.name) + "\n");
        EXPECT_FALSE(FileExists(f.Path("a.dll")));
        continue;
      }
      EXPECT_EQ(ReadFile(f.Path("a.dll")), "new a");
      EXPECT_NE(ReadFile(f.Path("quovel.ini")).find("Version=2.0"), std::string::npos);
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(f.Path("quovel.ini"))));
    }
  }
}
#endif

// The log keeps what each run did, never a login, and stays bounded.
TEST_F(InstallTest, TheLogTellsEachRunAndStaysBounded) {
  Folder f;
  const std::string earlier(update::kLogLimit - 40, 'x');
  ASSERT_TRUE(WriteFile(f.Path(update::kLogFile), earlier));
  server.files = {{"a.dll", "new a"}};
  Run(server, "http://user:secret@h/a.dll(;)http://h/gone.dll");
  Run(server, "http://h/a.dll");
  EXPECT_EQ(ReadFile(f.Path(std::string(update::kLogFile) + update::kOldLogSuffix)), earlier);
  const std::string log = ReadFile(f.Path(update::kLogFile));
  EXPECT_LE(log.size(), static_cast<std::size_t>(update::kLogLimit));
  EXPECT_EQ(log.find("secret"), std::string::npos);
  for (const std::string& line :
       {std::string("start: version 2.0, addresses http://h/a.dll http://h/gone.dll\n"),
        std::string("http://h/a.dll: complete\n"),
        std::string("http://h/gone.dll: failed, code -1, ") + u8"打开网址失败，请稍候再试！",
        kNotInstalledText, std::string("installed: 1 file(s)\n"),
        std::string("version written: 2.0\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
