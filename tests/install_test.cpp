// A release installs as one unit: fetched whole first, installed through a
// journal, finished by the next run without the network; nothing of ours
// written through a link; the run's log. Over a scripted transfer layer in
// a real temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/recorder.h"
#include "support/release_server.h"
#include "updater/install.h"
#include "updater/run_log.h"
#include "updater/update.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::vector<std::string> kNames = {"a.dll", "b.dll", "c.dll"};
const std::string kList = "http://h/a.dll(;)http://h/b.dll(;)http://h/c.dll";
const std::string kNotInstalledText = u8"部分文件未能下载，更新未安装，下次运行将继续！\n";

// The release the folder has (c.dll is new in the next one) and the next.
std::map<std::string, std::string> OldRelease() {
  return {{"a.dll", "old a"}, {"b.dll", "old b"}};
}
std::map<std::string, std::string> NewRelease() {
  return {{"a.dll", testsupport::PatternBytes(30000, 1)},
          {"b.dll", testsupport::PatternBytes(500, 2)},
          {"c.dll", testsupport::PatternBytes(12000, 3)}};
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
    const auto oldRelease = OldRelease();
    for (const auto& file : NewRelease()) {
      const std::string now = FileExists(f.Path(file.first)) ? ReadFile(f.Path(file.first)) : "";
      const auto old = oldRelease.find(file.first);
      EXPECT_TRUE(now == file.second || (old != oldRelease.end() ? now == old->second : now.empty()))
          << file.first << " is neither old nor new";
    }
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
  update::Release read;
  ASSERT_TRUE(update::ParseJournal(update::JournalText(release), &read));
  EXPECT_EQ(read.names, release.names);
  EXPECT_EQ(read.version, "2.0");
  EXPECT_TRUE(read.hasVersion);

  const std::string head = "quovel-updater journal\n";
  for (const std::string& text :
       std::vector<std::string>{"", head, "other journal\nfile=a.dll\n", head + "file=a.dll",
        head + "file=../a.dll\n", head + "file=sub/a.dll\n", head + "file=..\n",
        head + "file=\n", head + "file=a.dll\nversion=2\n", head + "version=1\nversion=2\nfile=a\n",
        head + "name=a.dll\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(update::ParseJournal(text, &read));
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
