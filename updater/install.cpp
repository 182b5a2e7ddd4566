#include "updater/install.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "net/fetch.h"
#include "net/url.h"
#include "platform/platform.h"
#include "updater/messages.h"
#include "updater/run_log.h"
#include "updater/update.h"

namespace update {
namespace {

constexpr char kJournalHeader[] = "quovel-updater journal";
constexpr char kVersionKey[] = "version=";
constexpr char kFileKey[] = "file=";
constexpr std::size_t kJournalLimit = 1024 * 1024;

// Same length, same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
  const platform::FileHandle fa = platform::OpenExistingForRead(a);
  const platform::FileHandle fb = platform::OpenExistingForRead(b);
  bool same = fa != platform::kInvalidFile && fb != platform::kInvalidFile &&
              platform::FileSize(fa) == platform::FileSize(fb);
  std::vector<char> bufferA(64 * 1024), bufferB(64 * 1024);
  while (same) {
    const std::int64_t na = platform::ReadFile(fa, bufferA.data(), bufferA.size());
    const std::int64_t nb = platform::ReadFile(fb, bufferB.data(), bufferB.size());
    same = na >= 0 && na == nb &&
           std::equal(bufferA.begin(), bufferA.begin() + na, bufferB.begin());
    if (na == 0) break;
  }
  platform::CloseFile(fa);
  platform::CloseFile(fb);
  return same;
}

// Whether the name can take its staged file: what stands there is nothing
// or a regular file, and an old copy has bak/ to go to (made here).
bool ReadyToInstall(const std::string& folder, const std::string& name) {
  const std::string finalPath = platform::JoinPath(folder, name);
  switch (platform::GetPathKind(finalPath)) {
    case platform::PathKind::kMissing:
      return true;
    case platform::PathKind::kFile:
      break;
    case platform::PathKind::kLink:
      Say(messages::kLinkRefused, finalPath.c_str());
      return false;
    default:
      // A folder or a device under the file's name is no old copy to replace.
      Say(messages::kInstallFailed, name.c_str());
      return false;
  }
  // bak must be a folder of its own: a link there could make us delete or
  // overwrite somebody else's file.
  const std::string backupFolder = platform::JoinPath(folder, kBackupFolder);
  const platform::PathKind backupKind = platform::GetPathKind(backupFolder);
  if (backupKind == platform::PathKind::kMissing && !platform::CreateDirectory(backupFolder)) {
    Say(messages::kFolderNotWritable);
    return false;
  }
  if (backupKind != platform::PathKind::kMissing && backupKind != platform::PathKind::kFolder) {
    Say(messages::kBackupNotFolder, name.c_str());
    return false;
  }
  return true;
}

// The old copy gets its name in bak/ while keeping its own: a hard link, or
// where the file system has none, a flushed copy.
bool BackUp(const std::string& folder, const std::string& name) {
  const std::string finalPath = platform::JoinPath(folder, name);
  const std::string backupFolder = platform::JoinPath(folder, kBackupFolder);
  const std::string backupPath = platform::JoinPath(backupFolder, name);
  platform::DeleteFile(backupPath);  // the backup of an earlier update (a link goes, not its target)
  std::string copy;
  if (!platform::LinkFile(finalPath, backupPath) &&
      !(platform::ReadSmallFile(finalPath, SIZE_MAX, &copy) &&
        platform::WriteWholeFile(backupPath, copy)))
    return false;
  return platform::FlushFolder(backupFolder);
}

// One file of the journal: a name whose staging file is gone is installed
// already; one whose installed copy has the staged bytes keeps it (and bak/
// the release it replaced).
bool InstallOne(const std::string& folder, const std::string& name) {
  const std::string stagingPath = StagingPathIn(folder, name);
  const std::string finalPath = platform::JoinPath(folder, name);
  if (platform::GetPathKind(stagingPath) == platform::PathKind::kMissing) {
    DiscardResumeRecord(stagingPath);  // a crash may have kept it
    return true;
  }
  if (!ReadyToInstall(folder, name)) return false;
  if (platform::GetPathKind(finalPath) == platform::PathKind::kFile) {
    if (SameBytes(finalPath, stagingPath)) {
      if (!platform::DeleteFile(stagingPath)) return false;
      DiscardResumeRecord(stagingPath);
      return true;
    }
    if (!BackUp(folder, name)) {
      Say(messages::kInstallFailed, name.c_str());
      return false;
    }
    // A replaced program keeps its execute bits.
    const platform::FileHandle staged = platform::OpenExistingFile(stagingPath);
    platform::CopyPermissions(finalPath, staged);
    platform::CloseFile(staged);
  }
  if (!platform::RenameReplace(stagingPath, finalPath)) {
    Say(messages::kInstallFailed, name.c_str());
    return false;
  }
  DiscardResumeRecord(stagingPath);
  return true;
}

// The journal's files in turn, then the version; the journal goes last.
InstallEnd Complete(const std::string& folder, const Release& release) {
  for (const std::string& name : release.names) {
    if (!InstallOne(folder, name)) {
      Say(messages::kInstallUnfinished);
      return InstallEnd::kUnfinished;
    }
  }
  // The new names reach the disk before the journal may go.
  if (!platform::FlushFolder(folder)) {
    Say(messages::kInstallUnfinished);
    return InstallEnd::kUnfinished;
  }
  LogLine("installed: " + std::to_string(release.names.size()) + " file(s)");
  if (release.hasVersion) {
    if (platform::WriteIniValue(kIniSection, kIniKey, release.version,
                                platform::JoinPath(folder, kIniFile)))
      LogLine("version written: " + release.version);
    else
      Say(messages::kVersionNotRecorded);
  }
  platform::DeleteFile(platform::JoinPath(folder, kJournalFile));
  platform::FlushFolder(folder);
  return InstallEnd::kInstalled;
}

}  // namespace

std::string JournalText(const Release& release) {
  std::string text = std::string(kJournalHeader) + "\n";
  if (release.hasVersion) text += kVersionKey + release.version + "\n";
  for (const std::string& name : release.names) text += kFileKey + name + "\n";
  return text;
}

bool ParseJournal(const std::string& text, Release* release) {
  *release = Release();
  std::size_t start = 0;
  bool header = false;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;  // every line ends
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!header) {
      if (line != kJournalHeader) return false;
      header = true;
    } else if (line.compare(0, sizeof kVersionKey - 1, kVersionKey) == 0 && !release->hasVersion &&
               release->names.empty()) {
      release->hasVersion = true;
      release->version = line.substr(sizeof kVersionKey - 1);
    } else if (line.compare(0, sizeof kFileKey - 1, kFileKey) == 0) {
      // Checked again as a download's name is: it must stay in the folder.
      const std::string name = line.substr(sizeof kFileKey - 1);
      if (!ParsedUrl::IsSafeFileName(name)) return false;
      release->names.push_back(name);
    } else {
      return false;
    }
  }
  return !release->names.empty();
}

InstallEnd InstallRelease(const std::string& folder, const Release& release) {
  // Every name is checked before the first is touched: a refusal leaves the
  // whole old release.
  for (const std::string& name : release.names)
    if (!ReadyToInstall(folder, name)) return InstallEnd::kRefused;
  if (!platform::WriteWholeFile(platform::JoinPath(folder, kJournalFile), JournalText(release))) {
    Say(messages::kFolderNotWritable);
    return InstallEnd::kRefused;
  }
  return Complete(folder, release);
}

bool FinishEarlierInstall(const std::string& folder) {
  const std::string path = platform::JoinPath(folder, kJournalFile);
  if (platform::GetPathKind(path) == platform::PathKind::kMissing) return true;
  std::string text;
  Release release;
  if (!platform::ReadSmallFile(path, kJournalLimit, &text) || !ParseJournal(text, &release)) {
    // Followed, a damaged journal could move files it never staged.
    Say(messages::kJournalDamaged, path.c_str());
    platform::DeleteFile(path);
    return true;
  }
  if (Complete(folder, release) != InstallEnd::kInstalled) return false;
  Say(messages::kEarlierInstallFinished, release.version.c_str());
  return true;
}

}  // namespace update
