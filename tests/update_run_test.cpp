// The whole run of the updater (its arguments, the address list, the
// version in quovel.ini, the player it starts, one run at a time, the order
// of flushes and renames, links, places it cannot use) over a scripted
// transfer layer, in a real temporary folder with recorded sleeps and console.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_transfer.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recorder.h"
#include "platform/platform.h"
#include "updater/run_log.h"
#include "updater/update.h"

using testsupport::FakeTransfer;
using testsupport::FileExists;
using testsupport::kOldReleaseKeptText;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::UpdaterTest;
using testsupport::WriteFile;

namespace {

const std::string kBadArgumentsText = u8"参数不正确，请输入下载地址！";

// Serves every address whose text contains "ok"; the others cannot be opened.
class ListTransfer : public FakeTransfer {
 public:
  TransferHandle OpenAt(TransferOptions* options, const ParsedUrl& url, std::int64_t offset,
                        const ReleaseMarks& v, std::int64_t n, std::int64_t* started) override {
    failedOpens = url.GetText().find("ok") == std::string::npos ? 1 << 20 : 0;
    Serve(100);
    return FakeTransfer::OpenAt(options, url, offset, v, n, started);
  }
};

class UpdateRunTest : public UpdaterTest {
 protected:
  ListTransfer list;

  int Run(std::vector<const char*> args) {
    args.insert(args.begin(), "quovel-updater");
    return update::RunUpdate(static_cast<int>(args.size()), args.data(), list);
  }

  // The stand-in player writes its own path into a marker that the test reads.
  std::unique_ptr<testsupport::MarkerFifo> InstallStandInPlayer() {
    return testsupport::InstallStandInPlayer(dir.path());
  }
};

TEST_F(UpdateRunTest, WrongArgumentCountOnlyPrintsTheMessage) {
  for (auto args : {std::vector<const char*>{"http://h/ok"},
                    std::vector<const char*>{"http://h/ok", "1.0", "extra"}}) {
    recorder.clear();
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(recorder.console(), kBadArgumentsText);
  }
  EXPECT_TRUE(list.opens.empty());
}

// Every address is fetched, also after a failed one; any failed one keeps
// the whole release out.
TEST_F(UpdateRunTest, EveryAddressIsFetchedAndAnyFailureKeepsTheReleaseOut) {
  struct Case {
    const char* list;
    std::vector<std::string> opened;  // each distinct address once, in order
    bool versionWritten;
  } cases[] = {
      {"http://h/ok1", {"http://h/ok1"}, true},
      {"http://h/a(;)http://h/ok2", {"http://h/a", "http://h/ok2"}, false},
      {"http://h/ok1(;)http://h/b", {"http://h/ok1", "http://h/b"}, false},
      // An empty address names no file: refused before any open.
      {"http://h/ok1(;)", {"http://h/ok1"}, false},
      {"http://h/ok1(;)(;)http://h/ok2", {"http://h/ok1", "http://h/ok2"}, false},
      {"http://h/ok1(;)http://h/ok2", {"http://h/ok1", "http://h/ok2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    ListTransfer api;
    std::filesystem::remove(Path("quovel.ini"));
    const char* argv[] = {"quovel-updater", c.list, "2.0.1"};
    EXPECT_EQ(update::RunUpdate(3, argv, api), 0);
    std::vector<std::string> distinct;
    for (const auto& o : api.opens)
      if (distinct.empty() || distinct.back() != o) distinct.push_back(o);
    EXPECT_EQ(distinct, c.opened);
    EXPECT_EQ(FileExists(Path("quovel.ini")), c.versionWritten);
  }
}

// Addresses of one file (on Windows also names that differ in case only)
// fill its one staging file one after the other, and the release installs
// that file once, under the first name the list gives it.
TEST_F(UpdateRunTest, AFileTheListNamesTwiceIsInstalledOnce) {
  struct Case {
    const char* list;
    std::vector<std::string> files;  // the folder's files afterwards, but quovel.ini and the log
  } cases[] = {
      {"http://h/ok.dll(;)http://h/v2/ok.dll", {"ok.dll"}},
#if defined(_WIN32)
      {"http://h/ok/Core.dll(;)http://h/ok/v2/core.dll", {"Core.dll"}},
#else
      {"http://h/ok/Core.dll(;)http://h/ok/v2/core.dll", {"Core.dll", "core.dll"}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    testsupport::TempDir folder;
    testsupport::ScopedCurrentDir here(folder.path());
    ListTransfer api;
    const char* argv[] = {"quovel-updater", c.list, "2.0"};
    EXPECT_EQ(update::RunUpdate(3, argv, api), 0);
    std::vector<std::string> distinct;
    for (const auto& o : api.opens)
      if (distinct.empty() || distinct.back() != o) distinct.push_back(o);
    const std::string list = c.list;
    EXPECT_EQ(distinct, (std::vector<std::string>{list.substr(0, list.find("(;)")),
                                                   list.substr(list.find("(;)") + 3)}));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename().u8string();
      if (name != "quovel.ini" && name != update::kLogFile && name != update::kLockFile)
        files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(ReadFile(folder.File("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0\n"));
  }
}

TEST_F(UpdateRunTest, WritesTheVersionKeepingTheRestOfTheIniAndStartsThePlayer) {
  auto player = InstallStandInPlayer();
  // Blank lines and the spelling of a key that is matched without regard to
  // case are the INI writer's own business (the platform tests): Windows keeps
  // the key as the file spells it, and Wine drops blank lines.
  const std::string before =
      "; player settings\r\n[Player]\r\nVolume=80\r\n[version]\r\nVersion=1.9\r\nChannel=beta\r\n";
  ASSERT_TRUE(WriteFile(Path("quovel.ini"), before));
#if !defined(_WIN32)
  testsupport::OpenWatch exec(Path("Quovel.exe"));
  ASSERT_TRUE(exec.ok());
#endif
  EXPECT_EQ(Run({"http://h/ok.dll", "2.0.1"}), 0);
#if !defined(_WIN32)
  // The start opened the program's file before the run returned (what the
  // test of the failed run below relies on).
  EXPECT_TRUE(exec.Opened());
#endif
  EXPECT_EQ(ReadFile(Path("quovel.ini")),
            "; player settings\r\n[Player]\r\nVolume=80\r\n[version]\r\nVersion=2.0.1\r\nChannel=beta\r\n");
  EXPECT_EQ(player->Read(testsupport::kWaitMs), Path("Quovel.exe") + "\n");
}

TEST_F(UpdateRunTest, EmptyVersionIsWrittenAsAnEmptyValue) {
  EXPECT_EQ(Run({"http://h/ok.dll", ""}), 0);
  EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=\n"));
}

TEST_F(UpdateRunTest, FailedLastAddressLeavesIniAndPlayerAlone) {
  auto player = InstallStandInPlayer();
  ASSERT_TRUE(WriteFile(Path("quovel.ini"), "[Version]\nVersion=1.9\n"));
#if !defined(_WIN32)
  testsupport::OpenWatch exec(Path("Quovel.exe"));
  ASSERT_TRUE(exec.ok());
#endif
  EXPECT_EQ(Run({"http://h/ok.dll(;)http://h/missing.dll", "2.0.1"}), 0);
  EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Version]\nVersion=1.9\n");
#if defined(_WIN32)
  EXPECT_EQ(player->Read(500), "");  // a bounded look: nothing may come
#else
  // A start would have opened the program's file by now: nothing to wait for.
  EXPECT_FALSE(exec.Opened());
#endif
}

// A version text with a control byte would write INI lines of its own: it
// is refused before anything is fetched.
TEST_F(UpdateRunTest, VersionWithAControlByteIsRefusedBeforeAnyFetch) {
  for (const char* version : {"2.0\r\n[Evil]\r\nKey=1", "2.0\n", "2.\t0"}) {
    SCOPED_TRACE(version);
    recorder.clear();
    EXPECT_EQ(Run({"http://h/ok.dll", version}), 0);
    EXPECT_TRUE(list.opens.empty());
    EXPECT_EQ(recorder.console(), u8"版本号含有控制字符，已拒绝！\n");
    EXPECT_FALSE(FileExists(Path("quovel.ini")));
  }
}

// One run at a time: a second one waits (through the platform's sleep, so
// no real time passes here) and gives up after a minute touching nothing,
// or goes on once the first is done.
TEST_F(UpdateRunTest, SecondRunWaitsForTheFirstOrGivesUp) {
  bool busy = false;
  platform::FileHandle first = platform::TryLockFile(Path(update::kLockFile), &busy);
  ASSERT_NE(first, platform::kInvalidFile);
  EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
  EXPECT_TRUE(list.opens.empty());
  EXPECT_EQ(recorder.sleeps(), std::vector<std::uint32_t>(update::kLockWaitSeconds, 1000));
  EXPECT_EQ(recorder.console(), u8"另一个更新程序正在运行，请稍候再试！\n");
  EXPECT_FALSE(FileExists(Path("ok.dll")));

  // The first run ends while the second waits: the second goes on.
  class FirstEndsAtThirdSleep : public platform::Seams {
   public:
    explicit FirstEndsAtThirdSleep(platform::FileHandle first) : first_(first) {}
    void Sleep(std::uint32_t) override {
      if (++slept_ == 3) platform::CloseFile(first_);
    }

   private:
    platform::FileHandle first_;
    int slept_ = 0;
  };
  {
    FirstEndsAtThirdSleep firstEnds(first);
    platform::ScopedSeams scope(firstEnds);
    EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
  }
  EXPECT_EQ(list.opens, std::vector<std::string>{"http://h/ok.dll"});
  EXPECT_TRUE(FileExists(Path("ok.dll")));
  EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0\n"));
}

// The staging file reaches the disk before it takes its final name, and the
// folder's entries after; the new quovel.ini before it replaces the old.
TEST_F(UpdateRunTest, FilesAreFlushedBeforeTheyAreRenamed) {
  struct FileEvents : platform::Seams {
    void FileEvent(const std::string& event, const std::string& path) override {
      seen.push_back(event + " " + path);
    }
    std::vector<std::string> seen;
  } watch;
  {
    platform::ScopedSeams scope(watch);
    EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
  }
  const std::vector<std::string>& events = watch.seen;
  const auto at = [&](const std::string& prefix, int from = 0) {
    for (std::size_t i = static_cast<std::size_t>(from); i < events.size(); ++i)
      if (events[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  // The last flush of a file (its event names it) before the given event.
  const auto flushOf = [&](const std::string& name, int before) {
    const std::string tail = platform::kPathSeparator + name;
    int found = -1;
    for (int i = 0; i < before; ++i) {
      const std::string& e = events[static_cast<std::size_t>(i)];
      if (e.rfind("flush ", 0) == 0 && e.size() >= tail.size() &&
          e.compare(e.size() - tail.size(), tail.size(), tail) == 0)
        found = i;
    }
    return found;
  };
  const int install = at("rename " + Path("ok.dll.bak") + " -> " + Path("ok.dll"));
  ASSERT_GE(install, 0);
  EXPECT_GE(flushOf("ok.dll.bak", install), 0) << "the staging file is not flushed before its rename";
  EXPECT_GT(at("flush folder ", install), install);
  // The INI's copy: flushed, renamed over the old file.
  int iniRename = -1;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].find(" -> " + Path("quovel.ini")) != std::string::npos) iniRename = static_cast<int>(i);
  ASSERT_GT(iniRename, install);
  EXPECT_GT(flushOf(std::string("quovel.ini") + platform::kTemporarySuffix, iniRename), install);
}

#if !defined(_WIN32)
// Links are never followed: not at the staging file, the final name, bak/
// or its entries, nor quovel.ini. Nothing outside the folder is touched.
TEST_F(UpdateRunTest, LinksAreNeverFollowed) {
  TempDir outside;
  const std::string secret = outside.File("secret");
  const auto reset = [&] {
    for (const char* name : {"ok.dll", "ok.dll.bak", "ok.dll.bak.resume", "bak", "quovel.ini"})
      std::filesystem::remove_all(Path(name));
    ASSERT_TRUE(WriteFile(secret, "secret=1\n"));
    std::filesystem::create_directories(outside.File("dir"));
    ASSERT_TRUE(WriteFile(outside.File("dir/ok.dll"), "theirs"));
    recorder.clear();
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string message;  // the console's last line, "" when the run succeeds
  } cases[] = {
      // Our own names are replaced, not written through.
      {"staging file", [&] { std::filesystem::create_symlink(secret, Path("ok.dll.bak")); }, ""},
      {"final name", [&] { std::filesystem::create_symlink(secret, Path("ok.dll")); },
       u8"拒绝通过链接写入文件：" + Path("ok.dll") + "\n" + kOldReleaseKeptText},
      {"bak itself",
       [&] {
         ASSERT_TRUE(WriteFile(Path("ok.dll"), "old"));
         std::filesystem::create_directory_symlink(outside.File("dir"), Path("bak"));
       },
       u8"bak 不是文件夹，无法备份旧文件：ok.dll\n" + kOldReleaseKeptText},
      {"an entry of bak",
       [&] {
         ASSERT_TRUE(WriteFile(Path("ok.dll"), "old"));
         std::filesystem::create_directory(Path("bak"));
         std::filesystem::create_symlink(outside.File("dir/ok.dll"), Path("bak/ok.dll"));
       },
       ""},
      {"quovel.ini", [&] { std::filesystem::create_symlink(secret, Path("quovel.ini")); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.plant();
    EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
    EXPECT_EQ(ReadFile(secret), "secret=1\n");
    EXPECT_EQ(ReadFile(outside.File("dir/ok.dll")), "theirs");
    const std::string console = recorder.console();
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), c.message.size())),
              c.message);
  }
  // The entry of bak was a link: it went, the old copy took its place.
  EXPECT_EQ(ReadFile(Path("ok.dll")).size(), 100u);
}

// A folder the run cannot use gets a message, not silence; so does a
// quovel.ini that cannot be written, and the player still starts.
TEST_F(UpdateRunTest, UnusablePlacesAreNamed) {
  std::filesystem::create_directory(Path(update::kLockFile));
  EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
  EXPECT_EQ(recorder.console(), u8"拒绝通过链接写入文件：" + Path(update::kLockFile) + "\n");
  EXPECT_TRUE(list.opens.empty());
  std::filesystem::remove(Path(update::kLockFile));

  recorder.clear();
  auto player = InstallStandInPlayer();
  std::filesystem::create_directory(Path("quovel.ini"));
  EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
  EXPECT_EQ(recorder.console(), u8"无法写入 quovel.ini，版本未记录！\n");
  EXPECT_EQ(player->Read(testsupport::kWaitMs), Path("Quovel.exe") + "\n");
}
#endif

}  // namespace
