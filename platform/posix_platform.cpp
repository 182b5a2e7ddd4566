// POSIX backend of the platform layer: paths, files, the INI write, starting
// the player, the console, sleeping and the trace sink. Sockets are in
// posix_socket.cpp.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1  // renameat2
#endif

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/text.h"

extern char** environ;

namespace platform {

const char kPathSeparator = '/';

bool IsPathSeparator(char c) { return c == '/'; }

std::string CurrentDirectory() {
  // A folder may lie deeper than PATH_MAX: grow the buffer until it fits.
  for (std::size_t size = PATH_MAX + 1; size <= (std::size_t{1} << 24); size *= 4) {
    std::vector<char> buf(size);
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) break;
  }
  return std::string();
}

PathParts SplitPath(const std::string& path) {
  PathParts parts;
  std::size_t slash = path.find_last_of('/');
  std::string last = path;
  if (slash != std::string::npos) {
    parts.folder = path.substr(0, slash + 1);
    last = path.substr(slash + 1);
  }
  std::size_t dot = last.find_last_of('.');
  if (dot == std::string::npos) {
    parts.name = last;
  } else {
    parts.name = last.substr(0, dot);
    parts.ext = last.substr(dot);
  }
  return parts;
}

bool NameTheSameFile(const std::string& a, const std::string& b) {
  const PathParts pa = SplitPath(a);
  const PathParts pb = SplitPath(b);
  if (pa.name + pa.ext != pb.name + pb.ext) return false;
  struct stat fa, fb;
  if (::stat(pa.folder.empty() ? "." : pa.folder.c_str(), &fa) != 0 ||
      ::stat(pb.folder.empty() ? "." : pb.folder.c_str(), &fb) != 0)
    return pa.folder == pb.folder;
  return fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino;
}

// ---------------------------------------------------------------- files

namespace {

FileError FileErrorOf(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileError::kNoRoom;
    case EACCES:
    case EPERM:
    case EROFS:
      return FileError::kNoPermission;
    case EISDIR:
    case ENOTEMPTY:
      return FileError::kFolderInWay;
    case EEXIST:
      return FileError::kNameTaken;
    case ENOENT:
    case ENOTDIR:
      return FileError::kMissing;
    case ETXTBSY:
    case EBUSY:
      return FileError::kInUse;
    default:
      return FileError::kOther;
  }
}

// The thread's file error from errno; false, for the failing call to return.
bool Failed() {
  backend::SetFileError(FileErrorOf(errno));
  return false;
}

FileHandle OpenRegular(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Failed();
    return kInvalidFile;
  }
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    backend::SetFileError(known && S_ISDIR(st.st_mode) ? FileError::kFolderInWay
                                                       : FileError::kOther);
    ::close(fd);
    return kInvalidFile;
  }
  return fd;
}

}  // namespace

FileHandle OpenExistingFile(const std::string& path) { return OpenRegular(path, O_RDWR); }

namespace {

int OpenForCreate(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileHandle CreateFileAlways(const std::string& path) {
  int fd = OpenForCreate(path, 0);
  if (fd < 0) return kInvalidFile;
  // Emptied only once the open file is known to have no other name.
  struct stat st;
  if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink > 1)) {
    ::close(fd);
    return kInvalidFile;
  }
  // Never a truncate to 0: ext4 writes a file so truncated back to the disk
  // when it is closed (auto_da_alloc), tens of milliseconds for each 256 MiB
  // written since. A new or empty file needs nothing; one with bytes is
  // unlinked and made anew, which measured cheaper than the truncate and
  // its write-back (a rename over it would be written back as well).
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return fd;
  if (::unlink(path.c_str()) != 0) {
    if (::ftruncate(fd, 0) == 0) return fd;
    ::close(fd);
    return kInvalidFile;
  }
  ::close(fd);
  // Exclusive: whatever took the name meanwhile is not ours to write.
  fd = OpenForCreate(path, O_EXCL);
  return fd < 0 ? kInvalidFile : fd;
}

FileHandle OpenExistingForRead(const std::string& path) { return OpenRegular(path, O_RDONLY); }

std::int64_t FileSize(FileHandle file) {
  struct stat st;
  if (file == kInvalidFile || ::fstat(static_cast<int>(file), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool SetFilePosition(FileHandle file, std::int64_t offset) {
  if (file == kInvalidFile || offset < 0) return false;
  return ::lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_SET) ==
         static_cast<off_t>(offset);
}

std::int64_t WriteFile(FileHandle file, const void* data, std::size_t length) {
  if (file == kInvalidFile) return -1;
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(static_cast<int>(file), p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) Failed();
      else backend::SetFileError(FileError::kNoRoom);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == 0 && length > 0) return -1;
  return static_cast<std::int64_t>(done);
}

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) ::close(static_cast<int>(file));
}

std::int64_t ReadFile(FileHandle file, void* buffer, std::size_t length) {
  if (file == kInvalidFile) return -1;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(file), buffer, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Failed();
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

bool backend::FlushFile(FileHandle file) {
  return file != kInvalidFile && (::fsync(static_cast<int>(file)) == 0 || Failed());
}

std::string backend::PathOf(FileHandle file) {
  if (file == kInvalidFile) return std::string();
  const std::string link = "/proc/self/fd/" + std::to_string(file);
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::string();
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

void StartWriteBack(FileHandle file, std::int64_t offset, std::int64_t length) {
  // One call per 8 MiB span, when a write completes it: a call per 128 KiB
  // block ran the file system's write-back inside the download (the updater
  // at 1.36x orvo-fetch + sync --data on 1 GiB, against 1.0x), while none at
  // all would leave the whole file to the final flush on a slower disk.
  constexpr std::int64_t kSpan = 8 * 1024 * 1024;
  if (file == kInvalidFile || offset < 0 || length <= 0) return;
  const std::int64_t span = (offset + length) / kSpan;
  if (span != offset / kSpan)
    ::sync_file_range(static_cast<int>(file), (span - 1) * kSpan, kSpan, SYNC_FILE_RANGE_WRITE);
}

bool backend::FlushFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed();
  const bool ok = ::fsync(fd) == 0 || Failed();
  ::close(fd);
  return ok;
}

PathKind GetPathKind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? PathKind::kMissing : PathKind::kOther;
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  return PathKind::kOther;
}

bool CopyPermissions(const std::string& from, FileHandle to) {
  struct stat st;
  if (to == kInvalidFile || ::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::fchmod(static_cast<int>(to), st.st_mode & 07777) == 0;
}

FileHandle TryLockFile(const std::string& path, bool* busy) {
  *busy = false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kInvalidFile;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *busy = errno == EWOULDBLOCK;
    ::close(fd);
    return kInvalidFile;
  }
  return fd;
}

bool CreateDirectory(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 || Failed();
}

bool backend::DeleteFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Failed();
  if (S_ISDIR(st.st_mode)) {
    SetFileError(FileError::kFolderInWay);
    return false;
  }
  return ::unlink(path.c_str()) == 0 || Failed();
}

bool backend::RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return Failed();
  // File systems without RENAME_NOREPLACE: link refuses an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) return Failed();
  return ::unlink(from.c_str()) == 0 || Failed();
}

bool MoveFile(const std::string& from, const std::string& to) { return RenameNoReplace(from, to); }

bool backend::RenameReplace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 || Failed();
}

// link(2) does not follow a symbolic link at from: the link itself would get
// the second name, which the caller refuses before.
bool backend::LinkFile(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 || Failed();
}

bool SameFileName(const std::string& a, const std::string& b) { return a == b; }

bool ListFolder(const std::string& path, std::vector<std::string>* names) {
  DIR* folder = ::opendir(path.c_str());
  if (!folder) return Failed();
  names->clear();
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  const bool whole = errno == 0;
  ::closedir(folder);
  return whole;
}

bool IsSingleLinkFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

FileHandle backend::CreateNewFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Failed();
    return kInvalidFile;
  }
  ::fchmod(fd, 0644);  // whatever the umask: the player's files are readable
  return fd;
}

FileHandle backend::OpenForAppend(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kInvalidFile;
  // A second name made since the caller looked: nothing is written through it.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return kInvalidFile;
  }
  return fd;
}

// ---------------------------------------------------------------- INI

namespace {

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The section name of a "[name]" line, or false for any other line.
bool SectionName(const std::string& line, std::string* name) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  std::size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(t.substr(1, close - 1));
  return true;
}

// The key of a "key=value" line; comments and other lines give false.
bool KeyName(const std::string& line, std::string* key) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[') return false;
  std::size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(t.substr(0, eq));
  return true;
}

}  // namespace

bool WriteIniValue(const std::string& section, const std::string& key,
                   const std::string& value, const std::string& path) {
  // A link or a second name is not ours to read (it could copy somebody's
  // secret into our file): it is replaced by a file of our entry alone.
  std::string text;
  if (IsSingleLinkFile(path) && !ReadSmallFile(path, SIZE_MAX, &text)) return false;
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";

  // Lines without their ends; whether the last one had an end is remembered.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = nl + 1;
  }

  const std::string entry = key + "=" + value;
  long sectionLine = -1;
  long lastInSection = -1;
  bool replaced = false;
  for (std::size_t i = 0; i < lines.size() && !replaced; ++i) {
    std::string name;
    if (SectionName(lines[i], &name)) {
      if (sectionLine >= 0) break;  // the next section: our section ended
      if (text::EqualsNoCase(name, section)) {
        sectionLine = static_cast<long>(i);
        lastInSection = sectionLine;
      }
      continue;
    }
    if (sectionLine < 0) continue;
    if (!Trim(lines[i]).empty()) lastInSection = static_cast<long>(i);
    std::string k;
    if (KeyName(lines[i], &k) && text::EqualsNoCase(k, key)) {
      lines[i] = entry;
      replaced = true;
    }
  }
  if (!replaced) {
    if (sectionLine >= 0) {
      lines.insert(lines.begin() + lastInSection + 1, entry);
    } else {
      lines.push_back("[" + section + "]");
      lines.push_back(entry);
    }
  }
  std::string out;
  for (const auto& line : lines) out += line + eol;

  return WriteWholeFile(path, out);
}

bool ReadIniValue(const std::string& section, const std::string& key, const std::string& path,
                  std::string* value) {
  std::string text;
  if (!ReadSmallFile(path, SIZE_MAX, &text)) return false;
  bool inSection = false;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string name;
    if (SectionName(line, &name)) {
      if (inSection) return false;  // only the first such section counts, as on Windows
      inSection = text::EqualsNoCase(name, section);
      continue;
    }
    if (inSection && KeyName(line, &name) && text::EqualsNoCase(name, key)) {
      *value = Trim(line.substr(line.find('=') + 1));
      return !value->empty();
    }
  }
  return false;
}

// ---------------------------------------------------------------- processes

bool StartProgram(const std::string& path) {
  std::fflush(stdout);  // what we said comes before anything the program says
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) return false;
  // A session of its own: the player outlives us and ignores our terminal's signals.
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  return rc == 0;
}

// ---------------------------------------------------------------- console

void backend::ConsoleWrite(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A terminal shows each line at once; a file or pipe takes them in large
  // writes (stdio flushes at exit).
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  if (terminal) std::fflush(stdout);
}

void backend::ConsoleClear() {
  // Asked once a run: a progress line per block would otherwise ask the
  // kernel tens of thousands of times per GiB for an answer that never changes.
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  if (!terminal) return;
  static const char kClear[] = "\x1b[H\x1b[2J";
  std::fwrite(kClear, 1, sizeof kClear - 1, stdout);
  std::fflush(stdout);
}

void ErrorWrite(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool ErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool HasAnsiForm(const std::string&) { return true; }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// The environment's variables are the convention here.
UserProxySettings GetUserProxySettings() { return UserProxySettings(); }

bool GetEnvironment(const std::string& name, std::string* value) {
  const char* v = std::getenv(name.c_str());
  if (!v) return false;
  *value = v;
  return true;
}

// ---------------------------------------------------------------- time and trace

std::int64_t backend::MonotonicMs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void backend::Sleep(std::uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void backend::TraceLine(const std::string& line, bool toStderr) {
  if (toStderr) ErrorWrite(line);
}

}  // namespace platform
