// Which way an install that a journal keeps is finished: decided from what
// the disk holds for each name of the release, the journal's phase only
// breaking a tie. Pure: install.cpp looks at the disk, this decides. The
// same table stands in docs/architecture.md, "The install, step by step".
#pragma once

namespace update {

// What stands at a name of the release.
enum class AtName {
  kNew,      // the journal's size and digest: installed already
  kOther,    // a file that is not the new one: the old bytes
  kMissing,
  kNotFile,  // a folder, a link, a device: neither way moves it
};

// One name as the disk shows it.
struct NameFacts {
  AtName atName = AtName::kMissing;
  bool stagedNew = false;    // its staging file holds the new bytes
  bool listed = false;       // the journal lists bak/NAME: the release replaces an old copy
  bool backupThere = false;  // bak/NAME is a file
};

// What a name allows, and where it stands now.
struct NameState {
  bool canNew;  // it holds the new bytes, or its staging file does
  bool canOld;  // it is not the new file, or bak/ holds its backup, or the release added it
  bool isNew;
  bool isOld;
};

constexpr NameState StateOf(const NameFacts& f) {
  const bool file = f.atName != AtName::kNotFile;
  const bool isNew = f.atName == AtName::kNew;
  // A name the release added (nothing listed) is old when it is empty, or
  // when it held the new bytes before the install (its staging file kept).
  const bool isOld = f.listed ? f.atName == AtName::kOther : file && (!isNew || f.stagedNew);
  return {isNew || (file && f.stagedNew), isOld || (file && (!f.listed || f.backupThere)), isNew,
          isOld};
}

enum class Way {
  kForward,  // every staged file takes its name, the version is written, the journal goes
  kBack,     // every replaced name takes bak/NAME, added ones go back to staging, the journal goes
  kWait,     // the journal stays, the folder as it is; the next run decides again
};

// The whole decision. "Every name can" counts a way that failed at a file
// operation earlier in this run as one that cannot: the run does not go
// round in circles, and the next run tries both again.
struct WayRow {
  bool rollingBack;  // the journal's phase
  bool allCanNew;
  bool allCanOld;
  Way way;
};
constexpr WayRow kWays[] = {
    {false, true, true, Way::kForward},
    {false, true, false, Way::kForward},
    {false, false, true, Way::kBack},
    {false, false, false, Way::kWait},
    // A release a roll back refused is not installed while the old one can come back.
    {true, true, true, Way::kBack},
    {true, false, true, Way::kBack},
    {true, true, false, Way::kForward},
    {true, false, false, Way::kWait},
};

constexpr Way ChooseWay(bool rollingBack, bool allCanNew, bool allCanOld) {
  for (const WayRow& row : kWays)
    if (row.rollingBack == rollingBack && row.allCanNew == allCanNew && row.allCanOld == allCanOld)
      return row.way;
  return Way::kWait;
}

}  // namespace update
