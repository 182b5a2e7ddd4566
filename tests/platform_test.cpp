// The POSIX backend of the platform layer, on a real temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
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
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file
    const char* after;
  } cases[] = {
      {"missing file", nullptr, "[Version]\nVersion=2.0\n"},
      {"key replaced, CR LF and comments kept",
       "; comment\r\n[Player]\r\nVolume=80\r\n\r\n[VERSION]\r\n  version = 1.9 \r\nOther=x\r\n",
       "; comment\r\n[Player]\r\nVolume=80\r\n\r\n[VERSION]\r\nVersion=2.0\r\nOther=x\r\n"},
      {"key added at the end of its section, before the next one",
       "[Version]\nOther=x\n\n[Player]\nVolume=80\n",
       "[Version]\nOther=x\nVersion=2.0\n\n[Player]\nVolume=80\n"},
      {"section added; a last line without its end gets one",
       "[Player]\nVolume=80", "[Player]\nVolume=80\n[Version]\nVersion=2.0\n"},
      {"same key in another section and a commented key stay",
       "[Player]\nVersion=7\n[Version]\n;Version=0\n",
       "[Player]\nVersion=7\n[Version]\n;Version=0\nVersion=2.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string ini = dir.File("quovel.ini");
    if (c.before) {
      ASSERT_TRUE(WriteFile(ini, c.before));
    }
    ASSERT_TRUE(platform::WriteIniValue("Version", "Version", "2.0", ini));
    EXPECT_EQ(ReadFile(ini), c.after);
    // Replaced through a temporary sibling that does not stay behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}
#endif

TEST(IniWrite, FailsWithoutTouchingAFolderItCannotWriteInto) {
  TempDir dir;
  EXPECT_FALSE(platform::WriteIniValue("Version", "Version", "2.0", dir.File("missing/quovel.ini")));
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

TEST(Hooks, SleepsAndTracesAreRecordedAndTheSinkFormatsLines) {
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

TEST(Console, ClearingWritesNothingWhenNotATerminal) {
  testing::internal::CaptureStdout();
  platform::ConsoleClear();
  platform::ConsoleWrite("text");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "text");
}

}  // namespace
