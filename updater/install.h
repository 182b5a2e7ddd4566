// The install of a release as one unit. Every file of the release waits
// complete and flushed in its staging file (NAME.bak). A journal in the
// folder names the files and the version before the first file is touched;
// then each old copy gets a second name in bak/ (a hard link, or a flushed
// copy where the file system has none) and the staged file takes the name
// in one rename, so that no file of the release is ever missing; then the
// version is written and the journal goes. A run that finds a journal
// finishes that install before anything else, with no network needed.
#pragma once

#include <string>
#include <vector>

namespace update {

constexpr char kJournalFile[] = "quovel-updater.journal";

// The files of a release and the version a finished install records (none
// for an install of single files).
struct Release {
  std::vector<std::string> names;
  bool hasVersion = false;
  std::string version;
};

enum class InstallEnd {
  kInstalled,   // every file at its name; the version written (or said it was not)
  kRefused,     // a name cannot take its file: nothing touched, the staging files stay
  kUnfinished,  // stopped midway: the journal keeps the install for the next run
};

// Installs the release whose staging files in folder are complete; each
// outcome but success is said on the console.
InstallEnd InstallRelease(const std::string& folder, const Release& release);

// Finishes the install an earlier run left in folder, if any. False when
// one is there and still unfinished: the run then installs nothing else.
bool FinishEarlierInstall(const std::string& folder);

// The journal's text and its reading; false for a damaged one.
std::string JournalText(const Release& release);
bool ParseJournal(const std::string& text, Release* release);

}  // namespace update
