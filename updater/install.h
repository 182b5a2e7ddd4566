// The install of a release as one unit, in dpkg's order. Every file of the
// release waits complete and flushed in its staging file (NAME.bak). First
// every name is checked and every old copy gets a second name in bak/ (a
// hard link, or a flushed copy where the file system has none), and bak/ is
// flushed: a full disk, a missing permission or a folder in the way stops
// the install there, with nothing moved. Then a journal in the folder names
// the version, the files and the backups this install made; each staged
// file takes its name in one rename, so that no file of the release is ever
// missing; the folder is flushed, the version written, and the journal goes.
//
// A run that finds a journal finishes that install before anything else,
// with no network needed. An install that cannot finish (a rename that
// fails for good, now or at that later run) rolls back: every name already
// replaced gets its old copy back from bak/ and its new file goes back to
// the staging name, so that nothing is fetched again.
//
// A name whose old copy is in use (Windows: a running program, the updater
// itself among them, or a file another program holds) has that copy moved
// aside in the folder, to NAME.old-<n>, and the new file takes the name at
// once: the install completes in the same run. The copy's backup in bak/ is
// made before, so nothing is lost if the run ends between the two renames.
// A later run deletes what was moved aside once it is free; there is at
// most one such leftover a name. Only a copy that cannot be renamed either
// is tried again for kInUseWaitMs, and then leaves the install to the next
// run.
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
// A name in use that cannot be moved aside is tried this long, at this pace.
constexpr std::uint32_t kInUseWaitMs = 30000;
constexpr std::uint32_t kInUsePauseMs = 500;

// The files of a release and the version a finished install records (none
// for an install of single files); in a journal also which old copies this
// install put into bak/, and whether it is being rolled back.
struct Release {
  std::vector<std::string> names;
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
  kUnfinished,  // stopped midway (a file in use, a failing disk): the journal keeps it for the next run
};

// folder + separator + name + ".bak": where a file of the release waits.
std::string StagingPathIn(const std::string& folder, const std::string& name);

// Installs the release whose staging files in folder are complete; each
// outcome but success is said on the console and in the log.
InstallEnd InstallRelease(const std::string& folder, const Release& release, RunLog& log);

// Finishes (or goes on rolling back) the install an earlier run left in
// folder, if any; then, unless that stays unfinished, deletes the old copies
// earlier installs moved aside that are free now. kUnfinished: the run then
// installs nothing else.
InstallEnd FinishEarlierInstall(const std::string& folder, RunLog& log);

// The journal's text and its reading; false for a damaged one.
std::string JournalText(const Release& release);
bool ParseJournal(const std::string& text, Release* release);

}  // namespace update
