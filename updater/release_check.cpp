#include "updater/release_check.h"

#include <algorithm>

#include "net/fetch.h"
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
  if (!platform::ReadIniValue(kIniSection, kIniKey, platform::JoinPath(folder, kIniFile), &version))
    version.clear();
  return version;
}

// The console's words for each release_error code; any other code is a
// signature that does not hold.
struct RefusalWords {
  std::int32_t code;
  const char* format;
};
constexpr RefusalWords kRefusalWords[] = {
    {release_error::kUnsigned, messages::kUnsigned},
    {release_error::kSignatureMalformed, messages::kSignatureMalformed},
    {release_error::kSignedForOtherVersion, messages::kSignedForOtherVersion},
    {release_error::kSignedForOtherFile, messages::kSignedForOtherFile},
};

std::string SayRefused(std::int32_t code, const std::string& address, RunLog& log) {
  const char* format = messages::kSignatureWrong;
  for (const RefusalWords& row : kRefusalWords)
    if (row.code == code) format = row.format;
  return log.Say(format, address.c_str());
}

// A complete file whose release check failed with code: no longer complete,
// said, and bytes that are not the signed ones deleted (nothing of them may
// stay to be resumed or installed); one without a readable signature is kept
// for a corrected list.
void Refuse(const std::string& folder, const std::string& address, std::int32_t code,
            FileOutcome* file, RunLog& log) {
  file->complete = false;
  file->code = code;
  file->words = SayRefused(code, address, log);
  log.Line(address + ": refused, code " + std::to_string(code) + " (" +
           release::DescribeReleaseError(code) + ")");
  if (code == release_error::kUnsigned || code == release_error::kSignatureMalformed) return;
  const std::string staging = StagingPathIn(folder, file->name);
  platform::DeleteFile(staging);
  DiscardResumeRecord(staging);
}

}  // namespace

bool ReleaseKey::Load(const std::string& folder, RunLog& log) {
  const std::string path = platform::JoinPath(folder, kReleaseKeyFile);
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
  if (!release::IsDottedVersion(installed) || !release::IsDottedVersion(version)) {
    log.Line("version check: " + version + " and the installed " + installed +
            " are not both dotted numbers, compared for equality only: " +
            (installed == version ? "the same" : "another version"));
    return true;
  }
  if (release::CompareDottedVersions(version, installed) < 0) {
    log.Say(messages::kVersionRollback, version.c_str(), installed.c_str());
    return false;
  }
  log.Line("version check: " + version + " is not below the installed " + installed);
  return true;
}

bool CheckSignatures(const ReleaseKey& key, const std::string& folder, const std::string& version,
                     const std::vector<ParsedUrl>& addresses, std::vector<FileOutcome>* files,
                     RunLog& log) {
  if (!key.present()) return true;
  std::vector<release::FileToCheck> toCheck(files->size());
  for (std::size_t i = 0; i < files->size(); ++i)
    toCheck[i] = {&addresses[i], (*files)[i].name, (*files)[i].size, (*files)[i].sha256,
                  (*files)[i].complete};
  const std::vector<std::int32_t> verdicts =
      release::CheckRelease(key.key(), version, InstalledVersion(folder), toCheck);
  bool allHold = true;
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (!toCheck[i].present) continue;
    // Without the fragment: the signature's text says nothing to a reader.
    const std::string& address = addresses[i].GetUrlWithoutLogin();
    if (verdicts[i] == 0) {
      log.Line(address + ": signature holds");
      continue;
    }
    allHold = false;
    Refuse(folder, address, verdicts[i], &(*files)[i], log);
  }
  if (!allHold) log.Say(messages::kReleaseNotSigned);
  return allHold;
}

}  // namespace update
