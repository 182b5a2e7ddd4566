#include "updater/update.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "net/fetch_pool.h"
#include "net/session.h"
#include "net/url.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "updater/install.h"
#include "updater/messages.h"
#include "updater/run_log.h"

namespace update {
namespace {

// The updater's progress display: after every block that brings the bytes
// since the last line above one block, the console is cleared and a line
// says what is done and what is left, in KB, summed over the files that are
// fetched side by side.
class TotalProgress {
 public:
  explicit TotalProgress(std::size_t files) : files_(files) {}

  void Received(std::size_t file, std::int64_t count, std::int64_t done, std::int64_t length) {
    std::lock_guard<std::mutex> hold(mutex_);
    files_[file] = {done, length};
    sinceLine_ += count;
    if (sinceLine_ <= kBlockSize) return;
    std::int64_t allDone = 0;
    std::int64_t remaining = 0;
    for (const Part& part : files_) {
      allDone += part.done;
      if (part.length >= 0) remaining += part.length - part.done;
    }
    platform::ConsoleClear();
    // Progress is for the eye only: the log keeps the outcome.
    char line[128];
    std::snprintf(line, sizeof line, messages::kProgressFormat,
                  static_cast<long long>(allDone / 1024), static_cast<long long>(remaining / 1024));
    platform::ConsoleWrite(line);
    sinceLine_ = 0;
  }

 private:
  struct Part {
    std::int64_t done = 0;
    std::int64_t length = -1;
  };
  std::mutex mutex_;
  std::vector<Part> files_;
  std::int64_t sinceLine_ = 0;
};

// One file's share of the display.
class ProgressLines : public FetchObserver {
 public:
  ProgressLines(TotalProgress& total, std::size_t file) : total_(total), file_(file) {}
  void Received(std::int64_t count, std::int64_t done, std::int64_t length) override {
    total_.Received(file_, count, done, length);
  }

 private:
  TotalProgress& total_;
  const std::size_t file_;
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

std::string StagingPathIn(const std::string& folder, const std::string& name) {
  return platform::JoinPath(folder, name) + kStagingSuffix;
}

std::string GetStagingPath(const std::string& address) {
  return StagingPathIn(platform::CurrentDirectory(), GetUrlFileName(address));
}

std::string GetNameExt(const std::string& path) {
  platform::PathParts parts = platform::SplitPath(path);
  return parts.name + parts.ext;
}

bool IsSafeFileName(const std::string& name) { return ParsedUrl::IsSafeFileName(name); }

FileOutcome FetchFile(const std::string& address, TransferApi& api, TransferSession& session,
                      FetchObserver& progress) {
  FileOutcome file;
  // Parsed here, once, for the file name, the pin and the transfer.
  const ParsedUrl url = ParsedUrl::Of(address);
  // The name decides where the file lands: refuse one that would leave the
  // folder or name no file before anything touches the network or the disk.
  if (!GetTransferFileName(url, &file.name)) {
    file.words = Say(messages::kBadFileName, ParsedUrl::WithoutLogin(address).c_str());
    return file;
  }
  const std::string stagingPath = StagingPathIn(platform::CurrentDirectory(), file.name);
  const FetchResult result =
      FetchToFile(api, url, stagingPath, UpdaterRhythm(), progress, [&](TransferOptions* options) {
        SetTransferSession(options, &session);
        return true;
      });
  file.code = result.error;
  file.systemCause = result.systemCause;
  switch (result.end) {
    case FetchEnd::kComplete:
      file.complete = true;
      break;
    case FetchEnd::kOpenFailed:
      file.words = Say(messages::kOpenFailed);
      break;
    case FetchEnd::kIncomplete:
      // The staging file stays for the next run to continue.
      file.words = Say(messages::kIncomplete);
      break;
    case FetchEnd::kWriteFailed:
      file.words = Say(messages::kWriteFailed, stagingPath.c_str());
      file.words += Say(messages::kIncomplete);
      break;
    case FetchEnd::kFileFailed:
      file.words = Say(platform::GetPathKind(stagingPath) == platform::PathKind::kLink
                           ? messages::kLinkRefused
                           : messages::kStagingFailed,
                       stagingPath.c_str());
      break;
    case FetchEnd::kDigestMismatch:
      file.words = Say(messages::kDigestMismatch, ParsedUrl::WithoutLogin(address).c_str());
      break;
    case FetchEnd::kBadPin:
      file.words = Say(messages::kBadPin, ParsedUrl::WithoutLogin(address).c_str());
      break;
    case FetchEnd::kNoOptions:
    case FetchEnd::kRefusedOptions:
      break;
  }
  return file;
}

FileOutcome FetchFile(const std::string& address, TransferApi& api) {
  TotalProgress total(1);
  ProgressLines progress(total, 0);
  TransferSession session;
  return FetchFile(address, api, session, progress);
}

int DownloadFile(const std::string& address, TransferApi& api) {
  const FileOutcome file = FetchFile(address, api);
  if (!file.complete) return 0;
  Release release;
  release.names.push_back(file.name);
  return InstallRelease(platform::CurrentDirectory(), release) == InstallEnd::kInstalled ? 1 : 0;
}

namespace {

// What the log keeps of one address's outcome.
std::string OutcomeLine(const std::string& address, const FileOutcome& file) {
  std::string line = ParsedUrl::WithoutLogin(address) + ": ";
  if (file.complete) return line + "complete";
  line += "failed, code " + std::to_string(file.code);
  if (!file.systemCause.empty()) line += " (" + file.systemCause + ")";
  return file.words.empty() ? line : line + ", " + file.words;
}

}  // namespace

std::vector<FileOutcome> FetchAll(const std::vector<std::string>& addresses, TransferApi& api,
                                  TransferSession& session) {
  // Addresses of one file name share its staging file: they go one after
  // the other, on one worker, in the list's order.
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::string, std::size_t> groupOf;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::string name;
    if (!GetTransferFileName(addresses[i], &name)) {
      groups.push_back({i});
      continue;
    }
    const auto found = groupOf.emplace(name, groups.size());
    if (found.second) groups.emplace_back();
    groups[found.first->second].push_back(i);
  }
  std::vector<FileOutcome> files(addresses.size());
  TotalProgress total(addresses.size());
  RunSideBySide(groups.size(), api.ServesSideBySide() ? kParallelFetches : 1,
                [&](std::size_t group) {
                  for (const std::size_t i : groups[group]) {
                    ProgressLines progress(total, i);
                    files[i] = FetchFile(addresses[i], api, session, progress);
                  }
                });
  return files;
}

// Phase two: the release goes in as one unit only when every file came.
bool InstallWhole(const std::string& folder, const std::vector<FileOutcome>& files,
                  const std::string& version) {
  Release release;
  release.hasVersion = true;
  release.version = version;
  for (const FileOutcome& file : files)
    if (file.complete) release.names.push_back(file.name);
  if (release.names.size() < files.size()) {
    // Each failed file said why; that complete ones wait is news.
    if (!release.names.empty()) Say(messages::kReleaseNotInstalled);
    return false;
  }
  return InstallRelease(folder, release) == InstallEnd::kInstalled;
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
  const std::string lockPath = platform::JoinPath(folder, kLockFile);
  platform::FileHandle lock = platform::kInvalidFile;
  for (int waited = 0;; ++waited) {
    bool busy = false;
    // A second name could make two runs lock two files.
    if (platform::GetPathKind(lockPath) == platform::PathKind::kFile &&
        !platform::IsSingleLinkFile(lockPath)) {
      Say(messages::kLinkRefused, lockPath.c_str());
      return 0;
    }
    lock = platform::TryLockFile(lockPath, &busy);
    if (lock != platform::kInvalidFile) break;
    if (!busy) {
      const platform::PathKind kind = platform::GetPathKind(lockPath);
      if (kind == platform::PathKind::kLink || kind == platform::PathKind::kFolder)
        Say(messages::kLinkRefused, lockPath.c_str());
      else
        platform::ConsoleWrite(messages::kFolderNotWritable);
      return 0;
    }
    if (waited >= kLockWaitSeconds) {
      platform::ConsoleWrite(messages::kAlreadyRunning);
      return 0;
    }
    platform::SleepMs(kPauseMs);
  }

  const std::string list = argv[1];
  const std::string version = argv[2];
  std::vector<std::string> addresses;
  for (std::size_t position = 0;;) {
    const std::size_t separator = list.find(kAddressSeparator, position);
    addresses.push_back(list.substr(
        position, separator == std::string::npos ? std::string::npos : separator - position));
    if (separator == std::string::npos) break;
    position = separator + (sizeof kAddressSeparator - 1);
  }
  RunLog log(folder);
  std::string started = "start: version " + version + ", addresses";
  for (const std::string& address : addresses) started += " " + ParsedUrl::WithoutLogin(address);
  log.Line(started);

  // An install an earlier run left is finished first, without the network.
  if (FinishEarlierInstall(folder)) {
    // Phase one: every address into its staging file, also after a failed
    // one, several side by side over the run's connections.
    TransferSession session(kParallelFetches);
    const std::vector<FileOutcome> files = FetchAll(addresses, api, session);
    for (std::size_t i = 0; i < addresses.size(); ++i)
      log.Line(OutcomeLine(addresses[i], files[i]));
    // Nothing more goes over the network.
    session.Close();
    if (InstallWhole(folder, files, version)) {
      // The player starts even when the version could not be written: the
      // files are in place.
      log.Line(platform::StartProgram(platform::JoinPath(folder, kPlayer)) ? "player started"
                                                                           : "player not started");
    }
  }
  platform::CloseFile(lock);
  return 0;
}

}  // namespace update
