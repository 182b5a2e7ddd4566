#include "updater/update.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "net/error_text.h"
#include "net/fetch_pool.h"
#include "net/session.h"
#include "net/system_proxy.h"
#include "net/url.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "release/release.h"
#include "updater/install.h"
#include "updater/messages.h"
#include "updater/release_check.h"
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

// The console's words for each way a fetch ends short, and what their %s
// names; the options' own ends were said where they failed.
enum class Subject { kNone, kAddress, kStaging };
struct EndWords {
  FetchEnd end;
  const char* format;
  Subject subject;
  const char* then;  // said after it, or nullptr
};
constexpr EndWords kEndWords[] = {
    {FetchEnd::kOpenFailed, messages::kOpenFailed, Subject::kNone, nullptr},
    // The staging file stays for the next run to continue.
    {FetchEnd::kIncomplete, messages::kIncomplete, Subject::kNone, nullptr},
    {FetchEnd::kWriteFailed, messages::kWriteFailed, Subject::kStaging, messages::kIncomplete},
    {FetchEnd::kFileFailed, messages::kStagingFailed, Subject::kStaging, nullptr},
    {FetchEnd::kDigestMismatch, messages::kDigestMismatch, Subject::kAddress, nullptr},
    {FetchEnd::kBadPin, messages::kBadPin, Subject::kAddress, nullptr},
};

std::string SayEnd(FetchEnd end, const ParsedUrl& url, const std::string& stagingPath,
                   RunLog& log) {
  for (const EndWords& row : kEndWords) {
    if (row.end != end) continue;
    const char* format = row.format;
    // A link at the staging name is refused, not failed.
    if (end == FetchEnd::kFileFailed &&
        platform::GetPathKind(stagingPath) == platform::PathKind::kLink)
      format = messages::kLinkRefused;
    const std::string subject =
        row.subject == Subject::kAddress ? url.GetTextWithoutLogin() : stagingPath;
    std::string words = log.Say(format, subject.c_str());
    if (row.then) words += log.Say(row.then);
    return words;
  }
  return std::string();
}

// Phase one for one address: fetches it into its staging file (resumed,
// checked, kept for the next run when incomplete) over the connections of
// session, its progress to observer.
FileOutcome FetchFile(const ParsedUrl& url, TransferApi& api, TransferSession& session,
                      FetchObserver& progress, bool digest, RunLog& log) {
  FileOutcome file;
  // The name decides where the file lands: refuse one that would leave the
  // folder or name no file before anything touches the network or the disk.
  if (!GetTransferFileName(url, &file.name)) {
    file.words = log.Say(messages::kBadFileName, url.GetTextWithoutLogin().c_str());
    return file;
  }
  const std::string stagingPath = StagingPathIn(platform::CurrentDirectory(), file.name);
  FetchRhythm rhythm = UpdaterRhythm();
  rhythm.digest = digest;
  // Each request by the system's proxy for its own address (a redirect's
  // too), said in the log; the last one chosen is named when it cannot be
  // reached, and no request goes around it.
  ProxyChooser proxies(SystemProxySettings());
  proxies.note = [&log](const std::string& line) { log.Line(line); };
  const FetchResult result =
      FetchToFile(api, url, stagingPath, rhythm, progress, [&](TransferOptions* options) {
        proxies.Install(options);
        SetTransferSession(options, &session);
        return true;
      });
  file.code = result.error;
  file.systemCause = result.systemCause;
  std::string proxyWords;
  if (result.error == transfer_error::kNoUsableProxy)
    proxyWords = log.Say(messages::kProxyUnusable, proxies.problem().c_str());
  else if (!proxies.last().Direct() && IsProxyUnreachable(result.error, result.cause))
    proxyWords =
        log.Say(messages::kProxyUnreachable, ProxyEndpointText(proxies.last().endpoint).c_str());
  if (result.end == FetchEnd::kComplete) {
    file.complete = true;
    file.size = result.done;
    file.sha256 = result.sha256;
  } else {
    file.words = SayEnd(result.end, url, stagingPath, log);
    if (result.end == FetchEnd::kDigestMismatch) file.code = release_error::kOtherBytes;
  }
  file.words = proxyWords + file.words;
  return file;
}

// What the log keeps of one address's outcome.
std::string OutcomeLine(const ParsedUrl& url, const FileOutcome& file) {
  std::string line = url.GetTextWithoutLogin() + ": ";
  if (file.complete) return line + "complete";
  line += "failed, code " + std::to_string(file.code);
  if (!file.systemCause.empty()) line += " (" + file.systemCause + ")";
  return file.words.empty() ? line : line + ", " + file.words;
}

// The arguments: the address list and the version; false, said, when they
// cannot be used. *folder: the current one, where the player lives.
bool AcceptArguments(int argc, const char* const* argv, std::string* folder) {
  if (argc != 3) {
    platform::ConsoleWrite(messages::kBadArguments);
    return false;
  }
  // The version goes into quovel.ini as one line: a line break in it would
  // write sections of its own.
  if (text::HoldsControlByte(argv[2])) {
    platform::ConsoleWrite(messages::kBadVersion);
    return false;
  }
  // The player reads quovel.ini in the ANSI code page: a version it cannot
  // spell would be recorded as question marks, so nothing is fetched.
  if (!platform::HasAnsiForm(argv[2])) {
    platform::ConsoleWrite(messages::kVersionNotAnsi);
    return false;
  }
  *folder = platform::CurrentDirectory();
  if (folder->empty()) {
    platform::ConsoleWrite(messages::kNoFolder);
    return false;
  }
  return true;
}

// One run at a time: a second player start must not move files that the
// first run is installing. The lock of folder, waited for up to
// kLockWaitSeconds; kInvalidFile, said, when it cannot be had.
platform::FileHandle TakeLock(const std::string& folder) {
  // Until the lock is ours, the log is not: the console alone hears why.
  RunLog console;
  const std::string lockPath = platform::JoinPath(folder, kLockFile);
  for (int waited = 0;; ++waited) {
    bool busy = false;
    // A second name could make two runs lock two files.
    if (platform::GetPathKind(lockPath) == platform::PathKind::kFile &&
        !platform::IsSingleLinkFile(lockPath)) {
      console.Say(messages::kLinkRefused, lockPath.c_str());
      return platform::kInvalidFile;
    }
    const platform::FileHandle lock = platform::TryLockFile(lockPath, &busy);
    if (lock != platform::kInvalidFile) return lock;
    if (!busy) {
      const platform::PathKind kind = platform::GetPathKind(lockPath);
      if (kind == platform::PathKind::kLink || kind == platform::PathKind::kFolder)
        console.Say(messages::kLinkRefused, lockPath.c_str());
      else
        platform::ConsoleWrite(messages::kFolderNotWritable);
      return platform::kInvalidFile;
    }
    if (waited >= kLockWaitSeconds) {
      platform::ConsoleWrite(messages::kAlreadyRunning);
      return platform::kInvalidFile;
    }
    platform::SleepMs(kPauseMs);
  }
}

// The address list, each address parsed once here and carried on in that
// form; the run's start said in the log.
std::vector<ParsedUrl> ReadList(const std::string& list, const std::string& version, RunLog& log) {
  std::vector<ParsedUrl> addresses;
  std::string started = "start: version " + version + ", addresses";
  for (const std::string& address : release::SplitAddressList(list)) {
    addresses.push_back(ParsedUrl::Of(address));
    started += " " + addresses.back().GetTextWithoutLogin();
  }
  log.Line(started);
  return addresses;
}

// Phase one with its checks, all before the first request: the release key
// as the installed release has it (a release that brings a new key is
// checked under the old one, the new key checks the next), the version
// against the installed one, the list as a release; then every address into
// its staging file. The checked release, or nothing when it is refused.
std::optional<release::CheckedRelease> FetchRelease(const std::string& folder,
                                                    const std::string& version,
                                                    const std::vector<ParsedUrl>& addresses,
                                                    TransferApi& api, RunLog& log,
                                                    std::vector<FileOutcome>* files) {
  ReleaseKey key;
  if (!key.Load(folder, log) || !AcceptsVersion(key, folder, version, log)) return std::nullopt;
  std::optional<release::CheckedRelease> checked = CheckList(key, folder, version, addresses, log);
  if (!checked) return std::nullopt;
  // Every address, also after a failed one, several side by side over the
  // run's connections; each file's digest computed as it arrives, for the
  // signature's line and for the install's journal.
  TransferSession session(kParallelFetches);
  *files = FetchAll(addresses, api, session, true, log);
  for (std::size_t i = 0; i < addresses.size(); ++i)
    log.Line(OutcomeLine(addresses[i], (*files)[i]));
  // Nothing more goes over the network.
  session.Close();
  return checked;
}

// Whether a complete file is the one its line names; one that is not is
// no longer complete, said, and its bytes deleted as a wrong pin's are.
bool Accepted(const std::string& folder, const release::CheckedRelease& checked,
              FileOutcome* file, RunLog& log) {
  const std::int32_t code = checked.Accepts(file->name, file->size, file->sha256);
  if (code == 0) return true;
  file->complete = false;
  file->code = code;
  file->words = log.Say(messages::kDigestMismatch, file->name.c_str());
  const std::string staging = StagingPathIn(folder, file->name);
  platform::DeleteFile(staging);
  DiscardResumeRecord(staging);
  return false;
}

// The player starts on the whole release this run left: the new one (even
// when its version could not be written), or the old one that a refused or
// rolled back install kept, or the whole one an install that waits for the
// next run left; never a mix of two releases.
void StartPlayer(const std::string& folder, InstallEnd last, RunLog& log) {
  if (last == InstallEnd::kNone || last == InstallEnd::kUnfinished) return;
  log.Line(platform::StartProgram(platform::JoinPath(folder, kPlayer)) ? "player started"
                                                                      : "player not started");
}

}  // namespace

std::vector<FileOutcome> FetchAll(const std::vector<ParsedUrl>& addresses, TransferApi& api,
                                  TransferSession& session, bool digests, RunLog& log) {
  // Addresses of one file share its staging file: they go one after the
  // other, on one worker, in the list's order. One file as the system sees
  // names: on Windows Core.dll and core.dll are one.
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::string> groupNames;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::string name;
    if (!GetTransferFileName(addresses[i], &name)) name.clear();  // a group of its own
    std::size_t group = 0;
    while (group < groups.size() &&
           (name.empty() || !platform::SameFileName(groupNames[group], name)))
      ++group;
    if (group == groups.size()) {
      groups.emplace_back();
      groupNames.push_back(name);
    }
    groups[group].push_back(i);
  }
  std::vector<FileOutcome> files(addresses.size());
  TotalProgress total(addresses.size());
  RunSideBySide(groups.size(), api.ServesSideBySide() ? kParallelFetches : 1,
                [&](std::size_t group) {
                  for (const std::size_t i : groups[group]) {
                    ProgressLines progress(total, i);
                    files[i] = FetchFile(addresses[i], api, session, progress, digests, log);
                  }
                });
  return files;
}

// Phase two: the release goes in as one unit only when every file came,
// each with the bytes the checked list names.
InstallEnd InstallWhole(const std::string& folder, const release::CheckedRelease& checked,
                        std::vector<FileOutcome> files, RunLog& log) {
  Release release;
  release.hasVersion = true;
  release.version = checked.version();
  std::size_t complete = 0;
  for (FileOutcome& file : files) {
    if (!file.complete || !Accepted(folder, checked, &file, log)) continue;
    ++complete;
    // A file the list names twice (on Windows also in another case) is
    // installed once, under its first name, with the bytes its last
    // address left in the staging file. Their digest, computed as they
    // arrived, spares the install reading them again.
    const auto same = std::find_if(release.names.begin(), release.names.end(),
                                   [&](const std::string& name) { return platform::SameFileName(name, file.name); });
    const std::size_t at = static_cast<std::size_t>(same - release.names.begin());
    if (same == release.names.end()) {
      release.names.push_back(file.name);
      release.newBytes.emplace_back();
    }
    release.newBytes[at] = file.sha256.empty() ? NewBytes() : NewBytes{file.size, file.sha256};
  }
  if (complete < files.size()) {
    // Each failed file said why; that complete ones wait is news.
    if (!release.names.empty()) log.Say(messages::kReleaseNotInstalled);
    return InstallEnd::kNone;
  }
  return InstallRelease(folder, release, log);
}

int RunUpdate(int argc, const char* const* argv, TransferApi& api) {
  std::string folder;
  if (!AcceptArguments(argc, argv, &folder)) return 0;
  const platform::FileHandle lock = TakeLock(folder);
  if (lock == platform::kInvalidFile) return 0;
  RunLog log(folder);
  const std::string version = argv[2];
  const std::vector<ParsedUrl> addresses = ReadList(argv[1], version, log);
  // An install an earlier run left is finished (or rolled back) first,
  // without the network: an earlier run checked it. While it waits for its
  // files, nothing else moves.
  const InstallEnd earlier = FinishEarlierInstall(folder, log);
  InstallEnd own = InstallEnd::kNone;
  if (earlier != InstallEnd::kUnfinished && earlier != InstallEnd::kUnfinishedWhole) {
    std::vector<FileOutcome> files;
    const std::optional<release::CheckedRelease> checked =
        FetchRelease(folder, version, addresses, api, log, &files);
    own = checked ? InstallWhole(folder, *checked, files, log) : InstallEnd::kRefused;
  }
  StartPlayer(folder, own != InstallEnd::kNone ? own : earlier, log);
  platform::CloseFile(lock);
  return 0;
}

}  // namespace update
