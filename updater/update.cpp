#include "updater/update.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/platform.h"
#include "net/url.h"
#include "platform/text.h"
#include "updater/messages.h"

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

// The updater's progress display: after every block that brings the bytes
// since the last line above one block, the console is cleared and a line
// says what is done and what is left, in KB.
class ProgressLines : public FetchObserver {
 public:
  void Received(std::int64_t count, std::int64_t done, std::int64_t length) override {
    sinceLine_ += count;
    if (sinceLine_ <= kBlockSize) return;
    platform::ConsoleClear();
    const std::int64_t remaining = length >= 0 ? length - done : 0;
    Print(messages::kProgressFormat, static_cast<long long>(done / 1024),
          static_cast<long long>(remaining / 1024));
    sinceLine_ = 0;
  }

 private:
  std::int64_t sinceLine_ = 0;
};

FetchRhythm UpdaterRhythm() {
  FetchRhythm rhythm;
  rhythm.retries = kTransferRetries;
  rhythm.openAttempts = kOpenAttempts;
  rhythm.openPauseMs = kPauseMs;
  rhythm.startAttempts = kStartAttempts;
  rhythm.startPauseMs = kPauseMs;
  rhythm.blockSize = kBlockSize;
  rhythm.maxReadFailures = kMaxReadFailures;
  rhythm.readPauseMs = kPauseMs;
  rhythm.durable = true;  // each file is renamed into place after the fetch
  return rhythm;
}

}  // namespace

std::string GetUrlFileName(const std::string& address) {
  std::string name;
  GetTransferFileName(address, &name);
  return name;
}

namespace {

std::string StagingPathFor(const std::string& name) {
  return platform::JoinPath(platform::CurrentDirectory(), name) + kStagingSuffix;
}

}  // namespace

std::string GetStagingPath(const std::string& address) {
  return StagingPathFor(GetUrlFileName(address));
}

std::string GetNameExt(const std::string& path) {
  platform::PathParts parts = platform::SplitPath(path);
  return parts.name + parts.ext;
}

bool IsSafeFileName(const std::string& name) { return ParsedUrl::IsSafeFileName(name); }

bool InstallFile(const std::string& stagingPath) {
  const std::string finalPath =
      stagingPath.substr(0, stagingPath.size() - (sizeof kStagingSuffix - 1));
  const std::string name = GetNameExt(finalPath);
  const std::string folder = platform::SplitPath(finalPath).folder;
  switch (platform::GetPathKind(finalPath)) {
    case platform::PathKind::kMissing:
      break;
    case platform::PathKind::kFile: {
      // The old copy goes into "bak", which must be a folder of its own: a
      // link there could make us delete or overwrite somebody else's file.
      const std::string backupFolder = platform::JoinPath(folder, kBackupFolder);
      const platform::PathKind backupKind = platform::GetPathKind(backupFolder);
      if (backupKind == platform::PathKind::kMissing && !platform::CreateDirectory(backupFolder)) {
        platform::ConsoleWrite(messages::kFolderNotWritable);
        return false;
      }
      if (backupKind != platform::PathKind::kMissing && backupKind != platform::PathKind::kFolder) {
        Print(messages::kBackupNotFolder, name.c_str());
        return false;
      }
      const std::string backupPath = platform::JoinPath(backupFolder, name);
      platform::DeleteFile(backupPath);  // the backup of an earlier update (a link goes, not its target)
      // A replaced program keeps its execute bits.
      const platform::FileHandle staged = platform::OpenExistingFile(stagingPath);
      platform::CopyPermissions(finalPath, staged);
      platform::CloseFile(staged);
      if (!platform::MoveFile(finalPath, backupPath)) {
        Print(messages::kInstallFailed, name.c_str());
        return false;
      }
      platform::FlushFolder(backupFolder);
      break;
    }
    case platform::PathKind::kLink:
      Print(messages::kLinkRefused, finalPath.c_str());
      return false;
    default:
      // A folder or a device under the file's name is no old copy to replace.
      Print(messages::kInstallFailed, name.c_str());
      return false;
  }
  // Never replaces: when the old copy could not be moved away, the staging
  // file keeps its name and a later run installs it.
  if (!platform::RenameNoReplace(stagingPath, finalPath)) {
    Print(messages::kInstallFailed, name.c_str());
    return false;
  }
  platform::FlushFolder(folder);
  DiscardResumeRecord(stagingPath);
  return true;
}

int DownloadFile(const std::string& address, TransferApi& api) {
  // Parsed here, once, for the file name, the pin and the transfer.
  const ParsedUrl url = ParsedUrl::Of(address);
  // The name decides where the file lands: refuse one that would leave the
  // folder or name no file before anything touches the network or the disk.
  std::string name;
  if (!GetTransferFileName(url, &name)) {
    Print(messages::kBadFileName, ParsedUrl::WithoutLogin(address).c_str());
    return 0;
  }
  const std::string stagingPath = StagingPathFor(name);
  ProgressLines progress;
  const FetchResult result = FetchToFile(api, url, stagingPath, UpdaterRhythm(), progress);
  switch (result.end) {
    case FetchEnd::kComplete:
      return InstallFile(stagingPath) ? 1 : 0;
    case FetchEnd::kOpenFailed:
      platform::ConsoleWrite(messages::kOpenFailed);
      return 0;
    case FetchEnd::kIncomplete:
      // The staging file stays for the next run to continue.
      platform::ConsoleWrite(messages::kIncomplete);
      return 0;
    case FetchEnd::kWriteFailed:
      Print(messages::kWriteFailed, stagingPath.c_str());
      platform::ConsoleWrite(messages::kIncomplete);
      return 0;
    case FetchEnd::kFileFailed:
      Print(platform::GetPathKind(stagingPath) == platform::PathKind::kLink ? messages::kLinkRefused
                                                                            : messages::kStagingFailed,
            stagingPath.c_str());
      return 0;
    case FetchEnd::kDigestMismatch:
      Print(messages::kDigestMismatch, ParsedUrl::WithoutLogin(address).c_str());
      return 0;
    case FetchEnd::kBadPin:
      Print(messages::kBadPin, ParsedUrl::WithoutLogin(address).c_str());
      return 0;
    case FetchEnd::kNoOptions:
    case FetchEnd::kRefusedOptions:
      return 0;
  }
  return 0;
}

int RunUpdate(int argc, const char* const* argv, TransferApi& api) {
  if (argc != 3) {
    platform::ConsoleWrite(messages::kBadArguments);
    return 0;
  }
  // The version goes into quovel.ini as one line: a line break in it would
  // write sections of its own.
  if (text::HoldsControlByte(argv[2])) {
    platform::ConsoleWrite(messages::kBadVersion);
    return 0;
  }
  // The player reads quovel.ini in the ANSI code page: a version it cannot
  // spell would be recorded as question marks, so nothing is fetched.
  if (!platform::HasAnsiForm(argv[2])) {
    platform::ConsoleWrite(messages::kVersionNotAnsi);
    return 0;
  }
  const std::string folder = platform::CurrentDirectory();
  if (folder.empty()) {
    platform::ConsoleWrite(messages::kNoFolder);
    return 0;
  }
  // One run at a time: a second player start must not move files that the
  // first run is installing.
  platform::FileHandle lock = platform::kInvalidFile;
  for (int waited = 0;; ++waited) {
    bool busy = false;
    lock = platform::TryLockFile(platform::JoinPath(folder, kLockFile), &busy);
    if (lock != platform::kInvalidFile) break;
    if (!busy) {
      platform::ConsoleWrite(messages::kFolderNotWritable);
      return 0;
    }
    if (waited >= kLockWaitSeconds) {
      platform::ConsoleWrite(messages::kAlreadyRunning);
      return 0;
    }
    platform::SleepMs(kPauseMs);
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
  if (outcome != 0) {
    if (!platform::WriteIniValue(kIniSection, kIniKey, argv[2],
                                 platform::JoinPath(folder, kIniFile)))
      platform::ConsoleWrite(messages::kVersionNotRecorded);
    // The player starts even so: the files are in place.
    platform::StartProgram(platform::JoinPath(folder, kPlayer));
  }
  platform::CloseFile(lock);
  return 0;
}

}  // namespace update
