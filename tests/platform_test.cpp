// The POSIX backend of the platform layer, on a real temporary folder.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/ini.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recorder.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

#if !defined(_WIN32)  // the POSIX writer's own text; Windows' is in windows/platform_win32_test.cpp
TEST(IniWrite, KeepsEverythingElseAndMatchesWithoutRegardToCase) {
  testsupport::ExpectIniEdits(testsupport::IniEditsOfEveryWriter(), "\n");
  testsupport::ExpectIniEdits({
      {"key replaced, CR LF and comments kept",
       "; comment\r\n[Player]\r\nVolume=80\r\n\r\n[VERSION]\r\n  version = 1.9 \r\nOther=x\r\n",
       "; comment\r\n[Player]\r\nVolume=80\r\n\r\n[VERSION]\r\nVersion=2.0\r\nOther=x\r\n"},
      {"key added at the end of its section, before the next one",
       "[Version]\nOther=x\n\n[Player]\nVolume=80\n",
       "[Version]\nOther=x\nVersion=2.0\n\n[Player]\nVolume=80\n"},
      {"section added; a last line without its end gets one",
       "[Player]\nVolume=80", "[Player]\nVolume=80\n[Version]\nVersion=2.0\n"},
  }, "\n");
}
#endif

// A write the disk refuses leaves the INI as it was and no temporary
// beside it; a missing folder is not made.
TEST(IniWrite, FailsWithoutTouchingAFolderItCannotWriteInto) {
  const std::string before = "[Player]\nVolume=80\n[Version]\nVersion=1.9\n";
  {
    TempDir dir;
    const std::string ini = dir.File("quovel.ini");
    ASSERT_TRUE(WriteFile(ini, before));
    {
      testsupport::FailingDisk disk(
          [](const std::string&, const std::string&) { return platform::FileError::kNoPermission; });
      EXPECT_FALSE(platform::WriteIniValue("Version", "Version", "2.0", ini));
    }
    EXPECT_EQ(ReadFile(ini), before);
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListFolder(dir.path(), &names));
    EXPECT_EQ(names, std::vector<std::string>{"quovel.ini"});
  }
  TempDir dir;
  EXPECT_FALSE(platform::WriteIniValue("Version", "Version", "2.0", dir.File("missing/quovel.ini")));
  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListFolder(dir.path(), &names));
  EXPECT_TRUE(names.empty());
}

// The reading of quovel.ini's installed version, as Windows' profile API
// reads it, line ends of both kinds.
TEST(IniRead, FindsTheKeyOfTheSectionAsThePlayerDoes) {
  const struct {
    const char* text;  // nullptr: no file
    const char* value;  // nullptr: none
  } rows[] = {
      {"[Version]\nVersion=2.0.1\n", "2.0.1"},
      {"; v\r\n[version]\r\n  VERSION = 2.0 beta \r\n", "2.0 beta"},
      {"[Player]\nVersion=9\n[Version]\nOther=x\n;Version=3\nVersion=2.0\n", "2.0"},
      {"[Version]\nVersion=2.0", "2.0"},
      {"[Version]\nVersion=\n", nullptr},
      {"[Player]\nVersion=9\n", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(no file)");
    TempDir dir;
    const std::string ini = dir.File("quovel.ini");
    if (row.text) {
      ASSERT_TRUE(WriteFile(ini, row.text));
    }
    std::string value = "untouched";
    EXPECT_EQ(platform::ReadIniValue("Version", "Version", ini, &value), row.value != nullptr);
    if (row.value) {
      EXPECT_EQ(value, row.value);
    }
  }
}

TEST(Files, RenameNeverReplacesAndMoveNeither) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("a"), "A"));
  ASSERT_TRUE(WriteFile(dir.File("b"), "B"));
  EXPECT_FALSE(platform::RenameNoReplace(dir.File("a"), dir.File("b")));
  EXPECT_FALSE(platform::MoveFile(dir.File("a"), dir.File("b")));
  EXPECT_EQ(ReadFile(dir.File("a")), "A");
  EXPECT_EQ(ReadFile(dir.File("b")), "B");
  EXPECT_TRUE(platform::RenameNoReplace(dir.File("a"), dir.File("c")));
  EXPECT_FALSE(FileExists(dir.File("a")));
  EXPECT_EQ(ReadFile(dir.File("c")), "A");
}

// A folder's entries, whatever their alphabet, without "." and "..";
// a missing folder says so.
TEST(Files, AFolderListsItsEntries) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("a.dll"), "A"));
  ASSERT_TRUE(WriteFile(dir.File(u8"新版.bin"), "B"));
  ASSERT_TRUE(platform::CreateDirectory(dir.File("bak")));
  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListFolder(dir.path(), &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.dll", "bak", u8"新版.bin"}));
  EXPECT_FALSE(platform::ListFolder(dir.File("missing"), &names));
  EXPECT_EQ(platform::LastFileError(), platform::FileError::kMissing);
}

// Two names of one file as the system compares them: byte for byte on
// POSIX; on Windows without regard to case, beyond ASCII too.
TEST(Files, NamesOfOneFileAreTheSystemsOwn) {
#if defined(_WIN32)
  const bool windows = true;
#else
  const bool windows = false;
#endif
  const struct Row {
    const char* a;
    const char* b;
    bool same;  // on Windows; on POSIX only equal bytes are one name
  } rows[] = {
      {"Core.dll", "Core.dll", true},   {"Core.dll", "core.DLL", true},
      {u8"Ärger.bin", u8"äRGER.BIN", true}, {u8"файл.dll", u8"ФАЙЛ.DLL", true},
      {"core.dll", "core.dl", false},   {"core.dll", "core.dll ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + row.b);
    const bool bytesEqual = std::string(row.a) == row.b;
    EXPECT_EQ(platform::SameFileName(row.a, row.b), windows ? row.same : bytesEqual);
  }
#if defined(_WIN32)
  // The file system agrees: the second name opens the first one's file.
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File(u8"Ärger.bin"), "A"));
  EXPECT_EQ(ReadFile(dir.File(u8"äRGER.BIN")), "A");
#endif
}

// A failed file operation says what stood in its way, in the same words on
// every system; one that succeeds says nothing; a seam's failure is its own.
TEST(Files, AFailureNamesWhatStoodInTheWay) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("file"), "A"));
  ASSERT_TRUE(WriteFile(dir.File("taken"), "B"));
  std::filesystem::create_directory(dir.File("folder"));
  ASSERT_TRUE(WriteFile(dir.File("folder/inside"), "C"));
  struct Case {
    const char* what;
    std::function<bool()> operation;
    platform::FileError error;
  } cases[] = {
      {"rename over a folder", [&] { return platform::RenameReplace(dir.File("file"), dir.File("folder")); },
       platform::FileError::kFolderInWay},
      {"link to a taken name", [&] { return platform::LinkFile(dir.File("file"), dir.File("taken")); },
       platform::FileError::kNameTaken},
      {"delete a missing file", [&] { return platform::DeleteFile(dir.File("missing")); },
       platform::FileError::kMissing},
      {"delete a folder", [&] { return platform::DeleteFile(dir.File("folder")); },
       platform::FileError::kFolderInWay},
      {"copy a missing file", [&] { return platform::CopyWholeFile(dir.File("missing"), dir.File("copy")); },
       platform::FileError::kMissing},
      {"a whole write where a folder is", [&] { return platform::WriteWholeFile(dir.File("folder"), "x"); },
       platform::FileError::kFolderInWay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.operation());
    EXPECT_EQ(platform::LastFileError(), c.error);
    EXPECT_TRUE(platform::RenameReplace(dir.File("file"), dir.File("file2")));
    EXPECT_EQ(platform::LastFileError(), platform::FileError::kNone);
    ASSERT_TRUE(platform::RenameReplace(dir.File("file2"), dir.File("file")));
  }
  EXPECT_EQ(ReadFile(dir.File("taken")), "B");
  EXPECT_EQ(ReadFile(dir.File("folder/inside")), "C");

  testsupport::FailingDisk full([](const std::string& event, const std::string&) {
    return event == "copy" ? platform::FileError::kNoRoom : platform::FileError::kNone;
  });
  EXPECT_FALSE(platform::CopyWholeFile(dir.File("file"), dir.File("copy")));
  EXPECT_EQ(platform::LastFileError(), platform::FileError::kNoRoom);
  EXPECT_FALSE(FileExists(dir.File("copy")));
}

// A copy has the bytes and the permission bits of its file, replaces what
// stood at its name, and leaves no temporary.
TEST(Files, ACopyIsWholeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string bytes = testsupport::PatternBytes(600 * 1024, 3);  // more than one buffer
  ASSERT_TRUE(WriteFile(dir.File("program"), bytes));
  ASSERT_TRUE(WriteFile(dir.File("copy"), "an older copy"));
  ASSERT_TRUE(WriteFile(dir.File("copy") + platform::kTemporarySuffix, "a crash's leftover"));
#if !defined(_WIN32)
  std::filesystem::permissions(dir.File("program"), std::filesystem::perms(0750));
#endif
  ASSERT_TRUE(platform::CopyWholeFile(dir.File("program"), dir.File("copy")));
  EXPECT_TRUE(ReadFile(dir.File("copy")) == bytes);
  EXPECT_FALSE(FileExists(dir.File("copy") + platform::kTemporarySuffix));
#if !defined(_WIN32)
  EXPECT_EQ(std::filesystem::status(dir.File("copy")).permissions(), std::filesystem::perms(0750));
#endif
}

TEST(Files, OpenExistingTakesRegularFilesOnly) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("folder"));
  ASSERT_TRUE(WriteFile(dir.File("file"), "12345"));
  EXPECT_EQ(platform::OpenExistingFile(dir.File("folder")), platform::kInvalidFile);
  EXPECT_EQ(platform::OpenExistingForRead(dir.File("folder")), platform::kInvalidFile);
  EXPECT_EQ(platform::OpenExistingFile(dir.File("missing")), platform::kInvalidFile);

  platform::FileHandle f = platform::OpenExistingFile(dir.File("file"));
  ASSERT_NE(f, platform::kInvalidFile);
  EXPECT_EQ(platform::FileSize(f), 5);
  EXPECT_TRUE(platform::SetFilePosition(f, 5));
  EXPECT_EQ(platform::WriteFile(f, "678", 3), 3);
  platform::CloseFile(f);
  EXPECT_EQ(ReadFile(dir.File("file")), "12345678");

  EXPECT_EQ(platform::CreateFileAlways(dir.File("folder")), platform::kInvalidFile);
  f = platform::CreateFileAlways(dir.File("file"));
  EXPECT_EQ(platform::FileSize(f), 0);  // emptied
  platform::CloseFile(f);
  // A name with a second hard link is not emptied: that would empty the
  // other name's file too.
  ASSERT_TRUE(WriteFile(dir.File("theirs"), "keep"));
  std::filesystem::create_hard_link(dir.File("theirs"), dir.File("second"));
  EXPECT_EQ(platform::CreateFileAlways(dir.File("second")), platform::kInvalidFile);
  EXPECT_EQ(ReadFile(dir.File("theirs")), "keep");
  EXPECT_TRUE(platform::CreateDirectory(dir.File("new")));
  EXPECT_FALSE(platform::CreateDirectory(dir.File("new")));
  EXPECT_FALSE(platform::DeleteFile(dir.File("new")));  // a folder is not a file
  EXPECT_TRUE(platform::DeleteFile(dir.File("file")));
}

#if !defined(_WIN32)  // POSIX separators; Windows' in windows/platform_win32_test.cpp
TEST(Paths, SplitLikeTheRunTime) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    const char* ext;
  } cases[] = {
      {"/a/b/setup.exe", "/a/b/", "setup", ".exe"},
      {"/a/b/README", "/a/b/", "README", ""},
      {"/a/b/x.tar.gz", "/a/b/", "x.tar", ".gz"},
      {"/a/b.d/file", "/a/b.d/", "file", ""},
      {"name.txt", "", "name", ".txt"},
      {"/a/b/", "/a/b/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::PathParts p = platform::SplitPath(c.path);
    EXPECT_EQ(p.folder, c.folder);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.ext, c.ext);
  }
  EXPECT_EQ(platform::JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(platform::JoinPath("/", "b"), "/b");
  EXPECT_TRUE(platform::IsPathSeparator('/'));
  EXPECT_FALSE(platform::IsPathSeparator('\\'));
}
#endif

// Whether two paths would write one file is the system's to say: the same
// folder however it is spelt or reached, the same name as the system
// compares names.
TEST(Paths, NameTheSameFileAsTheSystemFindsIt) {
  TempDir dir;
  testsupport::ScopedCurrentDir cwd(dir.path());
  std::filesystem::create_directory(std::filesystem::u8path(dir.File("d")));
  const std::string sep(1, platform::kPathSeparator);
#if defined(_WIN32)
  const bool caseBlind = true;
#else
  const bool caseBlind = false;
  std::filesystem::create_directory_symlink(std::filesystem::u8path(dir.File("d")),
                                            std::filesystem::u8path(dir.File("link")));
#endif
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"a", "a", true},
      {"." + sep + "a", "a", true},
      {dir.File("a"), "a", true},
      {"d" + sep + ".." + sep + "a", "a", true},
      {"d" + sep + "a", dir.File("d") + sep + "." + sep + "a", true},
      {"a", "b", false},
      {"a", "d" + sep + "a", false},
      {"a", "A", caseBlind},
      {"nowhere" + sep + "a", "nowhere" + sep + "a", true},
      {"nowhere" + sep + "a", "elsewhere" + sep + "a", false},
#if !defined(_WIN32)
      {"link/a", "d/a", true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " and " + c.b);
    EXPECT_EQ(platform::NameTheSameFile(c.a, c.b), c.same);
    EXPECT_EQ(platform::NameTheSameFile(c.b, c.a), c.same);
  }
}

#if !defined(_WIN32)  // a shell script and /proc; Windows' in windows/platform_win32_test.cpp
TEST(Processes, StartsWithoutAShellAndPassesNoDescriptor) {
  TempDir dir;
  // A name full of shell syntax: a shell would run "touch" instead.
  const std::string program = dir.File("player; touch pwned $(id).exe");
  ASSERT_TRUE(WriteFile(program,
                        "#!/bin/sh\n{ echo \"$0\"; ls -l /proc/$$/fd; } > \"$(dirname \"$0\")/marker\"\n"));
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  testsupport::MarkerFifo marker(dir.File("marker"));
  ASSERT_TRUE(marker.ok());
  platform::FileHandle open = platform::CreateFileAlways(dir.File("staging.bak"));
  ASSERT_NE(open, platform::kInvalidFile);

  ASSERT_TRUE(platform::StartProgram(program));
  std::string out = marker.Read(testsupport::kWaitMs);
  platform::CloseFile(open);
  EXPECT_EQ(out.substr(0, out.find('\n')), program);
  EXPECT_EQ(out.find("staging.bak"), std::string::npos) << out;
  EXPECT_FALSE(FileExists(dir.File("pwned")));
  EXPECT_FALSE(platform::StartProgram(dir.File("missing.exe")));
}
#endif

TEST(Seams, SleepsAndTracesAreRecordedAndTheSinkFormatsLines) {
  {
    testsupport::PlatformRecorder recorder;
    platform::SleepMs(1000);
    platform::SleepMs(0);
    platform::Trace("src\\orvonet\\x", 12, 3, "hello");
    EXPECT_EQ(recorder.sleeps(), (std::vector<std::uint32_t>{1000, 0}));
    ASSERT_EQ(recorder.traces().size(), 1u);
    EXPECT_EQ(recorder.traces()[0], (testsupport::TraceRecord{"src\\orvonet\\x", 3, "hello"}));
  }
  platform::EnableTraceToStderr();
  testing::internal::CaptureStderr();
  platform::Trace("src\\orvonet\\orvohttpbase", 42, 2, "connecting  h:80 ...");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "src\\orvonet\\orvohttpbase(42) : out Msg is connecting  h:80 ...\n");
}

// A fake plays only what it overrides: the rest reaches the seams installed
// before it, and each seam is the earlier one's again once its scope ends.
TEST(Seams, FakesNestAndEachScopeRestoresWhatItCovered) {
  struct Clock : platform::Seams {
    std::int64_t Now() override { return -7; }
  } clock;
  struct Files : platform::Seams {
    void FileEvent(const std::string& event, const std::string& path) override {
      seen.push_back(event + " " + path);
    }
    std::vector<std::string> seen;
  } files;
  testsupport::TempDir dir;
  {
    testsupport::PlatformRecorder recorder;
    {
      platform::ScopedSeams watching(files);
      platform::ScopedSeams ticking(clock);
      EXPECT_EQ(platform::MonotonicMs(), -7);
      platform::SleepMs(5);
      platform::ConsoleClear();
      platform::ConsoleWrite("a");
      platform::Trace("t", 1, 2, "m");
      EXPECT_TRUE(platform::FlushFolder(dir.path()));
    }
    EXPECT_NE(platform::MonotonicMs(), -7);
    platform::SleepMs(6);
    EXPECT_TRUE(platform::FlushFolder(dir.path()));
    EXPECT_EQ(recorder.sleeps(), (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(recorder.console(), "[clear]a");
    EXPECT_EQ(recorder.messages(), std::vector<std::string>{"m"});
  }
  EXPECT_EQ(files.seen, std::vector<std::string>{"flush folder " + dir.path()});
  testing::internal::CaptureStdout();
  platform::ConsoleWrite("real");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "real");
}

// Ending a scope takes the fake out at once for new calls, and returns only
// when calls into it on other threads have returned: the fake may go next.
TEST(Seams, EndingAScopeWaitsForCallsUnderWay) {
  class HeldSleep : public platform::Seams {
   public:
    void Sleep(std::uint32_t) override {
      std::unique_lock<std::mutex> lock(mutex_);
      inside_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      returned_ = true;
    }
    std::int64_t Now() override { return -7; }
    void WaitInside() {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return inside_; });
    }
    void Release() {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    bool returned() {
      std::lock_guard<std::mutex> lock(mutex_);
      return returned_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool released_ = false;
    bool returned_ = false;
  } held;
  auto scope = std::make_unique<platform::ScopedSeams>(held);
  std::thread sleeper([] { platform::SleepMs(1); });
  held.WaitInside();
  std::atomic<bool> ended{false};
  bool returnedFirst = false;
  std::thread ender([&] {
    scope.reset();
    returnedFirst = held.returned();
    ended = true;
  });
  // Once the clock is the real one again, the scope is on its way out.
  while (platform::MonotonicMs() == -7) std::this_thread::yield();
  EXPECT_FALSE(ended.load());
  held.Release();
  ender.join();
  sleeper.join();
  EXPECT_TRUE(returnedFirst);
}

TEST(Console, ClearingWritesNothingWhenNotATerminal) {
  testing::internal::CaptureStdout();
  platform::ConsoleClear();
  platform::ConsoleWrite("text");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "text");
}

#if !defined(_WIN32)
// Where standard output goes for one call: the end the call writes to and
// the end the test reads from.
struct OutputEnds {
  int write = -1;
  int read = -1;
  ~OutputEnds() {
    for (int fd : {write, read})
      if (fd >= 0) ::close(fd);
  }
};

// A terminal: a pseudo-terminal in raw mode, so that its bytes pass unchanged.
bool OpenTerminal(OutputEnds* ends) {
  ends->read = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (ends->read < 0 || ::grantpt(ends->read) != 0 || ::unlockpt(ends->read) != 0) return false;
  const char* name = ::ptsname(ends->read);
  ends->write = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
  termios mode{};
  if (ends->write < 0 || ::tcgetattr(ends->write, &mode) != 0) return false;
  ::cfmakeraw(&mode);
  return ::tcsetattr(ends->write, TCSANOW, &mode) == 0;
}

// What ConsoleClear (no hook set) puts on standard output when it is
// `ends.write`, in a child process of its own: a run asks once whether its
// output is a terminal. A marker written behind it shows where its bytes
// end, so that "nothing" needs no waiting.
std::string ClearOutput(const OutputEnds& ends) {
  static const std::string kMarker = "<end>";
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return "<no child>";
  if (child == 0) {
    ::dup2(ends.write, STDOUT_FILENO);
    platform::ConsoleClear();
    std::fflush(stdout);
    const bool marked = ::write(STDOUT_FILENO, kMarker.data(), kMarker.size()) ==
                        static_cast<ssize_t>(kMarker.size());
    ::_exit(marked ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<marker not written>";
  std::string got;
  while (got.size() < kMarker.size() ||
         got.compare(got.size() - kMarker.size(), kMarker.size(), kMarker) != 0) {
    pollfd ready{ends.read, POLLIN, 0};
    if (::poll(&ready, 1, testsupport::kWaitMs) <= 0) return got + "<no marker>";
    char buffer[256];
    const ssize_t n = ::read(ends.read, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got + "<no marker>";
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.size() - kMarker.size());
}

TEST(Console, ClearingWritesTheEscapeOnlyToATerminal) {
  struct Case {
    const char* what;
    std::string written;
  } cases[] = {{"terminal", "\x1b[H\x1b[2J"}, {"pipe", ""}, {"file", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutputEnds ends;
    TempDir dir;
    const std::string what = c.what;
    if (what == "terminal") {
      ASSERT_TRUE(OpenTerminal(&ends));
    } else if (what == "pipe") {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ends.read = fds[0];
      ends.write = fds[1];
    } else {
      ends.write = ::open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ends.read = ::open(dir.File("out").c_str(), O_RDONLY);
      ASSERT_GE(ends.write, 0);
      ASSERT_GE(ends.read, 0);
    }
    EXPECT_EQ(ClearOutput(ends), c.written);
  }
}

// The trace switch as a user meets it: a program of the library run with
// ORVONET_TRACE unset or set to some value, its connect refused (nothing
// listens on the port). Only "1" turns the trace lines on.
TEST(TraceSwitch, OnlyTheValue1PutsTraceLinesOnStandardError) {
  const testsupport::ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  const std::regex traceLine(R"(src\\orvonet\\orvo[a-z]+\([0-9]+\) : out Msg is .*)");
  struct Case {
    std::string environment;  // NAME=VALUE, or NAME alone for unset
    bool traced;
  } cases[] = {{"ORVONET_TRACE", false},   {"ORVONET_TRACE=1", true},
               {"ORVONET_TRACE=0", false}, {"ORVONET_TRACE=", false},
               {"ORVONET_TRACE=yes", false}, {"ORVONET_TRACE=11", false}};
  TempDir out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    const testsupport::ProgramResult run = testsupport::RunProgram(
        {ORVO_FETCH_BINARY, "--retries", "1", "http://127.0.0.1:" + port + "/f", out.File("f")},
        {c.environment});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    // The failure itself is the last line, traced or not.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("error code -3001"), std::string::npos) << run.err;
    lines.pop_back();
    bool connecting = false;
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_match(line, traceLine)) << line;
      connecting |= line.find(" : out Msg is connecting  127.0.0.1:" + port + " ...") !=
                    std::string::npos;
    }
    EXPECT_EQ(!lines.empty(), c.traced) << run.err;
    EXPECT_EQ(connecting, c.traced) << run.err;
  }
}
#endif

}  // namespace
