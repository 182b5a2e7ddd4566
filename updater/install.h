// The install of a release as one unit. Each file waits complete and
// flushed at its staging name (StagingPathIn); the install gives every file
// its name, keeps each old copy in bak/ and records the version. A run that
// stops midway (a crash, a file in use) leaves a journal, and the next run
// finishes or rolls back that install without the network.
//
// The steps, and what a kill at each of them leaves: docs/architecture.md,
// "The install, step by step", and the step comments in install.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace update {

class RunLog;

// A file of the release waits complete at its name followed by this.
constexpr char kStagingSuffix[] = ".bak";
// The folder, beside the release, that keeps a second name of each old copy.
constexpr char kBackupFolder[] = "bak";
// The player's settings, where the installed version is recorded.
constexpr char kIniFile[] = "quovel.ini";
constexpr char kIniSection[] = "Version";
constexpr char kIniKey[] = "Version";
constexpr char kJournalFile[] = "quovel-updater.journal";
// An old copy in use is moved aside to its name followed by this and a number.
constexpr char kAsideSuffix[] = ".old-";
// The updater's own list of the copies it moved aside, which later runs
// delete once they are free: one name a line.
constexpr char kAsideRecord[] = "quovel-updater.aside";
// A name in use that cannot be moved aside is tried this long, at this pace.
constexpr std::uint32_t kInUseWaitMs = 30000;
constexpr std::uint32_t kInUsePauseMs = 500;

// A new file's size and SHA-256: what makes a name "installed already".
struct NewBytes {
  std::int64_t size = -1;  // -1: not known (an older updater's journal)
  std::string sha256;
};

// The files of a release and the version a finished install records (none
// for an install of single files); in a journal also each new file's bytes,
// which old copies this install put into bak/, and whether it is being
// rolled back.
struct Release {
  std::vector<std::string> names;
  std::vector<NewBytes> newBytes;  // one a name once the install knows them; none in a journal of an older updater
  bool hasVersion = false;
  std::string version;
  std::vector<std::string> backups;  // names whose bak/NAME this install made
  bool backupsKnown = true;          // false for a journal of an older updater, which lists none
  bool rollingBack = false;
};

enum class InstallEnd {
  kNone,        // no install to finish (FinishEarlierInstall)
  kInstalled,   // every file at its name; the version written (or said it was not)
  kRefused,     // stopped before anything moved: the whole old release, the staging files stay
  kRolledBack,  // stopped and rolled back: the whole old release, the staging files stay
  kUnfinished,  // stopped midway, the folder mixed: the journal keeps it for the next run
  kUnfinishedWhole,  // the journal kept for the next run, but every name old or every name new
};

// folder + separator + name + ".bak": where a file of the release waits.
std::string StagingPathIn(const std::string& folder, const std::string& name);

// Installs the release whose staging files in folder are complete. Ends
// with every file of the release at its name (kInstalled) or with the whole
// old release (kRefused, kRolledBack), the staging files kept; kUnfinished
// leaves the journal for the next run. Each outcome but success is said on
// the console and in the log.
InstallEnd InstallRelease(const std::string& folder, const Release& release, RunLog& log);

// Finishes forward or backward, as the disk allows (install_way.h), the
// install an earlier run left in folder, if any; then, unless that stays
// unfinished, deletes the old copies earlier installs moved aside that are
// free now. kUnfinished or kUnfinishedWhole: the run then installs nothing
// else.
InstallEnd FinishEarlierInstall(const std::string& folder, RunLog& log);

// The journal's text and its reading; false for a damaged one.
std::string JournalText(const Release& release);
bool ParseJournal(const std::string& text, Release* release);

}  // namespace update
