// Win32 backend of the platform layer: paths, files, the INI write, starting
// the player, the console, sleeping and the trace sink. Texts are UTF-8 in
// here as everywhere else and reach the system through its UTF-16 ("W")
// calls, converted by Wide and SystemPath below and nowhere else, so that a
// name or a folder of any alphabet works whatever the ANSI code page.
// Sockets are in win32_socket.cpp.

// First, before windows.h can turn CreateDirectory and friends into macros.
#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/wide_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

// windows.h maps these names to their A/W forms; here they are ours.
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile

namespace platform {

static_assert(sizeof(wchar_t) == 2, "the W calls take UTF-16");

namespace {

// A UTF-8 text as the W calls take it; empty when the bytes are no UTF-8,
// which every call below then fails on (no empty path names a file).
std::wstring Wide(const std::string& text) {
  std::wstring wide;
  if (!Utf8ToUtf16(text, &wide)) wide.clear();
  return wide;
}

// A path as the W file calls take it: a long absolute one in its "\\?\" form.
std::wstring SystemPath(const std::string& path, std::size_t limit = kMaxPlainPath) {
  return LongPathForm(Wide(path), limit);
}

}  // namespace

const char kPathSeparator = '\\';

// A drive's colon separates too: "C:name" names a file in C:'s folder.
bool IsPathSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

std::string CurrentDirectory() {
  // The first call tells the length with its terminating zero; the folder may
  // change between the calls, so the second one is checked too.
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  for (int attempt = 0; attempt < 3 && size > 0; ++attempt) {
    std::vector<wchar_t> buf(size);
    DWORD n = ::GetCurrentDirectoryW(size, buf.data());
    if (n == 0) break;
    if (n < size) return Utf16ToUtf8(std::wstring_view(buf.data(), n));
    size = n;
  }
  return std::string();
}

// _splitpath itself assumes buffers of _MAX_FNAME and so on and gives nothing
// for a longer name; its bounded form with buffers of the path's own length
// splits any path by the same rules. The wide form, because the 8-bit one
// reads lead bytes of the ANSI code page, and on a Chinese system a UTF-8
// byte pair there would swallow the separator after it.
PathParts SplitPath(const std::string& path) {
  PathParts parts;
  const std::wstring wide = Wide(path);
  if (wide.empty()) return parts;
  const std::size_t size = wide.size() + 1;
  std::vector<wchar_t> drive(size < _MAX_DRIVE ? _MAX_DRIVE : size), dir(size), name(size),
      ext(size);
  if (::_wsplitpath_s(wide.c_str(), drive.data(), drive.size(), dir.data(), dir.size(),
                      name.data(), name.size(), ext.data(), ext.size()) != 0)
    return parts;
  parts.folder = Utf16ToUtf8(std::wstring(drive.data()) + dir.data());
  parts.name = Utf16ToUtf8(name.data());
  parts.ext = Utf16ToUtf8(ext.data());
  return parts;
}

namespace {

// What tells one folder from every other: its volume and its file index,
// links and junctions followed.
bool FolderIdentity(std::string folder, BY_HANDLE_FILE_INFORMATION* info) {
  if (folder.empty() || folder.back() == ':') folder += '.';  // "" or "C:": the current folder there
  HANDLE h = ::CreateFileW(SystemPath(folder).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::GetFileInformationByHandle(h, info) != 0;
  ::CloseHandle(h);
  return ok;
}

}  // namespace

bool NameTheSameFile(const std::string& a, const std::string& b) {
  const PathParts pa = SplitPath(a);
  const PathParts pb = SplitPath(b);
  const std::wstring na = Wide(pa.name + pa.ext);
  const std::wstring nb = Wide(pb.name + pb.ext);
  // NTFS and FAT find a name without regard to case.
  if (na.empty() || nb.empty() ||
      ::CompareStringOrdinal(na.c_str(), -1, nb.c_str(), -1, TRUE) != CSTR_EQUAL)
    return false;
  BY_HANDLE_FILE_INFORMATION fa, fb;
  if (!FolderIdentity(pa.folder, &fa) || !FolderIdentity(pb.folder, &fb))
    return pa.folder == pb.folder;
  return fa.dwVolumeSerialNumber == fb.dwVolumeSerialNumber &&
         fa.nFileIndexHigh == fb.nFileIndexHigh && fa.nFileIndexLow == fb.nFileIndexLow;
}

// ---------------------------------------------------------------- files

namespace {

HANDLE ToHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

FileError FileErrorOf(DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return FileError::kInUse;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return FileError::kNoRoom;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:  // CreateHardLink on a file system without links
      return FileError::kNoPermission;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return FileError::kNameTaken;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FileError::kMissing;
    case ERROR_DIRECTORY:
    case ERROR_DIR_NOT_EMPTY:
      return FileError::kFolderInWay;
    default:
      return FileError::kOther;
  }
}

// The thread's file error from GetLastError; false, for the failing call to return.
bool Failed() {
  backend::SetFileError(FileErrorOf(::GetLastError()));
  return false;
}

FileHandle FromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(handle);
}

// CreateFileW already refuses a folder (that needs FILE_FLAG_BACKUP_SEMANTICS);
// devices such as "NUL" or "COM1" open, though, and are no regular files.
// A reparse point (a symbolic link or junction) is opened as itself, not
// followed, and then refused.
FileHandle OpenRegular(const std::string& path, DWORD access, DWORD share) {
  HANDLE h = ::CreateFileW(SystemPath(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Failed();
    return kInvalidFile;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    backend::SetFileError(FileError::kOther);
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
  const std::wstring system = SystemPath(path);
  const DWORD attributes = ::GetFileAttributesW(system.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return kInvalidFile;
  HANDLE h = ::CreateFileW(system.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kInvalidFile;
  // Emptied only once the open file is known to have no other name.
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) == FILE_TYPE_DISK &&
      (!::GetFileInformationByHandle(h, &info) || info.nNumberOfLinks > 1 ||
       !::SetEndOfFile(h))) {
    ::CloseHandle(h);
    return kInvalidFile;
  }
  return FromHandle(h);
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
    if (!::WriteFile(ToHandle(file), p + done, chunk, &written, nullptr)) {
      Failed();
      break;
    }
    if (written == 0) {
      backend::SetFileError(FileError::kNoRoom);
      break;
    }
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
  if (!::ReadFile(ToHandle(file), buffer, chunk, &read, nullptr)) {
    Failed();
    return -1;
  }
  return static_cast<std::int64_t>(read);
}

bool backend::FlushFile(FileHandle file) {
  return file != kInvalidFile && (::FlushFileBuffers(ToHandle(file)) != 0 || Failed());
}

std::string backend::PathOf(FileHandle file) {
  if (file == kInvalidFile) return std::string();
  const DWORD size = ::GetFinalPathNameByHandleW(ToHandle(file), nullptr, 0, FILE_NAME_NORMALIZED);
  if (size == 0) return std::string();
  std::vector<wchar_t> buf(size + 1);
  const DWORD n = ::GetFinalPathNameByHandleW(ToHandle(file), buf.data(), size + 1, FILE_NAME_NORMALIZED);
  if (n == 0 || n > size) return std::string();
  std::wstring path(buf.data(), n);
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) path = L"\\\\" + path.substr(8);
  else if (path.compare(0, 4, L"\\\\?\\") == 0) path = path.substr(4);
  return Utf16ToUtf8(path);
}

bool backend::FlushFolder(const std::string&) { return true; }

// Windows writes back on its own; FlushFileBuffers waits for it at the end.
void StartWriteBack(FileHandle, std::int64_t, std::int64_t) {}

PathKind GetPathKind(const std::string& path) {
  const std::wstring system = SystemPath(path);
  if (system.empty()) return PathKind::kOther;  // no name we could ask about
  const DWORD attributes = ::GetFileAttributesW(system.c_str());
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
  HANDLE h = ::CreateFileW(SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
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
  return ::CreateDirectoryW(SystemPath(path, kMaxPlainNewFolder).c_str(), nullptr) != 0 || Failed();
}

// DeleteFileW refuses a folder by itself.
bool backend::DeleteFile(const std::string& path) {
  if (::DeleteFileW(SystemPath(path).c_str()) != 0) return true;
  Failed();
  if (GetPathKind(path) == PathKind::kFolder) SetFileError(FileError::kFolderInWay);
  return false;
}

// MoveFileW fails when the new name is taken (no MOVEFILE_REPLACE_EXISTING).
bool MoveFile(const std::string& from, const std::string& to) {
  return ::MoveFileW(SystemPath(from).c_str(), SystemPath(to).c_str()) != 0;
}

// What the run time's rename does: a MoveFile, which never replaces, and
// within one volume is a single directory operation.
bool backend::RenameNoReplace(const std::string& from, const std::string& to) {
  return ::MoveFileW(SystemPath(from).c_str(), SystemPath(to).c_str()) != 0 || Failed();
}

namespace {

// The profile API takes paths of at most MAX_PATH, on Windows and Wine
// alike: in a deeper folder use gets a copy in the temporary folder, which
// comes back over the file when writeBack asks.
template <typename Use>
bool WithProfileFile(const std::wstring& file, bool writeBack, const Use& use) {
  if (file.compare(0, 4, L"\\\\?\\") != 0) return use(file.c_str());
  // One name a file (FNV-1a of its path), so that a crash leaves at most
  // one such file in the temporary folder, and the next use replaces it.
  std::uint32_t hash = 2166136261u;
  for (const wchar_t c : file) hash = (hash ^ static_cast<std::uint32_t>(c)) * 16777619u;
  wchar_t tempFolder[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, tempFolder);
  if (length == 0 || length > MAX_PATH - 24) return false;
  wchar_t name[32];
  std::swprintf(name, 32, L"orvo-ini-%08lX.tmp", static_cast<unsigned long>(hash));
  const std::wstring temp = std::wstring(tempFolder) + name;
  ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);  // a read-only file's copy is too
  const bool ok = ::CopyFileW(file.c_str(), temp.c_str(), FALSE) && use(temp.c_str()) &&
                  (!writeBack || ::CopyFileW(temp.c_str(), file.c_str(), FALSE));
  ::DeleteFileW(temp.c_str());
  return ok;
}

bool EditProfile(const std::string& section, const std::string& key, const std::string& value,
                 const std::wstring& file) {
  return WithProfileFile(file, true, [&](const wchar_t* path) {
    const bool ok = ::WritePrivateProfileStringW(Wide(section).c_str(), Wide(key).c_str(),
                                                 Wide(value).c_str(), path) != 0;
    // All nulls: write out whatever the profile cache still holds for the file.
    if (ok) ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, path);
    return ok;
  });
}

}  // namespace

bool backend::RenameReplace(const std::string& from, const std::string& to) {
  if (::MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
    return true;
  const DWORD error = ::GetLastError();
  // A folder there denies access too, and for good; so does a read-only
  // file. A program still running denies access as well as a file held
  // open without FILE_SHARE_DELETE: both are in use.
  const DWORD attributes = ::GetFileAttributesW(SystemPath(to).c_str());
  const bool folder = attributes != INVALID_FILE_ATTRIBUTES &&
                      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  const bool inUse = error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && !readOnly);
  SetFileError(folder ? FileError::kFolderInWay : inUse ? FileError::kInUse : FileErrorOf(error));
  return false;
}

bool backend::LinkFile(const std::string& from, const std::string& to) {
  return ::CreateHardLinkW(SystemPath(to).c_str(), SystemPath(from).c_str(), nullptr) != 0 ||
         Failed();
}

// The file system's own comparison: ordinal, each character's upper case
// from the system's table, as NTFS compares names.
bool SameFileName(const std::string& a, const std::string& b) {
  const std::wstring wa = Wide(a);
  const std::wstring wb = Wide(b);
  if (wa.empty() || wb.empty()) return a == b;
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

bool ListFolder(const std::string& path, std::vector<std::string>* names) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(SystemPath(JoinPath(path, "*")).c_str(), FindExInfoBasic,
                                     &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return Failed();
  names->clear();
  do {
    const std::string name = Utf16ToUtf8(found.cFileName);
    if (name != "." && name != "..") names->push_back(name);
  } while (::FindNextFileW(search, &found));
  const bool whole = ::GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(search);
  return whole;
}

bool IsSingleLinkFile(const std::string& path) {
  const FileHandle file = OpenRegular(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION info;
  const bool single = file != kInvalidFile && ::GetFileInformationByHandle(ToHandle(file), &info) &&
                      info.nNumberOfLinks == 1;
  CloseFile(file);
  return single;
}

FileHandle backend::CreateNewFile(const std::string& path) {
  HANDLE h = ::CreateFileW(SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) Failed();
  return FromHandle(h);
}

FileHandle backend::OpenForAppend(const std::string& path) {
  HANDLE h = ::CreateFileW(SystemPath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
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


// WritePrivateProfileStringW does the editing, but in place; so that a crash
// leaves the old file or the new one, never a cut one, it edits a copy in
// the same folder, which then replaces the file in one rename. The profile
// API keeps the file's encoding: a file without a byte-order mark (the
// player's, and the empty new copy) gets the value in the ANSI code page,
// which is how the player reads it (RunUpdate checks it has a form there).
bool WriteIniValue(const std::string& section, const std::string& key,
                   const std::string& value, const std::string& path) {
  // A link or a second name is not ours to read (it could copy somebody's
  // secret into our file): it is replaced by a file of our entry alone.
  const bool ours = IsSingleLinkFile(path);
  // A read-only copy that a crash left (CopyFileW keeps the attribute) goes too.
  ::SetFileAttributesW(SystemPath(path + kTemporarySuffix).c_str(), FILE_ATTRIBUTE_NORMAL);
  std::string copy;
  const FileHandle made = backend::CreateTemporary(path, &copy);
  if (made == kInvalidFile) return false;
  CloseFile(made);
  const std::wstring systemPath = SystemPath(path);
  const std::wstring systemCopy = SystemPath(copy);
  bool ok = true;
  if (ours) ok = ::CopyFileW(systemPath.c_str(), systemCopy.c_str(), FALSE) != 0 || Failed();
  if (ok) ok = EditProfile(section, key, value, systemCopy) || Failed();
  if (ok) {
    // The new file reaches the disk before it takes the old one's place.
    const FileHandle written = OpenRegular(copy, GENERIC_READ | GENERIC_WRITE, 0);
    ok = written != kInvalidFile && FlushFile(written);
    CloseFile(written);
  }
  if (ok) {
    ok = backend::FileEvent("rename", copy + " -> " + path) &&
         (::MoveFileExW(systemCopy.c_str(), systemPath.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 ||
          Failed());
  }
  if (!ok) {
    const FileError why = LastFileError();
    ::SetFileAttributesW(systemCopy.c_str(), FILE_ATTRIBUTE_NORMAL);  // a read-only file's copy is too
    ::DeleteFileW(systemCopy.c_str());
    backend::SetFileError(why);
    return false;
  }
  FlushFolder(SplitPath(path).folder);
  return true;
}

bool ReadIniValue(const std::string& section, const std::string& key, const std::string& path,
                  std::string* value) {
  if (!IsSingleLinkFile(path)) return false;
  std::wstring read;
  const bool ok = WithProfileFile(SystemPath(path), false, [&](const wchar_t* file) {
    // The count comes back two short of the buffer when the value did not fit.
    for (DWORD size = 256; size <= 65536; size *= 2) {
      std::vector<wchar_t> buffer(size);
      const DWORD n = ::GetPrivateProfileStringW(Wide(section).c_str(), Wide(key).c_str(), L"",
                                                 buffer.data(), size, file);
      if (n + 1 < size) {
        read.assign(buffer.data(), n);
        return true;
      }
    }
    return false;
  });
  if (!ok || read.empty()) return false;
  *value = Utf16ToUtf8(read);
  return true;
}

// Asked of the system's own conversion, which knows the code page: a
// character without a form there would be written as its default ('?') or a
// "best fit" look-alike.
bool HasAnsiForm(const std::string& text) {
  std::wstring wide;
  if (!Utf8ToUtf16(text, &wide)) return false;
  if (wide.empty() || ::GetACP() == CP_UTF8) return true;
  BOOL usedDefault = FALSE;
  const int bytes = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                          static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                          &usedDefault);
  return bytes > 0 && !usedDefault;
}

// ---------------------------------------------------------------- processes

// The shell's default verb for the file, with no window owner, parameters or
// working folder. Our file handles are never inheritable and our sockets are
// made so (win32_socket.cpp), so the player gets none of them. The path goes
// without the long-path prefix, which the shell does not take.
bool StartProgram(const std::string& path) {
  std::fflush(stdout);  // what we said comes before anything the program says
  HINSTANCE result =
      ::ShellExecuteW(nullptr, nullptr, Wide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Values up to 32 are error codes.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Utf16ToUtf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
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
  ::FillConsoleOutputCharacterW(out, L' ', cells, home, &done);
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

// What the Internet settings say; automatic detection and configuration
// scripts are only told, not followed.
UserProxySettings GetUserProxySettings() {
  UserProxySettings settings;
  settings.kept = true;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return settings;
  if (config.lpszProxy) settings.proxy = Utf16ToUtf8(config.lpszProxy);
  if (config.lpszProxyBypass) settings.bypass = Utf16ToUtf8(config.lpszProxyBypass);
  settings.automatic = config.fAutoDetect || config.lpszAutoConfigUrl;
  for (LPWSTR text : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl})
    if (text) ::GlobalFree(text);
  return settings;
}

bool GetEnvironment(const std::string& name, std::string* value) {
  const std::wstring wideName = Wide(name);
  DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) {
    // Set but empty reads as 0 too; only a missing one sets this error.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value->clear();
    return true;
  }
  std::vector<wchar_t> buf(size);
  DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), buf.data(), size);
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
  *value = Utf16ToUtf8(std::wstring_view(buf.data(), n < size ? n : 0));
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
