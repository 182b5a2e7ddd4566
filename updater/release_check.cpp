/*
 * Guards a run with the release key found in the folder: ReleaseKey::Load reads it once,
 * AcceptsVersion then refuses a version below the one quovel.ini records, and CheckList hands the
 * address list, the key or nullptr, and the installed version to release::CheckList. Each refusal
 * is said on the console in words chosen by its code, and logged with that code and its
 * description. Without a key file, the version check passes and CheckList still runs, only without
 * a key.
 */
#include "updater/release_check.h"

#include <initializer_list>

#include "net/url.h"
#include "platform/platform.h"
#include "release/release.h"
#include "release/version.h"
#include "updater/install.h"
#include "updater/messages.h"
#include "updater/run_log.h"

namespace update {
namespace {

// The version quovel.ini records, "" when there is none.
std::string InstalledVersion(const std::string& folder) {
  std::string version;
  // A failed read leaves "", which AcceptsVersion takes as no version installed yet.
  if (!platform::ReadIniValue(kIniSection, kIniKey, platform::JoinPath(folder, kIniFile), &version))
    version.clear();
  return version;
}

// The console's words for a refused list, by code; %s names the address at
// fault where the words name one.
struct RefusalWords {
  std::int32_t code;
  const char* format;
};
constexpr RefusalWords kRefusalWords[] = {
    {release_error::kUnsigned, messages::kUnsigned},
    {release_error::kSignatureMalformed, messages::kSignatureMalformed},
    {release_error::kSignaturesDiffer, messages::kSignaturesDiffer},
    {release_error::kRetiredForm, messages::kRetiredForm},
    {release_error::kLineMalformed, messages::kLineMalformed},
    {release_error::kSignedForOtherVersion, messages::kSignedForOtherVersion},
    {release_error::kSignatureWrong, messages::kSignatureWrong},
};

}  // namespace

bool ReleaseKey::Load(const std::string& folder, RunLog& log) {
  const std::string path = platform::JoinPath(folder, kReleaseKeyFile);
  // A missing key file is no error: key_ stays null, present() is false, and CheckList later runs
  // without a key.
  if (platform::GetPathKind(path) == platform::PathKind::kMissing) return true;
  switch (release::ReadKeyFile(path, &key_)) {
    case release::KeyFile::kUnreadable:
      log.Say(messages::kReleaseKeyUnreadable, path.c_str());
      return false;
    case release::KeyFile::kNotAKey:
      log.Say(messages::kReleaseKeyInvalid, path.c_str());
      return false;
    case release::KeyFile::kRead:
      break;
  }
  log.Line("release key: " + path + " (every file must be signed for this version)");
  return true;
}

bool AcceptsVersion(const ReleaseKey& key, const std::string& folder, const std::string& version,
                    RunLog& log) {
  if (!key.present()) return true;
  const std::string installed = InstalledVersion(folder);
  if (installed.empty()) {
    log.Line("version check: no version installed yet");
    return true;
  }
  // The requested version is checked before the installed one, so when neither can be ordered only
  // the requested one is named.
  for (const std::string& text : {version, installed}) {
    if (release::IsOrderableVersion(text)) continue;
    log.Say(messages::kVersionUnorderable, text.c_str());
    log.Line("refused, code " + std::to_string(release_error::kVersionUnorderable) + " (" +
             release::DescribeReleaseError(release_error::kVersionUnorderable) + ")");
    return false;
  }
  // Only a strictly lower version is refused: "2.0" over an installed "2.0" compares equal and
  // goes on.
  if (release::CompareVersions(version, installed) < 0) {
    log.Say(messages::kVersionRollback, version.c_str(), installed.c_str());
    return false;
  }
  log.Line("version check: " + version + " is not below the installed " + installed);
  return true;
}

std::optional<release::CheckedRelease> CheckList(const ReleaseKey& key, const std::string& folder,
                                                 const std::string& version,
                                                 const std::vector<ParsedUrl>& addresses,
                                                 RunLog& log) {
  // The installed version goes in with or without a key; nullptr stands for having no key.
  const release::ListCheck check = release::CheckList(
      addresses, version, key.present() ? &key.key() : nullptr, InstalledVersion(folder));
  if (check.code == 0) {
    if (key.present()) log.Line("release signature holds for version " + version);
    return check.release;
  }
  // Without the fragment: the signature's text says nothing to a reader.
  const std::string address = check.address < addresses.size()
                                  ? addresses[check.address].GetUrlWithoutLogin()
                                  : "the list";
  // A code with no row in kRefusalWords keeps these words.
  const char* format = messages::kSignatureWrong;
  for (const RefusalWords& row : kRefusalWords)
    if (row.code == check.code) format = row.format;
  log.Say(format, address.c_str());
  log.Line(address + ": refused, code " + std::to_string(check.code) + " (" +
           release::DescribeReleaseError(check.code) + ")");
  // The console hears the specific refusal, then this general one; the log also keeps the numeric
  // code.
  log.Say(messages::kReleaseNotSigned);
  return std::nullopt;
}

}  // namespace update
