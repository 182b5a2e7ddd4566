// The Win32 backend of the platform layer on real Windows files, run under
// Wine: what Windows does differently from POSIX and what the updater relies
// on there (sharing modes, renames that never replace, separators, the
// profile API, the shell start, GBK on the console).
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/wide_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h turns these into macros; the platform layer has functions of these names.
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/host_win32.h"
#include "support/ini.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/update_folder.h"
#include "updater/install.h"
#include "updater/messages.h"
#include "updater/run_log.h"
#include "updater/update.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

TEST(WindowsPaths, SplitJoinAndSeparators) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    const char* ext;
  } cases[] = {
      {"C:\\a\\b\\setup.exe", "C:\\a\\b\\", "setup", ".exe"},
      {"C:/a/b/x.tar.gz", "C:/a/b/", "x.tar", ".gz"},
      {"C:setup.exe", "C:", "setup", ".exe"},
      {"\\\\server\\share\\f.txt", "\\\\server\\share\\", "f", ".txt"},
      {"a.d\\README", "a.d\\", "README", ""},
      {"C:\\a\\", "C:\\a\\", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const platform::PathParts p = platform::SplitPath(c.path);
    EXPECT_EQ(p.folder, c.folder);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.ext, c.ext);
  }
  // A path longer than the run time's own limits is split without harm.
  const std::string longName(400, 'n');
  EXPECT_EQ(platform::SplitPath("C:\\x\\" + longName + ".bin").name, longName);

  EXPECT_EQ(platform::kPathSeparator, '\\');
  EXPECT_EQ(platform::JoinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(platform::JoinPath("C:\\", "b"), "C:\\b");
  EXPECT_EQ(platform::JoinPath("C:", "b"), "C:b");
  for (char c : {'/', '\\', ':'}) EXPECT_TRUE(platform::IsPathSeparator(c)) << c;
  EXPECT_FALSE(platform::IsPathSeparator('.'));
}

TEST(WindowsPaths, CurrentDirectoryHasNoTrailingSeparatorButTheRootKeepsIt) {
  TempDir dir;
  {
    testsupport::ScopedCurrentDir cwd(dir.path());
    EXPECT_EQ(platform::CurrentDirectory(), dir.path());
  }
  testsupport::ScopedCurrentDir root("C:\\");
  EXPECT_EQ(platform::CurrentDirectory(), "C:\\");
}

// Windows' profile API as Wine implements it: CR LF, every other line kept,
// a key found without regard to case keeps the spelling the file gives it.
// The edit is made on a copy that then replaces the file in one rename.
TEST(WindowsIni, WritePrivateProfileStringKeepsTheRest) {
  testsupport::ExpectIniEdits(testsupport::IniEditsOfEveryWriter(), "\r\n");
  testsupport::ExpectIniEdits({
      {"key replaced, comments and other sections kept",
       "; comment\n[Player]\nVolume=80\n[VERSION]\nversion=1.9\nOther=x\n",
       "; comment\n[Player]\nVolume=80\n[VERSION]\nversion=2.0\nOther=x\n"},
      {"key added at the end of its section, before the next one",
       "[Version]\nOther=x\n[Player]\nVolume=80\n",
       "[Version]\nOther=x\nVersion=2.0\n[Player]\nVolume=80\n"},
      {"section added", "[Player]\nVolume=80\n", "[Player]\nVolume=80\n[Version]\nVersion=2.0\n"},
  }, "\r\n");
  TempDir dir;
  EXPECT_FALSE(platform::WriteIniValue("Version", "Version", "2.0", dir.File("missing\\quovel.ini")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Names and folders are UTF-8 in the platform layer and reach Windows in
// UTF-16: a name that the ANSI code page cannot spell (Chinese on a Western
// system, "é" and Korean on a Chinese one) is made, found, renamed and
// deleted under its own characters.
TEST(WindowsNames, NamesOfAnyAlphabetKeepTheirCharacters) {
  TempDir dir;
  const std::string folder = dir.File(u8"播放器 é 한");
  const std::string file = folder + u8"\\新版.bin";
  ASSERT_TRUE(platform::CreateDirectory(folder));
  EXPECT_EQ(platform::GetPathKind(folder), platform::PathKind::kFolder);
  const platform::FileHandle made = platform::CreateFileAlways(file);
  ASSERT_NE(made, platform::kInvalidFile);
  EXPECT_EQ(platform::WriteFile(made, "new", 3), 3);
  platform::CloseFile(made);

  // What the system itself lists, in UTF-16.
  std::wstring wideFolder;
  ASSERT_TRUE(platform::Utf8ToUtf16(folder, &wideFolder));
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((wideFolder + L"\\*.bin").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(found.cFileName), std::wstring({0x65B0, 0x7248, L'.', L'b', L'i', L'n'}));
  ::FindClose(search);

  EXPECT_EQ(platform::GetPathKind(file), platform::PathKind::kFile);
  const platform::PathParts parts = platform::SplitPath(file);
  EXPECT_EQ(parts.folder, folder + "\\");
  EXPECT_EQ(parts.name + parts.ext, u8"新版.bin");
  const std::string moved = folder + u8"\\旧版.bin";
  EXPECT_TRUE(platform::RenameNoReplace(file, moved));
  EXPECT_TRUE(platform::MoveFile(moved, file));
  const platform::FileHandle read = platform::OpenExistingForRead(file);
  EXPECT_EQ(platform::FileSize(read), 3);
  platform::CloseFile(read);
  bool busy = true;
  const platform::FileHandle lock = platform::TryLockFile(folder + u8"\\锁", &busy);
  EXPECT_NE(lock, platform::kInvalidFile);
  platform::CloseFile(lock);
  {
    testsupport::ScopedCurrentDir cwd(folder);
    EXPECT_EQ(platform::CurrentDirectory(), folder);
  }
  EXPECT_TRUE(platform::DeleteFile(file));
  EXPECT_EQ(platform::GetPathKind(file), platform::PathKind::kMissing);
}

// A player folder deeper than MAX_PATH: every file call takes it in its
// "\\?\" form. (Wine starts no program in such a folder, so the whole
// update is shown in a short one and the calls here.)
TEST(WindowsNames, FoldersDeeperThanMaxPathWork) {
  TempDir dir;
  std::string folder = dir.path();
  // Each step of the chain is made as a folder of its own; one of them
  // lies between the limit of a new folder (247) and that of a file (259).
  const std::string step(60, 's');
  while (folder.size() < 300) {
    folder += "\\" + step;
    ASSERT_TRUE(platform::CreateDirectory(folder)) << folder.size();
  }
  const std::string file = folder + "\\setup.exe";
  const platform::FileHandle made = platform::CreateFileAlways(file);
  ASSERT_NE(made, platform::kInvalidFile);
  EXPECT_EQ(platform::WriteFile(made, "1234", 4), 4);
  platform::CloseFile(made);
  EXPECT_EQ(platform::GetPathKind(file), platform::PathKind::kFile);
  EXPECT_TRUE(platform::RenameNoReplace(file, file + ".new"));
  EXPECT_TRUE(platform::MoveFile(file + ".new", file));
  const platform::FileHandle read = platform::OpenExistingForRead(file);
  EXPECT_EQ(platform::FileSize(read), 4);
  platform::CloseFile(read);
  const std::string ini = folder + "\\quovel.ini";
  EXPECT_TRUE(platform::WriteIniValue("Version", "Version", "2.0", ini));
  EXPECT_EQ(platform::GetPathKind(ini), platform::PathKind::kFile);
  EXPECT_TRUE(platform::DeleteFile(file));
}

// The player reads quovel.ini in the ANSI code page: a version goes there in
// that code page, and one it cannot spell (or only by a look-alike) is told.
TEST(WindowsNames, VersionTextsAreWrittenInTheAnsiCodePage) {
  struct Case {
    const char* version;
    bool ansi1252;  // Western European
    bool ansi936;   // Simplified Chinese
  } cases[] = {
      {"2.0.1", true, true},
      {u8"2.0 é", true, true},
      {u8"2.0 测试", false, true},
      {u8"2.0 €", true, true},
      {u8"2.0 Ā", false, false},   // best fit would write "A"
      {u8"2.0 한", false, false},
      {u8"2.0 😀", false, false},
      {"2.0 \xD6\xD0", false, false},  // GBK bytes are no UTF-8
  };
  const UINT codePage = ::GetACP();
  if (codePage != 1252 && codePage != 936)
    GTEST_SKIP() << "the table knows code pages 1252 and 936, not " << codePage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(platform::HasAnsiForm(c.version), codePage == 1252 ? c.ansi1252 : c.ansi936);
  }
  TempDir dir;
  ASSERT_TRUE(platform::WriteIniValue("Version", "Version", u8"2.0 é", dir.File("quovel.ini")));
  const std::string eAcute = codePage == 1252 ? "\xE9" : "\xA8\xA6";
  EXPECT_EQ(ReadFile(dir.File("quovel.ini")), "[Version]\r\nVersion=2.0 " + eAcute + "\r\n");
  std::string read;
  EXPECT_TRUE(platform::ReadIniValue("Version", "Version", dir.File("quovel.ini"), &read));
  EXPECT_EQ(read, u8"2.0 é");
}

// The staging file is shared for reading and writing: a second open of it
// (the player's installer, a virus scanner, a second updater) works while it
// is being written, and sees what the first handle wrote.
TEST(WindowsFiles, StagingFileIsSharedForReadingAndWriting) {
  TempDir dir;
  const std::string staging = dir.File("setup.exe.bak");
  platform::FileHandle first = platform::CreateFileAlways(staging);
  ASSERT_NE(first, platform::kInvalidFile);
  ASSERT_EQ(platform::WriteFile(first, "12345", 5), 5);

  platform::FileHandle second = platform::OpenExistingFile(staging);
  ASSERT_NE(second, platform::kInvalidFile);
  EXPECT_EQ(platform::FileSize(second), 5);
  ASSERT_TRUE(platform::SetFilePosition(second, 5));
  EXPECT_EQ(platform::WriteFile(second, "678", 3), 3);
  EXPECT_EQ(platform::FileSize(first), 8);
  EXPECT_EQ(ReadFile(staging), "12345678");  // a reader of its own

  // The old-copy test shares reading only, so a writer keeps it out; and
  // no one may delete or rename a file that is open without delete sharing.
  EXPECT_EQ(platform::OpenExistingForRead(staging), platform::kInvalidFile);
  EXPECT_FALSE(platform::DeleteFile(staging));
  EXPECT_FALSE(platform::RenameNoReplace(staging, dir.File("setup.exe")));

  // Our handles never go to a started program.
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(first), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  platform::CloseFile(second);
  platform::CloseFile(first);
  platform::FileHandle reader = platform::OpenExistingForRead(staging);
  EXPECT_NE(reader, platform::kInvalidFile);
  platform::CloseFile(reader);
  EXPECT_TRUE(platform::RenameNoReplace(staging, dir.File("setup.exe")));
}

TEST(WindowsFiles, RenameAndMoveNeverReplaceAndNamesIgnoreCase) {
  struct Case {
    const char* what;
    const char* target;  // in a folder that holds "setup.exe" and "bak\"
    bool done;
  } cases[] = {
      {"the same name", "setup.exe", false},
      {"the same name in other case", "SETUP.EXE", false},
      {"an existing folder", "bak", false},
      {"a free name", "setup2.exe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File("setup.exe"), "old"));
    ASSERT_TRUE(platform::CreateDirectory(dir.File("bak")));
    ASSERT_TRUE(WriteFile(dir.File("new.bak"), "new"));
    EXPECT_EQ(platform::RenameNoReplace(dir.File("new.bak"), dir.File(c.target)), c.done);
    EXPECT_EQ(ReadFile(dir.File("setup.exe")), "old");
    if (!c.done) {
      EXPECT_FALSE(platform::MoveFile(dir.File("new.bak"), dir.File(c.target)));
      EXPECT_EQ(ReadFile(dir.File("new.bak")), "new");
    } else {
      EXPECT_EQ(ReadFile(dir.File(c.target)), "new");
    }
  }
}

TEST(WindowsFiles, FoldersAndDevicesAreNoRegularFiles) {
  TempDir dir;
  ASSERT_TRUE(platform::CreateDirectory(dir.File("folder")));
  for (const std::string& path : {dir.File("folder"), std::string("NUL"), std::string("CON")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(platform::OpenExistingFile(path), platform::kInvalidFile);
    EXPECT_EQ(platform::OpenExistingForRead(path), platform::kInvalidFile);
  }
  EXPECT_FALSE(platform::DeleteFile(dir.File("folder")));
  EXPECT_FALSE(platform::CreateDirectory(dir.File("folder")));
}

// Counts every call that would reach the network.
class NoNetwork : public TransferApi {
 public:
  int calls = 0;
  TransferOptions* CreateOptions() override {
    ++calls;
    return TransferApi::CreateOptions();
  }
  TransferHandle OpenAt(TransferOptions*, const ParsedUrl&, std::int64_t, const ReleaseMarks&,
                        std::int64_t, std::int64_t*) override {
    ++calls;
    return nullptr;
  }
};

// On Windows '\\' and ':' separate path components too (a drive, an NTFS
// stream): a name holding one would put the file elsewhere.
TEST(WindowsFiles, FileNamesWithWindowsSeparatorsAreRefusedBeforeAnyNetwork) {
  struct Case {
    const char* address;
    bool safe;
  } cases[] = {
      {"http://h/pub/..\\..\\Windows\\evil.dll", false},
      {"http://h/a\\b.exe", false},
      {"ftp://h/C:evil.exe", false},
      {"http://h/setup.exe:stream", false},
      {"http://h/pub/setup.exe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string name;
    EXPECT_EQ(GetTransferFileName(ParsedUrl::Of(c.address), &name), c.safe);
    if (c.safe) continue;
    TempDir dir;
    testsupport::ScopedCurrentDir cwd(dir.path());
    testsupport::PlatformRecorder recorder;
    NoNetwork api;
    EXPECT_EQ(testsupport::DownloadFile(c.address, api), 0);
    EXPECT_EQ(api.calls, 0);
    char expected[256];
    std::snprintf(expected, sizeof expected, messages::kBadFileName, c.address);
    EXPECT_EQ(recorder.console(), expected);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// A version the ANSI code page cannot spell would reach quovel.ini as
// question marks: the run says so and ends before any network or file.
TEST(WindowsNames, AVersionWithoutAnsiFormIsRefusedBeforeAnyNetwork) {
  if (::GetACP() == CP_UTF8) GTEST_SKIP() << "this system spells every version";
  TempDir dir;
  testsupport::ScopedCurrentDir cwd(dir.path());
  testsupport::PlatformRecorder recorder;
  NoNetwork api;
  const char* argv[] = {"quovel-updater.exe", "http://h/setup.exe", u8"2.0 😀"};
  EXPECT_EQ(update::RunUpdate(3, argv, api), 0);
  EXPECT_EQ(api.calls, 0);
  EXPECT_EQ(recorder.console(), messages::kVersionNotAnsi);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A symbolic link (a reparse point) at one of our paths is never followed:
// nothing of its target is read, written or replaced.
TEST(WindowsFiles, ReparsePointsAreNeverFollowed) {
  TempDir dir;
  const std::string target = dir.File("target.txt");
  ASSERT_TRUE(WriteFile(target, "theirs"));
  const std::string link = dir.File("link.txt");
  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, which older headers lack.
  if (!::CreateSymbolicLinkA(link.c_str(), target.c_str(), 0x2))
    GTEST_SKIP() << "no symbolic links here (error " << ::GetLastError() << ")";
  // Wine reports success and makes nothing: it has no reparse points.
  if (::GetFileAttributesA(link.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "symbolic link creation is a stub here";
  EXPECT_EQ(platform::GetPathKind(link), platform::PathKind::kLink);
  EXPECT_EQ(platform::OpenExistingFile(link), platform::kInvalidFile);
  EXPECT_EQ(platform::OpenExistingForRead(link), platform::kInvalidFile);
  EXPECT_EQ(platform::CreateFileAlways(link), platform::kInvalidFile);
  EXPECT_FALSE(platform::WriteIniValue("Version", "Version", "2.0", link));
  EXPECT_EQ(ReadFile(target), "theirs");
}

TEST(WindowsConsole, TextsAreWrittenInGbk) {
  // "打开网址失败，请稍候再试！" in code page 936.
  const unsigned char gbk[] = {0xb4, 0xf2, 0xbf, 0xaa, 0xcd, 0xf8, 0xd6, 0xb7, 0xca,
                               0xa7, 0xb0, 0xdc, 0xa3, 0xac, 0xc7, 0xeb, 0xc9, 0xd4,
                               0xba, 0xf2, 0xd4, 0xd9, 0xca, 0xd4, 0xa3, 0xa1};
  testing::internal::CaptureStdout();
  platform::ConsoleClear();  // not a console: nothing
  platform::ConsoleWrite(messages::kOpenFailed);
  platform::ConsoleWrite("ascii stays\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string(reinterpret_cast<const char*>(gbk), sizeof gbk) + "ascii stays\n");
}

TEST(WindowsEnvironment, SetEmptyAndMissingAreTold) {
  ASSERT_TRUE(::SetEnvironmentVariableA("ORVO_TEST_VALUE", "x y"));
  std::string value;
  EXPECT_TRUE(platform::GetEnvironment("ORVO_TEST_VALUE", &value));
  EXPECT_EQ(value, "x y");
  ASSERT_TRUE(::SetEnvironmentVariableA("ORVO_TEST_VALUE", ""));
  value = "stale";
  EXPECT_TRUE(platform::GetEnvironment("ORVO_TEST_VALUE", &value));
  EXPECT_EQ(value, "");
  ASSERT_TRUE(::SetEnvironmentVariableA("ORVO_TEST_VALUE", nullptr));
  EXPECT_FALSE(platform::GetEnvironment("ORVO_TEST_VALUE", &value));
}

// ShellExecuteA runs the program by its path alone: no command interpreter
// reads the name, so its '&' and '^' are just characters. (The shell does
// expand "%NAME%" in the path, so a folder named like that is no place for
// the player.)
TEST(WindowsProcesses, ShellStartsTheProgramByItsPath) {
  TempDir dir;
  const std::string folder = dir.File("a & b ^c");
  ASSERT_TRUE(platform::CreateDirectory(folder));
  const std::string program = folder + "\\player & echo pwned.exe";
  ASSERT_TRUE(std::filesystem::copy_file(testsupport::WindowsPath(ORVO_STANDIN_PLAYER), program));
  testsupport::MarkerFifo marker(folder + "\\player-started");
  ASSERT_TRUE(marker.ok());

  ASSERT_TRUE(platform::StartProgram(program));
  EXPECT_EQ(marker.Read(testsupport::kWaitMs), program + "\n");
  EXPECT_FALSE(platform::StartProgram(dir.File("missing.exe")));
}

// A file the closing player still holds (opened without FILE_SHARE_DELETE)
// refuses its new name and cannot be moved aside either: the install tries
// again through the platform's sleep for half a minute, then rolls back to
// the whole old release, the new file kept staged, and the next run
// installs it once the file is free.
TEST(WindowsInstall, AFileStillInUseIsTriedAgainThenRolledBackForTheNextRun) {
  TempDir dir;
  testsupport::ScopedCurrentDir cwd(dir.path());
  ASSERT_TRUE(WriteFile(dir.File("Quovel.exe"), "old player"));
  ASSERT_TRUE(WriteFile(dir.File("Quovel.exe.bak"), "new player"));
  HANDLE held = ::CreateFileA(dir.File("Quovel.exe").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFile(dir.File("probe"), "probe"));
  if (::MoveFileExA(dir.File("probe").c_str(), dir.File("Quovel.exe").c_str(),
                    MOVEFILE_REPLACE_EXISTING) != 0) {
    ::CloseHandle(held);
    GTEST_SKIP() << "this Windows lets a rename replace a file in use";
  }
  update::Release release;
  release.names = {"Quovel.exe"};
  release.hasVersion = true;
  release.version = "2.0";
  {
    testsupport::PlatformRecorder recorder;
    update::RunLog console;
    EXPECT_EQ(update::InstallRelease(dir.path(), release, console), update::InstallEnd::kRolledBack);
    std::uint64_t slept = 0;
    for (std::uint32_t ms : recorder.sleeps()) slept += ms;
    EXPECT_GE(slept, update::kInUseWaitMs);
    EXPECT_LT(slept, update::kInUseWaitMs + 1000);
    EXPECT_EQ(recorder.console(), std::string(u8"无法安装新文件：Quovel.exe（文件正在使用中）\n") +
                                      messages::kOldReleaseRestored);
  }
  EXPECT_EQ(ReadFile(dir.File("Quovel.exe")), "old player");
  EXPECT_EQ(ReadFile(dir.File("Quovel.exe.bak")), "new player");
  EXPECT_FALSE(FileExists(dir.File(update::kJournalFile)));
  ::CloseHandle(held);

  testsupport::PlatformRecorder recorder;
  update::RunLog console;
  EXPECT_EQ(update::FinishEarlierInstall(dir.path(), console), update::InstallEnd::kNone);
  EXPECT_EQ(update::InstallRelease(dir.path(), release, console), update::InstallEnd::kInstalled);
  EXPECT_EQ(ReadFile(dir.File("Quovel.exe")), "new player");
  EXPECT_EQ(ReadFile(dir.File("bak\\Quovel.exe")), "old player");
  EXPECT_FALSE(FileExists(dir.File(update::kJournalFile)));
  EXPECT_NE(ReadFile(dir.File("quovel.ini")).find("Version=2.0"), std::string::npos);
}

}  // namespace
