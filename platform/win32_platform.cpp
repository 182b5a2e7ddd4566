// Win32 backend of the platform layer: paths, files, the INI write, starting
// the player, the console, sleeping and the trace sink, with the Windows calls
// (8-bit "A" forms) that the updater was made for. Sockets are in
// win32_socket.cpp.

// First, before windows.h can turn CreateDirectory and friends into macros.
#include "platform/backend.h"
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// windows.h maps these names to their A/W forms; here they are ours.
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile

namespace platform {

const char kPathSeparator = '\\';

// A drive's colon separates too: "C:name" names a file in C:'s folder.
bool IsPathSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

std::string CurrentDirectory() {
  // The first call tells the length with its terminating zero; the folder may
  // change between the calls, so the second one is checked too.
  DWORD size = ::GetCurrentDirectoryA(0, nullptr);
  for (int attempt = 0; attempt < 3 && size > 0; ++attempt) {
    std::vector<char> buf(size);
    DWORD n = ::GetCurrentDirectoryA(size, buf.data());
    if (n == 0) break;
    if (n < size) return std::string(buf.data(), n);
    size = n;
  }
  return std::string();
}

// _splitpath itself assumes buffers of _MAX_FNAME and so on and gives nothing
// for a longer name; its bounded form with buffers of the path's own length
// splits any path by the same rules.
PathParts SplitPath(const std::string& path) {
  const std::size_t size = path.size() + 1;
  std::vector<char> drive(size < _MAX_DRIVE ? _MAX_DRIVE : size), dir(size), name(size),
      ext(size);
  PathParts parts;
  if (::_splitpath_s(path.c_str(), drive.data(), drive.size(), dir.data(), dir.size(),
                     name.data(), name.size(), ext.data(), ext.size()) != 0)
    return parts;
  parts.folder = std::string(drive.data()) + dir.data();
  parts.name = name.data();
  parts.ext = ext.data();
  return parts;
}

// ---------------------------------------------------------------- files

namespace {

HANDLE ToHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

FileHandle FromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(handle);
}

// CreateFileA already refuses a folder (that needs FILE_FLAG_BACKUP_SEMANTICS);
// devices such as "NUL" or "COM1" open, though, and are no regular files.
// A reparse point (a symbolic link or junction) is opened as itself, not
// followed, and then refused.
FileHandle OpenRegular(const std::string& path, DWORD access, DWORD share) {
  HANDLE h = ::CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kInvalidFile;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(h);
    return kInvalidFile;
  }
  return FromHandle(h);
}

}  // namespace

FileHandle OpenExistingFile(const std::string& path) {
  return OpenRegular(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

FileHandle CreateFileAlways(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return kInvalidFile;
  return FromHandle(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

FileHandle OpenExistingForRead(const std::string& path) {
  return OpenRegular(path, GENERIC_READ, FILE_SHARE_READ);
}

std::int64_t FileSize(FileHandle file) {
  LARGE_INTEGER size;
  if (file == kInvalidFile || !::GetFileSizeEx(ToHandle(file), &size)) return -1;
  return static_cast<std::int64_t>(size.QuadPart);
}

bool SetFilePosition(FileHandle file, std::int64_t offset) {
  if (file == kInvalidFile || offset < 0) return false;
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return ::SetFilePointerEx(ToHandle(file), to, nullptr, FILE_BEGIN) != 0;
}

std::int64_t WriteFile(FileHandle file, const void* data, std::size_t length) {
  if (file == kInvalidFile) return -1;
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < length) {
    // One WriteFile takes at most a DWORD's worth.
    const std::size_t left = length - done;
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(ToHandle(file), p + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  if (done == 0 && length > 0) return -1;
  return static_cast<std::int64_t>(done);
}

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) ::CloseHandle(ToHandle(file));
}

std::int64_t ReadFile(FileHandle file, void* buffer, std::size_t length) {
  if (file == kInvalidFile) return -1;
  const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
  DWORD read = 0;
  if (!::ReadFile(ToHandle(file), buffer, chunk, &read, nullptr)) return -1;
  return static_cast<std::int64_t>(read);
}

bool backend::FlushFile(FileHandle file) {
  return file != kInvalidFile && ::FlushFileBuffers(ToHandle(file)) != 0;
}

bool backend::FlushFolder(const std::string&) { return true; }

// Windows writes back on its own; FlushFileBuffers waits for it at the end.
void StartWriteBack(FileHandle, std::int64_t, std::int64_t) {}

PathKind GetPathKind(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::kMissing
                                                                          : PathKind::kOther;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  return PathKind::kFile;
}

// Windows has no execute bit to keep.
bool CopyPermissions(const std::string&, FileHandle to) { return to != kInvalidFile; }

FileHandle TryLockFile(const std::string& path, bool* busy) {
  *busy = false;
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kInvalidFile;
  OVERLAPPED at = {};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    *busy = ::GetLastError() == ERROR_LOCK_VIOLATION;
    ::CloseHandle(h);
    return kInvalidFile;
  }
  return FromHandle(h);
}

bool CreateDirectory(const std::string& path) {
  return ::CreateDirectoryA(path.c_str(), nullptr) != 0;
}

// DeleteFileA refuses a folder by itself.
bool backend::DeleteFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }

// MoveFileA fails when the new name is taken (no MOVEFILE_REPLACE_EXISTING).
bool MoveFile(const std::string& from, const std::string& to) {
  return ::MoveFileA(from.c_str(), to.c_str()) != 0;
}

// The run time's rename is a MoveFile: it never replaces, and within one
// volume it is a single directory operation.
bool backend::RenameNoReplace(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// A file the closing player still holds refuses its new name for a moment.
bool backend::RenameReplace(const std::string& from, const std::string& to) {
  constexpr std::uint32_t kPauseMs = 500;
  for (std::uint32_t waited = 0;; waited += kPauseMs) {
    if (::MoveFileExA(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
      return true;
    // A folder there denies access too, and for good.
    const DWORD error = ::GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
        waited >= kReplaceWaitMs || GetPathKind(to) == PathKind::kFolder)
      return false;
    SleepMs(kPauseMs);
  }
}

bool backend::LinkFile(const std::string& from, const std::string& to) {
  return ::CreateHardLinkA(to.c_str(), from.c_str(), nullptr) != 0;
}

bool IsSingleLinkFile(const std::string& path) {
  const FileHandle file = OpenRegular(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION info;
  const bool single = file != kInvalidFile && ::GetFileInformationByHandle(ToHandle(file), &info) &&
                      info.nNumberOfLinks == 1;
  CloseFile(file);
  return single;
}

FileHandle backend::CreateTempBeside(const std::string& path, std::string* made) {
  const PathParts parts = SplitPath(path);
  const std::string folder = parts.folder.empty() ? std::string(".") : parts.folder;
  std::vector<char> temp(MAX_PATH + 1);
  // Makes a new empty file of a unique name; fails when the folder is missing.
  if (::GetTempFileNameA(folder.c_str(), "new", 0, temp.data()) == 0) return kInvalidFile;
  const FileHandle file = OpenRegular(temp.data(), GENERIC_READ | GENERIC_WRITE, 0);
  if (file == kInvalidFile) ::DeleteFileA(temp.data());
  else *made = temp.data();
  return file;
}

FileHandle backend::OpenForAppend(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kInvalidFile;
  // A link, or a second name made since the caller looked: nothing goes through it.
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    ::CloseHandle(h);
    return kInvalidFile;
  }
  return FromHandle(h);
}

// WritePrivateProfileStringA does the editing, but in place; so that a crash
// leaves the old file or the new one, never a cut one, it edits a copy in
// the same folder, which then replaces the file in one rename.
bool WriteIniValue(const std::string& section, const std::string& key,
                   const std::string& value, const std::string& path) {
  // A link or a second name is not ours to read (it could copy somebody's
  // secret into our file): it is replaced by a file of our entry alone.
  const bool ours = IsSingleLinkFile(path);
  const PathParts parts = SplitPath(path);
  const std::string folder = parts.folder.empty() ? std::string(".") : parts.folder;
  std::vector<char> temp(MAX_PATH + 1);
  // Makes a new empty file of a unique name; fails when the folder is missing.
  if (::GetTempFileNameA(folder.c_str(), "ini", 0, temp.data()) == 0) return false;
  const std::string copy = temp.data();
  bool ok = true;
  if (ours)
    ok = ::CopyFileA(path.c_str(), copy.c_str(), FALSE) != 0;
  if (ok)
    ok = ::WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(),
                                      copy.c_str()) != 0;
  // All nulls: write out whatever the profile cache still holds for the copy.
  if (ok) ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, copy.c_str());
  if (ok) {
    // The new file reaches the disk before it takes the old one's place.
    const FileHandle written = OpenRegular(copy, GENERIC_READ | GENERIC_WRITE, 0);
    ok = written != kInvalidFile && FlushFile(written);
    CloseFile(written);
  }
  if (ok) {
    ok = backend::FileEvent("rename", copy + " -> " + path) &&
         ::MoveFileExA(copy.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!ok) {
    ::SetFileAttributesA(copy.c_str(), FILE_ATTRIBUTE_NORMAL);  // a read-only file's copy is too
    ::DeleteFileA(copy.c_str());
  }
  return ok;
}

// ---------------------------------------------------------------- processes

// The shell's default verb for the file, with no window owner, parameters or
// working folder. Our file handles are never inheritable and our sockets are
// made so (win32_socket.cpp), so the player gets none of them.
bool StartProgram(const std::string& path) {
  std::fflush(stdout);  // what we said comes before anything the program says
  HINSTANCE result =
      ::ShellExecuteA(nullptr, nullptr, path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Values up to 32 are error codes.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

// ---------------------------------------------------------------- console

namespace {

constexpr UINT kConsoleCodePage = 936;  // GBK: the console of Simplified Chinese Windows

// UTF-8 to the console's code page; the text unchanged when it cannot be converted.
std::string ToConsoleEncoding(const std::string& text) {
  if (text.empty()) return text;
  const int length = static_cast<int>(text.size());
  int wide = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (wide <= 0) return text;
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, &w[0], wide);
  int bytes = ::WideCharToMultiByte(kConsoleCodePage, 0, w.data(), wide, nullptr, 0, nullptr,
                                    nullptr);
  if (bytes <= 0) return text;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(kConsoleCodePage, 0, w.data(), wide, &out[0], bytes, nullptr, nullptr);
  return out;
}

}  // namespace

void backend::ConsoleWrite(const std::string& text) {
  const std::string bytes = ToConsoleEncoding(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // A console shows each line at once; a file or pipe takes them in large
  // writes (the run time flushes at exit).
  static const bool console = [] {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  }();
  if (console) std::fflush(stdout);
}

// What "cls" does, through the console API instead of a command interpreter:
// blank the whole screen buffer and put the cursor home.
void backend::ConsoleClear() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (out == INVALID_HANDLE_VALUE || out == nullptr || !::GetConsoleScreenBufferInfo(out, &info))
    return;  // not a console: a file or a pipe keeps what it got
  std::fflush(stdout);
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  const COORD home = {0, 0};
  DWORD done = 0;
  ::FillConsoleOutputCharacterA(out, ' ', cells, home, &done);
  ::FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &done);
  ::SetConsoleCursorPosition(out, home);
}

void ErrorWrite(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool ErrorIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool GetEnvironment(const std::string& name, std::string* value) {
  DWORD size = ::GetEnvironmentVariableA(name.c_str(), nullptr, 0);
  if (size == 0) {
    // Set but empty reads as 0 too; only a missing one sets this error.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value->clear();
    return true;
  }
  std::vector<char> buf(size);
  DWORD n = ::GetEnvironmentVariableA(name.c_str(), buf.data(), size);
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
  *value = std::string(buf.data(), n < size ? n : 0);
  return true;
}

// ---------------------------------------------------------------- time and trace

std::int64_t backend::MonotonicMs() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    return ::QueryPerformanceFrequency(&f) ? f.QuadPart : 0;
  }();
  LARGE_INTEGER now;
  if (frequency <= 0 || !::QueryPerformanceCounter(&now))
    return static_cast<std::int64_t>(::GetTickCount64());
  // Whole seconds and the rest apart, so that the product never overflows.
  return static_cast<std::int64_t>((now.QuadPart / frequency) * 1000 +
                                   (now.QuadPart % frequency) * 1000 / frequency);
}

void backend::Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

// The debugger always gets the line (as the debug run time's report did);
// standard error only when asked for.
void backend::TraceLine(const std::string& line, bool toStderr) {
  ::OutputDebugStringA(line.c_str());
  if (toStderr) ErrorWrite(line);
}

}  // namespace platform
