// A real kill -9 inside the install: the updater program fetches a release
// from nginx under strace, which sends it SIGKILL as it enters one rename of
// the install; a second run, with no server, finishes the install from the
// journal.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/release_server.h"
#include "updater/install.h"
#include "updater/update.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::map<std::string, std::string> kNew = {
    {"a.dll", testsupport::PatternBytes(40000, 4)}, {"Quovel.exe", testsupport::PatternBytes(900, 5)}};
const std::map<std::string, std::string> kOld = {{"a.dll", "old a"}, {"Quovel.exe", "old player"}};

class InstallCrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    strace_ = testsupport::FindProgram("strace");
    if (strace_.empty()) return;
    std::string error;
    nginx_ = testsupport::NginxPeer::Start("", &error);
    ASSERT_TRUE(nginx_) << error;
    for (const auto& file : kNew) ASSERT_TRUE(nginx_->WriteRootFile(file.first, file.second));
  }
  static void TearDownTestSuite() { nginx_.reset(); }

  void SetUp() override {
    if (strace_.empty()) GTEST_SKIP() << "strace is not installed";
  }

  static std::string List() {
    return nginx_->Url("/a.dll") + "(;)" + nginx_->Url("/Quovel.exe");
  }

  // The updater program under strace, the rename and fsync calls traced
  // (and the when-th one of name killed, when given); the calls of the thread that
  // installs (the one that renames the journal into place), as strace saw
  // them. One output file a thread: strace counts each thread's calls apart,
  // and calls of threads running at once would split each other's lines.
  static std::vector<std::string> RunTraced(const std::string& folder, const std::string& name = "",
                                            int when = 0) {
    const std::string out = folder + "/../strace.out";
    std::vector<std::string> argv = {strace_, "-ff", "-qq", "-o", out,
                                     "-e", "trace=rename,renameat,renameat2,fsync"};
    if (when > 0) {
      argv.push_back("-e");
      argv.push_back("inject=" + name + ":signal=SIGKILL:when=" + std::to_string(when));
    }
    argv.insert(argv.end(), {ORVO_UPDATER_BINARY, List(), "2.0"});
    testsupport::RunProgram(argv);
    std::vector<std::string> calls;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/..")) {
      if (entry.path().filename().string().rfind("strace.out.", 0) != 0) continue;
      const std::string text = ReadFile(entry.path().string());
      std::filesystem::remove(entry.path());
      if (text.find(update::kJournalFile) == std::string::npos) continue;
      for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        calls.push_back(text.substr(start, end - start));
      }
    }
    return calls;
  }

  static std::string strace_;
  static std::unique_ptr<testsupport::NginxPeer> nginx_;
};
std::string InstallCrashTest::strace_;
std::unique_ptr<testsupport::NginxPeer> InstallCrashTest::nginx_;

TEST_F(InstallCrashTest, AKillAtAnyRenameOfTheInstallIsFinishedWithoutTheServer) {
  // Which renames the install makes, in order: the journal's, each file's
  // and quovel.ini's (the records' renames come before).
  std::vector<std::pair<std::string, int>> installRenames;  // syscall, its count so far
  {
    testsupport::TempDir top;
    const std::string folder = top.File("player");
    std::filesystem::create_directory(folder);
    testsupport::ScopedCurrentDir cwd(folder);
    const std::vector<std::string> calls = RunTraced(folder);
    const std::regex call(R"re(^(?:\[pid +\d+\] |\d+ +)?(rename\w*)\(.*"([^"]*)"(?:, \w+)?\) = 0)re");
    std::map<std::string, int> counts;
    bool inInstall = false;
    for (const std::string& line : calls) {
      std::smatch m;
      if (!std::regex_search(line, m, call)) continue;
      // (A kill at the installing thread's first rename also ends the fetch
      // workers at their first, the records' renames, so that run ends
      // before the journal has its name either way.)
      const int n = ++counts[m[1]];
      inInstall |= m[2].str().find(update::kJournalFile) != std::string::npos;
      if (inInstall) installRenames.emplace_back(m[1], n);
    }
    for (const auto& file : kNew) ASSERT_EQ(ReadFile(folder + "/" + file.first), file.second);
  }
  ASSERT_GE(installRenames.size(), 4u);  // journal, two files, quovel.ini

  testsupport::PlatformRecorder recorder;
  for (std::size_t i = 0; i < installRenames.size(); ++i) {
    SCOPED_TRACE("killed at install rename " + std::to_string(i));
    testsupport::TempDir top;
    const std::string folder = top.File("player");
    std::filesystem::create_directory(folder);
    testsupport::ScopedCurrentDir cwd(folder);
    for (const auto& file : kOld) ASSERT_TRUE(WriteFile(folder + "/" + file.first, file.second));
    // strace counts each thread's calls apart: a fetch worker that took both
    // files (a busy machine starts the others late) reaches the count in its
    // records' renames and the kill lands before the install. No thread
    // then renamed the journal; that run says nothing, and the folder as it
    // left it is the old release with staging files: run it again.
    for (int tries = 0; tries < 5; ++tries) {
      if (!RunTraced(folder, installRenames[i].first, installRenames[i].second).empty() || i == 0)
        break;
    }
    // Killed inside the install (the journal there from the second rename
    // on), and no file of the release is missing.
    EXPECT_EQ(FileExists(folder + "/" + update::kJournalFile), i > 0);
    for (const auto& file : kNew) {
      const std::string now = ReadFile(folder + "/" + file.first);
      EXPECT_TRUE(now == file.second || now == kOld.at(file.first)) << file.first;
    }
    testsupport::ReleaseServer gone;
    gone.down = true;
    const std::string list = "http://h/a.dll(;)http://h/Quovel.exe";
    const char* argv[] = {"quovel-updater", list.c_str(), "2.0"};
    update::RunUpdate(3, argv, gone);
    if (i == 0) {
      // Killed before the journal had its name: the old release stays whole.
      for (const auto& file : kOld) EXPECT_EQ(ReadFile(folder + "/" + file.first), file.second);
      EXPECT_FALSE(FileExists(folder + "/quovel.ini"));
      continue;
    }
    for (const auto& file : kNew) {
      EXPECT_EQ(ReadFile(folder + "/" + file.first), file.second) << file.first;
      EXPECT_EQ(ReadFile(folder + "/bak/" + file.first), kOld.at(file.first)) << file.first;
    }
    EXPECT_NE(ReadFile(folder + "/quovel.ini").find("Version=2.0"), std::string::npos);
    EXPECT_FALSE(FileExists(folder + "/" + update::kJournalFile));
  }
}

// A hundred kills in one folder, each at the n-th fsync of one of the
// run's threads (n going round, so that they land inside the records',
// the journal's and quovel.ini's whole writes and between them): nothing
// piles up. Every file there is one of the update's own or the one
// temporary of one; the run after them installs the release.
TEST_F(InstallCrashTest, AHundredKillsLeaveAtMostOneTemporaryAFile) {
  testsupport::TempDir top;
  const std::string folder = top.File("player");
  std::filesystem::create_directory(folder);
  testsupport::ScopedCurrentDir cwd(folder);
  std::set<std::string> ours = {update::kJournalFile, "quovel.ini", update::kLockFile,
                                "quovel-updater.log", "bak"};
  for (const auto& file : kNew) {
    for (const std::string& name : {file.first, file.first + ".bak", file.first + ".bak.resume",
                                    "bak/" + file.first})
      ours.insert(name);
  }
  const std::string suffix = platform::kTemporarySuffix;
  std::set<std::string> temporaries;
  for (int run = 0; run < 100; ++run) {
    RunTraced(folder, "fsync", 1 + run % 8);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().lexically_relative(folder).generic_string();
      const bool temporary = name.size() > suffix.size() &&
                             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
      if (temporary) temporaries.insert(name);
      EXPECT_EQ(ours.count(temporary ? name.substr(0, name.size() - suffix.size()) : name), 1u)
          << name << " after run " << run;
    }
  }
  // Kills landed inside each kind of whole write.
  EXPECT_EQ(temporaries.count(std::string(update::kJournalFile) + suffix), 1u);
  EXPECT_EQ(temporaries.count("quovel.ini" + suffix), 1u);
  EXPECT_GE(temporaries.count("a.dll.bak.resume" + suffix) +
                temporaries.count("Quovel.exe.bak.resume" + suffix),
            1u);

  testsupport::PlatformRecorder recorder;
  const std::string list = List();
  const char* argv[] = {"quovel-updater", list.c_str(), "2.0"};
  update::RunUpdate(3, argv, RealTransferApi());
  for (const auto& file : kNew) EXPECT_EQ(ReadFile(folder + "/" + file.first), file.second);
  EXPECT_NE(ReadFile(folder + "/quovel.ini").find("Version=2.0"), std::string::npos);
}

}  // namespace
