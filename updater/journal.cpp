// The install's journal as text: written whole by install.cpp, read back as
// strictly as it is written, since a run follows it without the network.
#include <algorithm>
#include <string>

#include "net/url.h"
#include "platform/text.h"
#include "updater/install.h"

namespace update {
namespace {

constexpr char kJournalHeader[] = "quovel-updater journal";
constexpr char kVersionKey[] = "version=";
constexpr char kFileKey[] = "file=";
constexpr char kNewKey[] = "new=";  // after its file= line: "<size> <sha256>"
constexpr char kBackupKey[] = "backup=";
constexpr char kPhaseKey[] = "phase=";
constexpr char kPhaseInstall[] = "install";
constexpr char kPhaseRollBack[] = "rollback";

bool StartsWith(const std::string& line, const char* key) {
  return line.compare(0, std::char_traits<char>::length(key), key) == 0;
}

std::string After(const std::string& line, const char* key) {
  return line.substr(std::char_traits<char>::length(key));
}

// "<size> <64 lower-case hex digits>".
bool ParseNewBytes(const std::string& value, NewBytes* bytes) {
  const std::size_t space = value.find(' ');
  if (space == std::string::npos || !text::ParseLength(value.substr(0, space), &bytes->size))
    return false;
  // Written in lower case, so read only so.
  const std::string hex = value.substr(space + 1);
  return text::ParseSha256Hex(hex, &bytes->sha256) && bytes->sha256 == hex;
}

// One line after the header into *release; false when it does not belong
// there. *lastFile: the line before was a file= line without its new= yet.
bool ParseLine(const std::string& line, Release* release, bool* lastFile) {
  const bool afterFile = *lastFile;
  *lastFile = false;
  auto& names = release->names;
  auto& backups = release->backups;
  if (StartsWith(line, kVersionKey) && !release->hasVersion && names.empty()) {
    release->hasVersion = true;
    release->version = After(line, kVersionKey);
  } else if (StartsWith(line, kFileKey) && backups.empty()) {
    // Checked again as a download's name is: it must stay in the folder.
    const std::string name = After(line, kFileKey);
    if (!ParsedUrl::IsSafeFileName(name)) return false;
    names.push_back(name);
    release->newBytes.emplace_back();
    *lastFile = true;
  } else if (StartsWith(line, kNewKey) && afterFile) {
    return ParseNewBytes(After(line, kNewKey), &release->newBytes.back());
  } else if (StartsWith(line, kBackupKey)) {
    // Only a file of the release, once.
    const std::string name = After(line, kBackupKey);
    if (std::find(names.begin(), names.end(), name) == names.end() ||
        std::find(backups.begin(), backups.end(), name) != backups.end())
      return false;
    backups.push_back(name);
  } else if (StartsWith(line, kPhaseKey)) {
    const std::string phase = After(line, kPhaseKey);
    if (phase != kPhaseInstall && phase != kPhaseRollBack) return false;
    release->rollingBack = phase == kPhaseRollBack;
    release->backupsKnown = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string JournalText(const Release& release) {
  std::string text = std::string(kJournalHeader) + "\n";
  if (release.hasVersion) text += kVersionKey + release.version + "\n";
  for (std::size_t i = 0; i < release.names.size(); ++i) {
    text += kFileKey + release.names[i] + "\n";
    if (i < release.newBytes.size() && release.newBytes[i].size >= 0)
      text += kNewKey + std::to_string(release.newBytes[i].size) + " " + release.newBytes[i].sha256 +
              "\n";
  }
  for (const std::string& name : release.backups) text += kBackupKey + name + "\n";
  text += std::string(kPhaseKey) + (release.rollingBack ? kPhaseRollBack : kPhaseInstall) + "\n";
  return text;
}

bool ParseJournal(const std::string& text, Release* release) {
  *release = Release();
  release->backupsKnown = false;  // until the phase line (an older updater wrote none)
  std::size_t start = 0;
  bool header = false;
  bool lastFile = false;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;  // every line ends
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (release->backupsKnown) return false;  // the phase is the last line
    if (!header) {
      if (line != kJournalHeader) return false;
      header = true;
    } else if (!ParseLine(line, release, &lastFile)) {
      return false;
    }
  }
  // An older updater's journal lists no backups, so it never names one.
  return !release->names.empty() && (release->backupsKnown || release->backups.empty());
}

}  // namespace update
