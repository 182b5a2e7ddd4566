// The INI edits that the platform tests make with their platform's writer
// (platform::WriteIniValue). Texts are given with "\n" line ends and take the
// line end of the platform's files (NewIniText), so that the edits on which
// the POSIX and the Windows writer agree are written down once.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct IniEdit {
  const char* what;
  const char* before;  // nullptr: no file
  const char* after;
};

// Edits on which every platform's writer agrees.
std::vector<IniEdit> IniEditsOfEveryWriter();

// For each edit: writes Version=2.0 into [Version] of a file that holds the
// before text (its lines ended by lineEnd), and expects the after text, the
// file replaced through a temporary sibling that does not stay behind.
void ExpectIniEdits(const std::vector<IniEdit>& edits, const std::string& lineEnd);

}  // namespace testsupport
