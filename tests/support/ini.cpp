/*
 * Runs each INI edit in its own fresh folder: it writes the before text with the chosen line end
 * when there is one, sets Version=2.0 in [Version] through platform::WriteIniValue, and compares
 * the result with the after text in the same line end.
 */
#include "support/ini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "platform/platform.h"
#include "support/loopback.h"

namespace testsupport {

std::vector<IniEdit> IniEditsOfEveryWriter() {
  return {
      {"missing file", nullptr, "[Version]\nVersion=2.0\n"},
      {"same key in another section and a commented key stay",
       "[Player]\nVersion=7\n[Version]\n;Version=0\n",
       "[Player]\nVersion=7\n[Version]\n;Version=0\nVersion=2.0\n"},
  };
}

void ExpectIniEdits(const std::vector<IniEdit>& edits, const std::string& lineEnd) {
  for (const IniEdit& edit : edits) {
    SCOPED_TRACE(edit.what);
    TempDir dir;
    const std::string ini = dir.File("quovel.ini");
    // A null before stands for a missing file, so nothing is written and the writer has to create
    // the file itself.
    if (edit.before) {
      ASSERT_TRUE(WriteFile(ini, NewIniText(edit.before, lineEnd)));
    }
    ASSERT_TRUE(platform::WriteIniValue("Version", "Version", "2.0", ini));
    EXPECT_EQ(ReadFile(ini), NewIniText(edit.after, lineEnd));
    // Exactly one entry must remain, the INI file itself; a temporary sibling the writer left
    // behind makes the count 2 and fails the case.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

}  // namespace testsupport
