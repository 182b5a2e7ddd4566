#include "updater/update.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/platform.h"
#include "updater/messages.h"

TransferApi& RealTransferApi() {
  static TransferApi api;
  return api;
}

namespace update {
namespace {

void Print(const char* format, ...) {
  char stack[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(stack, sizeof stack, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof stack) {
    platform::ConsoleWrite(std::string(stack, static_cast<std::size_t>(n)));
    return;
  }
  std::vector<char> heap(static_cast<std::size_t>(n) + 1);
  va_start(args, format);
  std::vsnprintf(heap.data(), heap.size(), format, args);
  va_end(args);
  platform::ConsoleWrite(std::string(heap.data(), static_cast<std::size_t>(n)));
}

// Releases what DownloadFile holds, on every way out.
struct Fetch {
  TransferApi& api;
  TransferOptions* options = nullptr;
  TransferHandle handle = nullptr;
  platform::FileHandle file = platform::kInvalidFile;

  void Release() {
    if (handle) api.Close(handle);
    if (options) api.FreeOptions(options);
    platform::CloseFile(file);
    handle = nullptr;
    options = nullptr;
    file = platform::kInvalidFile;
  }
  ~Fetch() { Release(); }
};

}  // namespace

std::string GetUrlFileName(const std::string& address) {
  std::size_t slash = address.find_last_of('/');
  return slash == std::string::npos ? address : address.substr(slash + 1);
}

std::string GetStagingPath(const std::string& address) {
  return platform::JoinPath(platform::CurrentDirectory(), GetUrlFileName(address)) +
         kStagingSuffix;
}

std::string GetNameExt(const std::string& path) {
  platform::PathParts parts = platform::SplitPath(path);
  return parts.name + parts.ext;
}

bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (platform::IsPathSeparator(c)) return false;
  return true;
}

bool InstallFile(const std::string& stagingPath) {
  const std::string finalPath =
      stagingPath.substr(0, stagingPath.size() - (sizeof kStagingSuffix - 1));
  platform::FileHandle old = platform::OpenExistingForRead(finalPath);
  if (old != platform::kInvalidFile) {
    const std::string backupFolder =
        platform::JoinPath(platform::CurrentDirectory(), kBackupFolder);
    platform::CreateDirectory(backupFolder);  // an existing folder is fine
    platform::CloseFile(old);
    const std::string backupPath = platform::JoinPath(backupFolder, GetNameExt(finalPath));
    platform::DeleteFile(backupPath);  // the backup of an earlier update
    platform::MoveFile(finalPath, backupPath);
  }
  // Never replaces: when the old copy could not be moved away, the staging
  // file keeps its name and a later run installs it.
  return platform::RenameNoReplace(stagingPath, finalPath);
}

int DownloadFile(const std::string& address, TransferApi& api) {
  // The name decides where the file lands: refuse one that would leave the
  // folder or name no file before anything touches the network or the disk.
  if (address.find('/') != std::string::npos && !IsSafeFileName(GetUrlFileName(address))) {
    Print(messages::kBadFileName, address.c_str());
    return 0;
  }

  Fetch fetch{api};
  fetch.options = api.CreateOptions();
  if (!fetch.options) return 0;
  api.SetRetries(fetch.options, kTransferRetries);

  for (int attempt = 0; attempt < kOpenAttempts && !fetch.handle; ++attempt) {
    fetch.handle = api.Open(fetch.options, address.c_str());
    if (!fetch.handle) platform::SleepMs(kPauseMs);
  }
  if (!fetch.handle) {
    fetch.Release();
    platform::ConsoleWrite(messages::kOpenFailed);
    return 0;
  }

  const std::string stagingPath = GetStagingPath(address);
  const std::int64_t remote = api.Length(fetch.handle);

  // Continue a staging file left by an earlier run, unless it cannot be
  // continued: with no known length, or longer than the remote file, its
  // bytes prove nothing, so it starts afresh.
  std::int64_t local = 0;
  fetch.file = platform::OpenExistingFile(stagingPath);
  if (fetch.file != platform::kInvalidFile) {
    local = platform::FileSize(fetch.file);
    if (local < 0 || (local > 0 && (remote < 0 || local > remote))) {
      platform::CloseFile(fetch.file);
      fetch.file = platform::kInvalidFile;
    }
  }
  if (fetch.file == platform::kInvalidFile) {
    fetch.file = platform::CreateFileAlways(stagingPath);
    local = 0;
  }
  if (fetch.file == platform::kInvalidFile) return 0;

  std::int64_t started = 0;
  for (int attempt = 0; started <= 0 && attempt < kStartAttempts; ++attempt) {
    started = api.StartAt(fetch.handle, local);
    platform::SleepMs(kPauseMs);
  }
  if (started <= 0 && local > 0 && local != remote) {
    // The server would not continue at our offset. Reading on would append
    // the file's beginning behind the bytes already there, so start afresh:
    // the first read starts the transfer at 0.
    platform::CloseFile(fetch.file);
    fetch.file = platform::CreateFileAlways(stagingPath);
    local = 0;
    if (fetch.file == platform::kInvalidFile) return 0;
  }
  if (local > 0 && !platform::SetFilePosition(fetch.file, local)) return 0;

  std::vector<char> block(kBlockSize);
  std::int64_t sinceLine = 0;
  int failures = 0;
  bool ended = false;       // the server ended the transfer (a read of 0)
  bool writeFailed = false;
  for (;;) {
    if (remote >= 0 && local == remote) break;
    std::int32_t ask = kBlockSize;
    if (remote >= 0 && remote - local < kBlockSize) ask = static_cast<std::int32_t>(remote - local);
    const std::int64_t count = api.Read(fetch.handle, block.data(), ask);
    if (count == 0) {
      ended = true;
      break;
    }
    if (count < 0) {
      platform::SleepMs(kPauseMs);
      if (++failures >= kMaxReadFailures) break;
      continue;
    }
    const std::int64_t written =
        platform::WriteFile(fetch.file, block.data(), static_cast<std::size_t>(count));
    if (written > 0) {
      local += written;
      sinceLine += written;
    }
    if (written != count) {
      // A short write would leave a hole in the file: stop, keep what is whole.
      writeFailed = true;
      break;
    }
    if (sinceLine > kBlockSize) {
      platform::ConsoleClear();
      const std::int64_t remaining = remote >= 0 ? remote - local : 0;
      Print(messages::kProgressFormat, static_cast<long long>(local / 1024),
            static_cast<long long>(remaining / 1024));
      sinceLine = 0;
    }
  }

  const bool complete = !writeFailed && (remote >= 0 ? local == remote : ended);
  fetch.Release();

  if (!complete) {
    // The staging file stays for the next run to continue.
    platform::ConsoleWrite(messages::kIncomplete);
    return 0;
  }
  return InstallFile(stagingPath) ? 1 : 0;
}

int RunUpdate(int argc, const char* const* argv, TransferApi& api) {
  if (argc != 3) {
    platform::ConsoleWrite(messages::kBadArguments);
    return 0;
  }
  // Every address is fetched, also after a failed one; only the last decides.
  const std::string list = argv[1];
  int outcome = 0;
  std::size_t position = 0;
  for (;;) {
    const std::size_t separator = list.find(kAddressSeparator, position);
    const std::string address = list.substr(
        position, separator == std::string::npos ? std::string::npos : separator - position);
    outcome = DownloadFile(address, api);
    if (separator == std::string::npos) break;
    position = separator + (sizeof kAddressSeparator - 1);
  }
  if (outcome == 0) return 0;

  const std::string folder = platform::CurrentDirectory();
  platform::WriteIniValue(kIniSection, kIniKey, argv[2], platform::JoinPath(folder, kIniFile));
  platform::StartProgram(platform::JoinPath(folder, kPlayer));
  return 0;
}

}  // namespace update
