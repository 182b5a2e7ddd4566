#include "updater/install.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "net/fetch.h"
#include "net/url.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "updater/install_way.h"
#include "updater/messages.h"
#include "updater/run_log.h"

namespace update {
namespace {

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

// The size and SHA-256 of the file at path; size -1 when it cannot be read.
NewBytes BytesOfFile(const std::string& path) {
  NewBytes bytes;
  const platform::FileHandle file = platform::OpenExistingForRead(path);
  const std::int64_t size = platform::FileSize(file);
  if (size >= 0) bytes.sha256 = DigestOfFile(file, size);
  platform::CloseFile(file);
  if (!bytes.sha256.empty()) bytes.size = size;
  return bytes;
}

// Whether the file at path holds the bytes: the size first, which spares
// reading a file of another length.
bool Holds(const std::string& path, const NewBytes& bytes) {
  const platform::FileHandle file = platform::OpenExistingForRead(path);
  const std::int64_t size = platform::FileSize(file);
  const bool same = size == bytes.size && DigestOfFile(file, size) == bytes.sha256;
  platform::CloseFile(file);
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

// The copies the updater moved aside, as their record lists them: one name
// of the folder a line. A line that names no file of the folder is left
// out, so that a damaged record cannot delete anything elsewhere.
std::vector<std::string> ReadAsideRecord(const std::string& folder) {
  std::string text;
  std::vector<std::string> names;
  if (!platform::ReadSmallFile(platform::JoinPath(folder, kAsideRecord), kJournalLimit, &text))
    return names;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line cut short was never written whole
    const std::string name = text.substr(start, end - start);
    if (ParsedUrl::IsSafeFileName(name)) names.push_back(name);
  }
  return names;
}

// The record made whole with names, or removed when none is left.
bool WriteAsideRecord(const std::string& folder, const std::vector<std::string>& names) {
  const std::string path = platform::JoinPath(folder, kAsideRecord);
  if (names.empty()) return platform::DeleteFile(path);
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return platform::WriteWholeFile(path, text);
}

// Deletes the old copies earlier installs moved aside (their record says
// which) that are free now; one still in use stays for a later run. Nothing
// else of the folder is ours to delete, whatever its name.
void RemoveMovedAside(const std::string& folder, RunLog& log) {
  const std::vector<std::string> recorded = ReadAsideRecord(folder);
  std::vector<std::string> kept;
  for (const std::string& entry : recorded) {
    const std::string path = platform::JoinPath(folder, entry);
    if (platform::GetPathKind(path) != platform::PathKind::kFile) continue;
    if (platform::DeleteFile(path)) {
      log.Line("moved-aside copy deleted: " + entry);
    } else {
      log.Line("moved-aside copy still in use, kept: " + entry);
      kept.push_back(entry);
    }
  }
  if (kept != recorded) WriteAsideRecord(folder, kept);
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
  kDone,     // the name holds the new bytes, no staging file: nothing moves
  kNew,      // nothing at the name: the new file takes it
  kSame,     // the name holds the new bytes, and so does the staging file: it goes at step 7
  kReplace,  // an old copy: it gets its name in bak/, the new file takes its own
};

// The names of the release as the disk shows them, and what that allows
// (install_way.h).
struct Survey {
  std::vector<NameFacts> facts;
  bool allCanNew = true;
  bool allCanOld = true;
  bool whole = false;  // every name new, or every name old
  // The first name that keeps each way from finishing, or names.size().
  std::size_t blocksNew = 0;
  std::size_t blocksOld = 0;
};

class Install {
 public:
  // journal: the journal's text as it stands on the disk ("" before there is one).
  Install(const std::string& folder, const Release& release, const std::string& journal,
          RunLog& log)
      : folder_(folder),
        backupFolder_(platform::JoinPath(folder, kBackupFolder)),
        journal_(platform::JoinPath(folder, kJournalFile)),
        release_(release),
        written_(journal),
        log_(log) {
    release_.newBytes.resize(release_.names.size());
  }

  // A new install: each staged file's bytes are what the journal will
  // record, then the steps forward; one that fails after the journal is
  // finished as the disk allows.
  InstallEnd Fresh() {
    measured_.assign(release_.names.size(), false);
    for (std::size_t i = 0; i < release_.names.size(); ++i) {
      if (release_.newBytes[i].size >= 0) continue;
      release_.newBytes[i] = BytesOfFile(StagingPathIn(folder_, release_.names[i]));
      measured_[i] = release_.newBytes[i].size >= 0;
    }
    InstallEnd end = InstallEnd::kNone;
    if (Forward(&end)) return end;
    forwardFailed_ = true;
    return Settle();
  }

  // The way the disk allows (install_way.h), again after a way that failed
  // at a file operation, until one finishes or none can.
  InstallEnd Settle() {
    for (;;) {
      const Survey survey = SurveyNames();
      InstallEnd end = InstallEnd::kNone;
      switch (ChooseWay(release_.rollingBack, survey.allCanNew && !forwardFailed_,
                        survey.allCanOld && !backFailed_)) {
        case Way::kForward:
          if (Forward(&end)) return end;
          forwardFailed_ = true;
          break;
        case Way::kBack:
          if (Back(survey, &end)) return end;
          backFailed_ = true;
          break;
        case Way::kWait:
          return Wait(survey);
      }
    }
  }

 private:
  // Each step says what a kill inside it leaves on the disk and what the
  // next run does with that. False when a step after the journal fails:
  // the caller then finishes the way the disk allows.
  bool Forward(InstallEnd* end) {
    std::vector<Step> steps(release_.names.size(), Step::kDone);
    if (!CheckAndBackUp(&steps) || !Journal(false)) {
      if (!written_.empty()) return false;
      // Before the journal nothing moved and nothing needs undoing.
      log_.Say(messages::kOldReleaseKept);
      *end = InstallEnd::kRefused;
      return true;
    }
    if (!RenameAll(steps)) return false;
    *end = Complete(steps);
    return true;
  }

  // Steps 1 and 2; false, said, when the install stops before anything moved.
  bool CheckAndBackUp(std::vector<Step>* steps) {
    const std::vector<std::string>& names = release_.names;
    // 1. Check every name. A kill leaves the old release whole, bak/ maybe
    //    without stale entries; the next run installs from the staging files.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Places places(folder_, names[i]);
      const NameFacts facts = FactsOf(i);
      const bool staged = platform::GetPathKind(places.staging) != platform::PathKind::kMissing;
      if (facts.atName == AtName::kNew) {
        (*steps)[i] = staged ? Step::kSame : Step::kDone;
      } else if (!facts.stagedNew) {
        log_.Say(messages::kInstallFailedBecause, names[i].c_str(), WhyNotNew(facts));
        return false;
      } else if (!Check(names[i], places, &(*steps)[i])) {
        return false;
      }
    }
    // 2. Every old copy gets its name in bak/, the staged file its mode,
    //    flushed, then bak/ is flushed. A kill leaves the old release whole
    //    and some of its copies with a second name in bak/; without a
    //    journal the next run finds them stale and makes them again, with
    //    one it keeps them (its own backups).
    bool madeBackups = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((*steps)[i] != Step::kReplace) continue;
      const bool kept = HasBackup(names[i]);
      if ((!kept && !BackUp(names[i])) || !TakeMode(names[i])) return false;
      madeBackups |= !kept;
    }
    if (madeBackups && !platform::FlushFolder(backupFolder_)) {
      log_.Say(messages::kBackupFailed, kBackupFolder, Obstacle());
      return false;
    }
    return true;
  }

  // Step 3, and the phase a roll back writes first: the journal says the
  // way taken and every backup made before anything moves. Unless it says
  // that already; false, said, when it cannot be written.
  bool Journal(bool rollingBack) {
    // 3. The journal: version, files with their bytes, this install's
    //    backups (its temporary, flushed, renamed, the folder flushed). A
    //    kill before its rename is step 2's; after, the next run finishes
    //    the way the disk allows.
    const bool was = release_.rollingBack;
    release_.rollingBack = rollingBack;
    const std::string text = JournalText(release_);
    if (text == written_) return true;
    if (!platform::WriteWholeFile(journal_, text)) {
      release_.rollingBack = was;
      log_.Say(messages::kFolderNotWritable);
      return false;
    }
    written_ = text;
    return true;
  }

  // Step 4; false, said, when a name could not be taken: it fails for good,
  // or another program held it for all of kInUseWaitMs. Either way the
  // install goes back, the player starts on the old release, and the next
  // run tries again, rather than leave the folder mixed for as long as
  // that program runs.
  bool RenameAll(const std::vector<Step>& steps) {
    const std::vector<std::string>& names = release_.names;
    // 4. Each staged file takes its name in one rename; an old copy in use
    //    is moved aside first (TakeName). A kill leaves every name a file,
    //    new or old, but for one between its move aside and its rename:
    //    missing, its old copy at NAME.old-<n> and in bak/. The next run
    //    finishes the renames without the network (a missing name takes its
    //    staged file), or rolls them back if one fails.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (steps[i] != Step::kNew && steps[i] != Step::kReplace) continue;
      const Places places(folder_, names[i]);
      platform::FileError why = platform::FileError::kNone;
      if (TakeName(places.staging, places.target, &why)) continue;
      log_.Say(messages::kInstallFailedBecause, names[i].c_str(), Obstacle(why));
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
    if (!platform::FlushFolder(folder_)) return Wait(SurveyNames());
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
  // survey: the names as they stand, every one of which can be made old.
  // False when a step fails: the caller then finishes the way the disk allows.
  bool Back(const Survey& survey, InstallEnd* end) {
    log_.Line("rolling back");
    // 1. The journal says so before anything moves: a kill from here on
    //    makes the next run go on rolling back while it can. One that
    //    cannot say so does not start.
    if (!Journal(true)) return false;
    // 2. The names, last first. A kill leaves every name a file, old or
    //    new (the new file of a restored name at its staging name as well);
    //    the next run goes on from there, skipping what is done.
    for (std::size_t i = release_.names.size(); i-- > 0;)
      if (!Restore(release_.names[i], survey.facts[i])) return false;
    // 3. bak/ and the folder are flushed: the old names reach the disk
    //    before the journal may go. A kill before: the next run restores
    //    whatever a power cut undid.
    if ((platform::GetPathKind(backupFolder_) == platform::PathKind::kFolder &&
         !platform::FlushFolder(backupFolder_)) ||
        !platform::FlushFolder(folder_))
      return false;
    // 4. The journal goes, the folder is flushed. A kill before the flush
    //    may bring the journal back; the next run's roll back finds nothing
    //    left to do. The staging files keep their records: the next run
    //    fetches nothing again.
    platform::DeleteFile(journal_);
    platform::FlushFolder(folder_);
    log_.Say(messages::kOldReleaseRestored);
    *end = InstallEnd::kRolledBack;
    return true;
  }

  // Neither way can finish now: the names that keep each from finishing
  // are said (a way that failed at a file said its own), the journal stays
  // for the next run, and the folder as it is.
  InstallEnd Wait(const Survey& survey) {
    const std::vector<std::string>& names = release_.names;
    if (!forwardFailed_ && survey.blocksNew < names.size())
      log_.Say(messages::kInstallFailedBecause, names[survey.blocksNew].c_str(),
               WhyNotNew(survey.facts[survey.blocksNew]));
    if (!backFailed_ && survey.blocksOld < names.size())
      log_.Say(messages::kRestoreFailed, names[survey.blocksOld].c_str(),
               survey.facts[survey.blocksOld].atName == AtName::kNotFile ? messages::kObstacleNotFile
                                                                       : messages::kObstacleMissing);
    log_.Say(release_.rollingBack ? messages::kRollBackUnfinished : messages::kInstallUnfinished);
    return survey.whole ? InstallEnd::kUnfinishedWhole : InstallEnd::kUnfinished;
  }

  // The words for a name that cannot be made new: its new file is gone.
  static const char* WhyNotNew(const NameFacts& facts) {
    return facts.atName == AtName::kNotFile ? messages::kObstacleNotFile : messages::kObstacleMissing;
  }

  // The name's facts as the disk shows them. Without the new file's bytes
  // (an older updater's journal) a name without its staging file counts as
  // installed, and one with it as installed when it holds the staged bytes.
  NameFacts FactsOf(std::size_t i) const {
    const Places places(folder_, release_.names[i]);
    const NewBytes& bytes = release_.newBytes[i];
    const bool known = bytes.size >= 0;
    const bool staged = platform::GetPathKind(places.staging) == platform::PathKind::kFile;
    NameFacts facts;
    const bool measured = i < measured_.size() && measured_[i];
    facts.stagedNew = staged && (!known || measured || Holds(places.staging, bytes));
    switch (platform::GetPathKind(places.target)) {
      case platform::PathKind::kFile: {
        const bool isNew = known ? Holds(places.target, bytes)
                                 : !staged || SameBytes(places.target, places.staging);
        facts.atName = isNew ? AtName::kNew : AtName::kOther;
        break;
      }
      case platform::PathKind::kMissing:
        facts.atName = AtName::kMissing;
        break;
      default:
        facts.atName = AtName::kNotFile;
    }
    facts.listed = Listed(release_.names[i]);
    facts.backupThere = platform::GetPathKind(places.backup) == platform::PathKind::kFile;
    return facts;
  }

  Survey SurveyNames() const {
    Survey survey;
    const std::size_t count = release_.names.size();
    survey.blocksNew = survey.blocksOld = count;
    bool allNew = true;
    bool allOld = true;
    for (std::size_t i = 0; i < count; ++i) {
      survey.facts.push_back(FactsOf(i));
      const NameState state = StateOf(survey.facts.back());
      if (!state.canNew && survey.blocksNew == count) survey.blocksNew = i;
      if (!state.canOld && survey.blocksOld == count) survey.blocksOld = i;
      allNew &= state.isNew;
      allOld &= state.isOld;
    }
    survey.allCanNew = survey.blocksNew == count;
    survey.allCanOld = survey.blocksOld == count;
    survey.whole = allNew || allOld;
    return survey;
  }

  // Whether bak/NAME is this install's backup of the name's old copy.
  bool Listed(const std::string& name) const {
    return std::find(release_.backups.begin(), release_.backups.end(), name) !=
           release_.backups.end();
  }

  bool HasBackup(const std::string& name) const {
    const Places places(folder_, name);
    return Listed(name) && platform::GetPathKind(places.backup) == platform::PathKind::kFile;
  }

  // What the name needs, into *step; false, said, when something in the way
  // cannot be cleared. A stale file or link at bak/NAME goes.
  bool Check(const std::string& name, const Places& places, Step* step) {
    switch (platform::GetPathKind(places.target)) {
      case platform::PathKind::kMissing:
        *step = Step::kNew;
        break;
      case platform::PathKind::kFile:
        *step = Step::kReplace;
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
    return ClearBackupName(name, places);
  }

  // A file at bak/NAME that is not this install's backup is an earlier
  // update's, and a link there goes (not its target); false, said, when
  // it cannot.
  bool ClearBackupName(const std::string& name, const Places& places) {
    switch (platform::GetPathKind(places.backup)) {
      case platform::PathKind::kMissing:
        return true;
      case platform::PathKind::kFile:
        if (Listed(name) || platform::DeleteFile(places.backup)) return true;
        break;
      case platform::PathKind::kLink:
        if (platform::DeleteFile(places.backup)) return true;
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
    if (!Listed(name)) release_.backups.push_back(name);
    return true;
  }

  // The staged file takes the old copy's permission bits (a replaced
  // program keeps its execute bits) from bak/NAME, and is flushed with
  // them before the journal: a power cut cannot install it without them.
  // A roll forward takes them again.
  bool TakeMode(const std::string& name) {
    const Places places(folder_, name);
    const platform::FileHandle staged = platform::OpenExistingFile(places.staging);
    platform::CopyPermissions(places.backup, staged);
    const bool flushed = staged != platform::kInvalidFile && platform::FlushFile(staged);
    platform::CloseFile(staged);
    if (!flushed) log_.Say(messages::kInstallFailedBecause, name.c_str(), Obstacle());
    return flushed;
  }

  // One name back to the old release, from its facts before the roll back;
  // false, said, when it cannot be.
  bool Restore(const std::string& name, const NameFacts& facts) {
    if (StateOf(facts).isOld) return true;
    const Places places(folder_, name);
    if (!facts.listed) {
      // A name the release added: its file goes back to the staging name.
      return platform::RenameNoReplace(places.target, places.staging) || Failed(name);
    }
    // The new file keeps a name before the old copy comes back: a second
    // link, a copy, or (neither possible) the staging name itself for the
    // moment until the rename below.
    if (facts.atName == AtName::kNew && !facts.stagedNew &&
        !platform::LinkFile(places.target, places.staging) &&
        !platform::CopyWholeFile(places.target, places.staging) &&
        !platform::RenameNoReplace(places.target, places.staging))
      return Failed(name);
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

  // Renames the copy in use at path to the first free NAME.old-<n>, after
  // deleting a copy moved aside earlier there that is free; a file there
  // that the updater did not move aside is not ours and keeps its name. The
  // record lists the new name before the rename, so that a later run deletes
  // it and nothing else. An earlier copy still in use keeps its place and
  // this copy stays (at most one leftover a name): false with kInUse, as for
  // a copy that cannot be renamed at all.
  bool MoveAside(const std::string& path, platform::FileError* why) {
    std::vector<std::string> recorded = ReadAsideRecord(folder_);
    for (int n = 1; n <= kAsideNames; ++n) {
      const std::string aside = path + kAsideSuffix + std::to_string(n);
      const std::string entry = LastName(aside);
      const bool ours = std::find(recorded.begin(), recorded.end(), entry) != recorded.end();
      const platform::PathKind kind = platform::GetPathKind(aside);
      if (kind == platform::PathKind::kFile && ours && !platform::DeleteFile(aside)) {
        *why = platform::FileError::kInUse;
        return false;
      }
      // Deleted, it may keep its name until its last user lets go.
      if (kind != platform::PathKind::kMissing &&
          platform::GetPathKind(aside) != platform::PathKind::kMissing)
        continue;
      if (!ours) recorded.push_back(entry);
      if ((!ours && !WriteAsideRecord(folder_, recorded)) || !platform::RenameNoReplace(path, aside)) {
        *why = platform::LastFileError();
        return false;
      }
      log_.Line("in use, moved aside: " + LastName(path) + " -> " + entry);
      return true;
    }
    *why = platform::FileError::kInUse;
    return false;
  }

  const std::string folder_;
  const std::string backupFolder_;
  const std::string journal_;
  Release release_;
  std::string written_;  // the journal's text on the disk, "" while there is none
  // The staging files whose bytes this run measured: not read again (a
  // release can be large).
  std::vector<bool> measured_;
  RunLog& log_;
  // The ways that failed at a file operation in this run: not tried again
  // until the next run.
  bool forwardFailed_ = false;
  bool backFailed_ = false;
};

// An older updater's journal lists no backups: it made each right before
// the name's rename, so a name whose staging file is gone while bak/NAME
// is there was replaced.
void ListOlderBackups(const std::string& folder, Release* release) {
  if (release->backupsKnown) return;
  for (const std::string& name : release->names) {
    const Places places(folder, name);
    if (platform::GetPathKind(places.staging) == platform::PathKind::kMissing &&
        platform::GetPathKind(places.backup) == platform::PathKind::kFile)
      release->backups.push_back(name);
  }
  release->backupsKnown = true;
}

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
  ListOlderBackups(folder, &release);
  const InstallEnd end = Install(folder, release, text, log).Settle();
  if (end == InstallEnd::kInstalled)
    log.Say(messages::kEarlierInstallFinished, release.version.c_str());
  return end;
}

}  // namespace

std::string StagingPathIn(const std::string& folder, const std::string& name) {
  return platform::JoinPath(folder, name) + kStagingSuffix;
}

InstallEnd InstallRelease(const std::string& folder, const Release& release, RunLog& log) {
  return Install(folder, release, std::string(), log).Fresh();
}

InstallEnd FinishEarlierInstall(const std::string& folder, RunLog& log) {
  const InstallEnd end = FinishJournal(folder, log);
  if (end != InstallEnd::kUnfinished && end != InstallEnd::kUnfinishedWhole)
    RemoveMovedAside(folder, log);
  return end;
}

}  // namespace update
