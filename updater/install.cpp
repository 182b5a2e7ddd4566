#include "updater/install.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "net/fetch.h"
#include "net/url.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "updater/messages.h"
#include "updater/run_log.h"

namespace update {
namespace {

constexpr char kJournalHeader[] = "quovel-updater journal";
constexpr char kVersionKey[] = "version=";
constexpr char kFileKey[] = "file=";
constexpr char kBackupKey[] = "backup=";
constexpr char kPhaseKey[] = "phase=";
constexpr char kPhaseInstall[] = "install";
constexpr char kPhaseRollBack[] = "rollback";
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

// What stopped a file, in the words the console puts in parentheses.
const char* Obstacle(platform::FileError error) {
  switch (error) {
    case platform::FileError::kInUse:
      return messages::kObstacleInUse;
    case platform::FileError::kNoRoom:
      return messages::kObstacleNoRoom;
    case platform::FileError::kNoPermission:
      return messages::kObstacleNoPermission;
    case platform::FileError::kFolderInWay:
      return messages::kObstacleFolder;
    case platform::FileError::kNameTaken:
      return messages::kObstacleNameTaken;
    case platform::FileError::kMissing:
      return messages::kObstacleMissing;
    default:
      return messages::kObstacleOther;
  }
}

const char* Obstacle() { return Obstacle(platform::LastFileError()); }

// The last component of a path, for the log.
std::string LastName(const std::string& path) {
  const platform::PathParts parts = platform::SplitPath(path);
  return parts.name + parts.ext;
}

// Moved-aside copies a name may have at once: the numbers past the first
// are for names a deletion still holds (Windows keeps a deleted file's name
// until its last user closes it).
constexpr int kAsideNames = 9;

// The name entry was moved aside from, when it is NAME.old-<n>.
bool MovedAsideFrom(const std::string& entry, std::string* name) {
  const std::size_t at = entry.rfind(kAsideSuffix);
  if (at == std::string::npos || at == 0) return false;
  const std::string number = entry.substr(at + sizeof kAsideSuffix - 1);
  std::uint64_t n = 0;
  if (!text::ParseDecimal(number, &n) || n < 1 || n > kAsideNames || number[0] == '0') return false;
  *name = entry.substr(0, at);
  return true;
}

// Deletes the old copies earlier installs moved aside that are free now;
// one still in use stays for a later run. Only a file beside the name it
// was moved from counts: nothing else of the folder is ours to delete.
void RemoveMovedAside(const std::string& folder, RunLog& log) {
  std::vector<std::string> entries;
  if (!platform::ListFolder(folder, &entries)) return;
  for (const std::string& entry : entries) {
    std::string name;
    const std::string path = platform::JoinPath(folder, entry);
    if (!MovedAsideFrom(entry, &name) ||
        platform::GetPathKind(path) != platform::PathKind::kFile ||
        platform::GetPathKind(platform::JoinPath(folder, name)) != platform::PathKind::kFile)
      continue;
    if (platform::DeleteFile(path))
      log.Line("moved-aside copy deleted: " + entry);
    else
      log.Line("moved-aside copy still in use, kept: " + entry);
  }
}

// The names one file of the release has in the folder.
struct Places {
  Places(const std::string& folder, const std::string& name)
      : target(platform::JoinPath(folder, name)),
        staging(StagingPathIn(folder, name)),
        backup(platform::JoinPath(platform::JoinPath(folder, kBackupFolder), name)),
        shownBackup(platform::JoinPath(kBackupFolder, name)) {}
  const std::string target;   // NAME: where the release's file is used
  const std::string staging;  // NAME.bak: the complete new file until it takes the name
  const std::string backup;   // bak/NAME: the second name of the old copy
  const std::string shownBackup;
};

// What the install does for one name.
enum class Step {
  kDone,     // no staging file: the run that wrote the journal installed it
  kNew,      // nothing at the name: the new file takes it
  kSame,     // the name has the staged bytes already: nothing moves, bak/ keeps what it has
  kReplace,  // an old copy: it gets its name in bak/, the new file takes its own
};

class Install {
 public:
  Install(const std::string& folder, const Release& release, bool journalled, RunLog& log)
      : folder_(folder),
        backupFolder_(platform::JoinPath(folder, kBackupFolder)),
        journal_(platform::JoinPath(folder, kJournalFile)),
        release_(release),
        journalled_(journalled),
        log_(log) {}

  // Each step says what a kill inside it leaves on the disk and what the
  // next run does with that.
  InstallEnd Forward() {
    std::vector<Step> steps(release_.names.size(), Step::kDone);
    const std::size_t listed = release_.backups.size();  // the backups a journal holds
    if (!CheckAndBackUp(&steps) || !JournalOnce(listed)) return Stop();
    InstallEnd end = InstallEnd::kInstalled;
    if (!RenameAll(steps, &end)) return end;
    return Complete(steps);
  }

  // Steps 1 and 2; false, said, when the install stops before anything moved.
  bool CheckAndBackUp(std::vector<Step>* steps) {
    const std::vector<std::string>& names = release_.names;
    // 1. Check every name. A kill leaves the old release whole, bak/ maybe
    //    without stale entries; the next run installs from the staging files.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Places places(folder_, names[i]);
      if (platform::GetPathKind(places.staging) == platform::PathKind::kMissing) continue;
      if (!Check(names[i], places, &(*steps)[i])) return false;
    }
    // 2. Every old copy gets its name in bak/, then bak/ is flushed. A kill
    //    leaves the old release whole and some of its copies with a second
    //    name in bak/; without a journal the next run finds them stale and
    //    makes them again, with one it keeps them (its own backups).
    bool madeBackups = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((*steps)[i] != Step::kReplace || HasBackup(names[i])) continue;
      if (!BackUp(names[i])) return false;
      madeBackups = true;
    }
    if (madeBackups && !platform::FlushFolder(backupFolder_)) {
      log_.Say(messages::kBackupFailed, kBackupFolder, Obstacle());
      return false;
    }
    return true;
  }

  // Step 3, unless the journal this run follows lists every backup already.
  bool JournalOnce(std::size_t listed) {
    // 3. The journal: version, files, this install's backups (its
    //    temporary, flushed, renamed, the folder flushed). A kill before its
    //    rename is step 2's; after, the next run rolls forward.
    if (!journalled_ || release_.backups.size() != listed) {
      if (!WriteJournal()) {
        log_.Say(messages::kFolderNotWritable);
        return false;
      }
      journalled_ = true;
    }
    return true;
  }

  // Step 4; false, with *end, when a name could not be taken.
  bool RenameAll(const std::vector<Step>& steps, InstallEnd* end) {
    const std::vector<std::string>& names = release_.names;
    // 4. Each staged file takes its name in one rename; an old copy in use
    //    is moved aside first (TakeName). A kill leaves every name a file,
    //    new or old, but for one between its move aside and its rename:
    //    missing, its old copy at NAME.old-<n> and in bak/. The next run
    //    finishes the renames without the network (a missing name takes its
    //    staged file), or rolls them back if one fails for good.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (steps[i] != Step::kNew && steps[i] != Step::kReplace) continue;
      const Places places(folder_, names[i]);
      platform::FileError why = platform::FileError::kNone;
      if (TakeName(places.staging, places.target, &why)) continue;
      log_.Say(messages::kInstallFailedBecause, names[i].c_str(), Obstacle(why));
      // Held by another program: it may let go by the next run.
      if (why == platform::FileError::kInUse) {
        log_.Say(messages::kInstallUnfinished);
        *end = InstallEnd::kUnfinished;
      } else {
        *end = Stop();
      }
      return false;
    }
    return true;
  }

  // Steps 5 to 8: the new release is in place.
  InstallEnd Complete(const std::vector<Step>& steps) {
    const std::vector<std::string>& names = release_.names;
    // 5. The folder is flushed: the new names reach the disk before the
    //    version and the journal's removal. A kill (or a power cut) before
    //    it may undo renames; the journal brings the next run to redo them.
    if (!platform::FlushFolder(folder_)) {
      log_.Say(messages::kInstallUnfinished);
      return InstallEnd::kUnfinished;
    }
    log_.Line("installed: " + std::to_string(names.size()) + " file(s)");
    // 6. The version. A kill leaves the whole new release, its version
    //    written or not; the next run writes it (again) from the journal.
    if (release_.hasVersion) {
      if (platform::WriteIniValue(kIniSection, kIniKey, release_.version,
                                  platform::JoinPath(folder_, kIniFile)))
        log_.Line("version written: " + release_.version);
      else
        log_.Say(messages::kVersionNotRecorded);
    }
    // 7. The records go, and the staging files of names that had the bytes
    //    already. A kill leaves some; the next run's roll forward removes them.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string staging = StagingPathIn(folder_, names[i]);
      if (steps[i] == Step::kSame) platform::DeleteFile(staging);
      DiscardResumeRecord(staging);
    }
    // 8. The journal goes, the folder is flushed. A kill before the flush
    //    may bring the journal back after a power cut; the next run then
    //    finds every file installed and only writes the version again.
    platform::DeleteFile(journal_);
    platform::FlushFolder(folder_);
    return InstallEnd::kInstalled;
  }

  // Every name already replaced gets its old copy back from bak/ and its new
  // file goes back to the staging name; the old release keeps its version.
  InstallEnd Back() {
    log_.Line("rolling back");
    // 1. The journal says so first: a kill from here on makes the next run
    //    go on rolling back. If it cannot be written, it still says install
    //    and the next run rolls forward instead: each state this leaves is
    //    one a roll forward finishes too.
    release_.rollingBack = true;
    WriteJournal();
    // 2. The names, last first. A kill leaves every name a file, old or
    //    new (the new file of a restored name at its staging name as well);
    //    the next run goes on from there, skipping what is done.
    for (std::size_t i = release_.names.size(); i-- > 0;) {
      if (!Restore(release_.names[i])) {
        log_.Say(messages::kRollBackUnfinished);
        return InstallEnd::kUnfinished;
      }
    }
    // 3. bak/ and the folder are flushed: the old names reach the disk
    //    before the journal may go. A kill before: the next run restores
    //    whatever a power cut undid.
    if ((platform::GetPathKind(backupFolder_) == platform::PathKind::kFolder &&
         !platform::FlushFolder(backupFolder_)) ||
        !platform::FlushFolder(folder_)) {
      log_.Say(messages::kRollBackUnfinished);
      return InstallEnd::kUnfinished;
    }
    // 4. The journal goes, the folder is flushed. A kill before the flush
    //    may bring the journal back; the next run's roll back finds nothing
    //    left to do. The staging files keep their records: the next run
    //    fetches nothing again.
    platform::DeleteFile(journal_);
    platform::FlushFolder(folder_);
    log_.Say(messages::kOldReleaseRestored);
    return InstallEnd::kRolledBack;
  }

 private:
  // Whether bak/NAME is this install's backup of the name's old copy.
  bool Listed(const std::string& name, const Places& places, bool staged) const {
    if (release_.backupsKnown)
      return std::find(release_.backups.begin(), release_.backups.end(), name) !=
             release_.backups.end();
    // An older updater's journal lists none: it made each right before the
    // name's rename.
    return !staged && platform::GetPathKind(places.backup) == platform::PathKind::kFile;
  }

  bool HasBackup(const std::string& name) const {
    const Places places(folder_, name);
    return Listed(name, places, true) &&
           platform::GetPathKind(places.backup) == platform::PathKind::kFile;
  }

  // What the name needs, into *step; false, said, when something in the way
  // cannot be cleared. A stale file or link at bak/NAME goes.
  bool Check(const std::string& name, const Places& places, Step* step) {
    switch (platform::GetPathKind(places.target)) {
      case platform::PathKind::kMissing:
        *step = Step::kNew;
        break;
      case platform::PathKind::kFile:
        *step = SameBytes(places.target, places.staging) ? Step::kSame : Step::kReplace;
        break;
      case platform::PathKind::kLink:
        log_.Say(messages::kLinkRefused, places.target.c_str());
        return false;
      case platform::PathKind::kFolder:
        log_.Say(messages::kInstallFailedBecause, name.c_str(), messages::kObstacleFolder);
        return false;
      default:
        log_.Say(messages::kInstallFailedBecause, name.c_str(), messages::kObstacleNotFile);
        return false;
    }
    if (*step == Step::kSame) return true;
    // bak must be a folder of its own: a link there could make us delete or
    // overwrite somebody else's file.
    const platform::PathKind backupFolder = platform::GetPathKind(backupFolder_);
    if (*step == Step::kReplace) {
      if (backupFolder == platform::PathKind::kMissing && !platform::CreateDirectory(backupFolder_)) {
        log_.Say(messages::kFolderNotWritable);
        return false;
      }
      if (backupFolder != platform::PathKind::kMissing &&
          backupFolder != platform::PathKind::kFolder) {
        log_.Say(messages::kBackupNotFolder, name.c_str());
        return false;
      }
    } else if (backupFolder != platform::PathKind::kFolder) {
      return true;
    }
    switch (platform::GetPathKind(places.backup)) {
      case platform::PathKind::kMissing:
        return true;
      case platform::PathKind::kFile:
        if (Listed(name, places, true)) return true;
        // The backup of an earlier update: not part of the release this one replaces.
        if (platform::DeleteFile(places.backup)) return true;
        break;
      case platform::PathKind::kLink:
        if (platform::DeleteFile(places.backup)) return true;  // the link goes, not its target
        break;
      case platform::PathKind::kFolder:
        log_.Say(messages::kBackupFailed, places.shownBackup.c_str(), messages::kObstacleFolder);
        return false;
      default:
        log_.Say(messages::kBackupFailed, places.shownBackup.c_str(), messages::kObstacleNotFile);
        return false;
    }
    log_.Say(messages::kBackupFailed, places.shownBackup.c_str(), Obstacle());
    return false;
  }

  // The old copy gets its name in bak/ while keeping its own: a hard link,
  // or where the file system has none, a flushed copy.
  bool BackUp(const std::string& name) {
    const Places places(folder_, name);
    if (!platform::LinkFile(places.target, places.backup) &&
        !platform::CopyWholeFile(places.target, places.backup)) {
      log_.Say(messages::kBackupFailed, places.shownBackup.c_str(), Obstacle());
      return false;
    }
    if (!Listed(name, places, true)) release_.backups.push_back(name);
    // A replaced program keeps its execute bits.
    const platform::FileHandle staged = platform::OpenExistingFile(places.staging);
    platform::CopyPermissions(places.target, staged);
    platform::CloseFile(staged);
    return true;
  }

  // One name back to the old release; false, said, when it cannot be.
  bool Restore(const std::string& name) {
    const Places places(folder_, name);
    const bool staged = platform::GetPathKind(places.staging) != platform::PathKind::kMissing;
    const bool backedUp = Listed(name, places, staged);
    const bool backupThere = platform::GetPathKind(places.backup) == platform::PathKind::kFile;
    const bool targetThere = platform::GetPathKind(places.target) == platform::PathKind::kFile;
    if (!staged) {
      if (!targetThere) return true;  // nothing of ours at the name
      if (!backedUp) {
        // A name the release added: its file goes back to the staging name.
        if (platform::RenameNoReplace(places.target, places.staging)) return true;
        return Failed(name);
      }
      if (!backupThere) {
        // The only copy left is the new one: it stays.
        log_.Say(messages::kRestoreFailed, name.c_str(), messages::kObstacleMissing);
        return true;
      }
      // The new file keeps a name before the old copy comes back: a second
      // link, a copy, or (neither possible) the staging name itself for the
      // moment until the rename below.
      if (!platform::LinkFile(places.target, places.staging) &&
          !platform::CopyWholeFile(places.target, places.staging) &&
          !platform::RenameNoReplace(places.target, places.staging))
        return Failed(name);
    } else if (!backedUp || !backupThere ||
               (targetThere && SameBytes(places.target, places.backup))) {
      return true;  // the name was never replaced
    }
    platform::FileError why = platform::FileError::kNone;
    return TakeName(places.backup, places.target, &why) || Failed(name, why);
  }

  bool Failed(const std::string& name, platform::FileError why = platform::LastFileError()) {
    log_.Say(messages::kRestoreFailed, name.c_str(), Obstacle(why));
    return false;
  }

  // The file at from takes the name at to, replacing what stands there. A
  // copy there that is in use is moved aside and from takes the name at
  // once; one that cannot be moved either is tried again for kInUseWaitMs.
  // The caller keeps the copy at to under another name already (bak/NAME,
  // or the staging name in a roll back). False, with *why, when it fails.
  bool TakeName(const std::string& from, const std::string& to, platform::FileError* why) {
    for (std::uint32_t waited = 0;; waited += kInUsePauseMs) {
      if (platform::RenameReplace(from, to)) return true;
      *why = platform::LastFileError();
      if (*why != platform::FileError::kInUse) return false;
      if (platform::GetPathKind(to) != platform::PathKind::kMissing && MoveAside(to, why)) {
        if (platform::RenameNoReplace(from, to)) return true;
        *why = platform::LastFileError();  // from itself is held: the name waits for it
      }
      if (*why != platform::FileError::kInUse || waited >= kInUseWaitMs) return false;
      platform::SleepMs(kInUsePauseMs);
    }
  }

  // Renames the copy in use at path to the first free NAME.old-<n> after
  // deleting the leftovers there that are free. An earlier one still in use
  // keeps its place and this copy stays (at most one leftover a name):
  // false with kInUse, as for a copy that cannot be renamed at all.
  bool MoveAside(const std::string& path, platform::FileError* why) {
    for (int n = 1; n <= kAsideNames; ++n) {
      const std::string aside = path + kAsideSuffix + std::to_string(n);
      const platform::PathKind kind = platform::GetPathKind(aside);
      if (kind == platform::PathKind::kFile && !platform::DeleteFile(aside)) {
        *why = platform::FileError::kInUse;
        return false;
      }
      // Deleted, it may keep its name until its last user lets go.
      if (kind != platform::PathKind::kMissing &&
          platform::GetPathKind(aside) != platform::PathKind::kMissing)
        continue;
      if (!platform::RenameNoReplace(path, aside)) {
        *why = platform::LastFileError();
        return false;
      }
      log_.Line("in use, moved aside: " + LastName(path) + " -> " + LastName(aside));
      return true;
    }
    *why = platform::FileError::kInUse;
    return false;
  }

  bool WriteJournal() { return platform::WriteWholeFile(journal_, JournalText(release_)); }

  // Something in the way: before the journal nothing moved and nothing
  // needs undoing; after it, the install rolls back.
  InstallEnd Stop() {
    if (journalled_) return Back();
    log_.Say(messages::kOldReleaseKept);
    return InstallEnd::kRefused;
  }

  const std::string folder_;
  const std::string backupFolder_;
  const std::string journal_;
  Release release_;
  bool journalled_;
  RunLog& log_;
};

}  // namespace

std::string StagingPathIn(const std::string& folder, const std::string& name) {
  return platform::JoinPath(folder, name) + kStagingSuffix;
}

std::string JournalText(const Release& release) {
  std::string text = std::string(kJournalHeader) + "\n";
  if (release.hasVersion) text += kVersionKey + release.version + "\n";
  for (const std::string& name : release.names) text += kFileKey + name + "\n";
  for (const std::string& name : release.backups) text += kBackupKey + name + "\n";
  text += std::string(kPhaseKey) + (release.rollingBack ? kPhaseRollBack : kPhaseInstall) + "\n";
  return text;
}

bool ParseJournal(const std::string& text, Release* release) {
  *release = Release();
  release->backupsKnown = false;  // until the phase line (an older updater wrote none)
  const auto startsWith = [](const std::string& line, const char* key, std::size_t size) {
    return line.compare(0, size - 1, key) == 0;
  };
  std::size_t start = 0;
  bool header = false;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;  // every line ends
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (release->backupsKnown) return false;  // the phase is the last line
    if (!header) {
      if (line != kJournalHeader) return false;
      header = true;
    } else if (startsWith(line, kVersionKey, sizeof kVersionKey) && !release->hasVersion &&
               release->names.empty()) {
      release->hasVersion = true;
      release->version = line.substr(sizeof kVersionKey - 1);
    } else if (startsWith(line, kFileKey, sizeof kFileKey) && release->backups.empty()) {
      // Checked again as a download's name is: it must stay in the folder.
      const std::string name = line.substr(sizeof kFileKey - 1);
      if (!ParsedUrl::IsSafeFileName(name)) return false;
      release->names.push_back(name);
    } else if (startsWith(line, kBackupKey, sizeof kBackupKey)) {
      // Only a file of the release, once.
      const std::string name = line.substr(sizeof kBackupKey - 1);
      const auto& names = release->names;
      const auto& backups = release->backups;
      if (std::find(names.begin(), names.end(), name) == names.end() ||
          std::find(backups.begin(), backups.end(), name) != backups.end())
        return false;
      release->backups.push_back(name);
    } else if (startsWith(line, kPhaseKey, sizeof kPhaseKey)) {
      const std::string phase = line.substr(sizeof kPhaseKey - 1);
      if (phase != kPhaseInstall && phase != kPhaseRollBack) return false;
      release->rollingBack = phase == kPhaseRollBack;
      release->backupsKnown = true;
    } else {
      return false;
    }
  }
  // An older updater's journal lists no backups, so it never names one.
  return !release->names.empty() && (release->backupsKnown || release->backups.empty());
}

InstallEnd InstallRelease(const std::string& folder, const Release& release, RunLog& log) {
  return Install(folder, release, false, log).Forward();
}

namespace {

InstallEnd FinishJournal(const std::string& folder, RunLog& log) {
  const std::string path = platform::JoinPath(folder, kJournalFile);
  if (platform::GetPathKind(path) == platform::PathKind::kMissing) return InstallEnd::kNone;
  std::string text;
  Release release;
  if (!platform::ReadSmallFile(path, kJournalLimit, &text) || !ParseJournal(text, &release)) {
    // Followed, a damaged journal could move files it never staged.
    log.Say(messages::kJournalDamaged, path.c_str());
    platform::DeleteFile(path);
    return InstallEnd::kNone;
  }
  Install install(folder, release, true, log);
  if (release.rollingBack) return install.Back();
  const InstallEnd end = install.Forward();
  if (end == InstallEnd::kInstalled)
    log.Say(messages::kEarlierInstallFinished, release.version.c_str());
  return end;
}

}  // namespace

InstallEnd FinishEarlierInstall(const std::string& folder, RunLog& log) {
  const InstallEnd end = FinishJournal(folder, log);
  if (end != InstallEnd::kUnfinished) RemoveMovedAside(folder, log);
  return end;
}

}  // namespace update
