#include "updater/release_check.h"

#include <algorithm>

#include "net/error_text.h"
#include "net/fetch.h"
#include "net/release.h"
#include "net/url.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "updater/messages.h"
#include "updater/run_log.h"

namespace update {
namespace {

// A key file is a few hundred bytes; anything far larger is no key of ours.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// The version quovel.ini records, "" when there is none.
std::string InstalledVersion(const std::string& folder) {
  std::string version;
  if (!platform::ReadIniValue(kIniSection, kIniKey, platform::JoinPath(folder, kIniFile), &version))
    version.clear();
  return version;
}

// The parts of a dotted version without their leading zeros.
std::vector<std::string> DottedParts(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    std::string part = text.substr(start, dot - start);
    part.erase(0, std::min(part.find_first_not_of('0'), part.size()));
    parts.push_back(part);
    if (dot == text.size()) break;
    start = dot + 1;
  }
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // 2.0 is 2
  return parts;
}

// The console's words for a release_error code, with the address.
std::string SayRefused(std::int32_t code, const std::string& address, RunLog& log) {
  const char* format = messages::kSignatureWrong;
  switch (code) {
    case release_error::kUnsigned:
      format = messages::kUnsigned;
      break;
    case release_error::kSignatureMalformed:
      format = messages::kSignatureMalformed;
      break;
    case release_error::kSignedForOtherVersion:
      format = messages::kSignedForOtherVersion;
      break;
    case release_error::kSignedForOtherFile:
      format = messages::kSignedForOtherFile;
      break;
    default:
      break;
  }
  return log.Say(format, address.c_str());
}

}  // namespace

bool ReleaseKey::Load(const std::string& folder, RunLog& log) {
  const std::string path = platform::JoinPath(folder, kReleaseKeyFile);
  if (platform::GetPathKind(path) == platform::PathKind::kMissing) return true;
  std::string pem;
  if (!platform::ReadSmallFile(path, kMaxKeyFileBytes, &pem)) {
    log.Say(messages::kReleaseKeyUnreadable, path.c_str());
    return false;
  }
  key_ = platform::ImportSignatureKey(pem);
  if (!key_) {
    log.Say(messages::kReleaseKeyInvalid, path.c_str());
    return false;
  }
  log.Line("release key: " + path + " (every file must be signed for this version)");
  return true;
}

bool IsDottedVersion(const std::string& text) {
  if (text.empty() || text.front() == '.' || text.back() == '.' ||
      text.find("..") != std::string::npos)
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || text::IsDigit(c); });
}

int CompareDottedVersions(const std::string& a, const std::string& b) {
  const std::vector<std::string> x = DottedParts(a);
  const std::vector<std::string> y = DottedParts(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::string p = i < x.size() ? x[i] : std::string();
    const std::string q = i < y.size() ? y[i] : std::string();
    // Without leading zeros, the longer number is the larger one.
    if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

bool AcceptsVersion(const ReleaseKey& key, const std::string& folder, const std::string& version,
                    RunLog& log) {
  if (!key.present()) return true;
  const std::string installed = InstalledVersion(folder);
  if (installed.empty()) {
    log.Line("version check: no version installed yet");
    return true;
  }
  if (!IsDottedVersion(installed) || !IsDottedVersion(version)) {
    log.Line("version check: " + version + " and the installed " + installed +
            " are not both dotted numbers, compared for equality only: " +
            (installed == version ? "the same" : "another version"));
    return true;
  }
  if (CompareDottedVersions(version, installed) < 0) {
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
  std::vector<release::SignedFile> signedFiles;
  std::vector<std::size_t> which;  // the address of each signed file
  for (std::size_t i = 0; i < files->size(); ++i) {
    const FileOutcome& file = (*files)[i];
    if (!file.complete) continue;
    release::SignedFile one;
    one.name = file.name;
    one.size = file.size;
    one.sha256 = file.sha256;
    one.signature = release::SignatureOf(addresses[i], &one.der);
    signedFiles.push_back(one);
    which.push_back(i);
  }
  release::CheckSignatures(key.key(), version, InstalledVersion(folder), &signedFiles);
  bool allHold = true;
  for (std::size_t k = 0; k < signedFiles.size(); ++k) {
    const std::int32_t code = signedFiles[k].verdict;
    FileOutcome& file = (*files)[which[k]];
    // Without the fragment: the signature's text says nothing to a reader.
    const std::string& address = addresses[which[k]].GetUrlWithoutLogin();
    if (code == 0) {
      log.Line(address + ": signature holds");
      continue;
    }
    allHold = false;
    file.complete = false;
    file.code = code;
    file.words = SayRefused(code, address, log);
    log.Line(address + ": refused, code " + std::to_string(code) + " (" +
            DescribeTransferError(code) + ")");
    if (code != release_error::kUnsigned && code != release_error::kSignatureMalformed) {
      // Bytes that are not the signed ones: nothing of them may stay to be
      // resumed or installed.
      const std::string staging = StagingPathIn(folder, file.name);
      platform::DeleteFile(staging);
      DiscardResumeRecord(staging);
    }
  }
  if (!allHold) log.Say(messages::kReleaseNotSigned);
  return allHold;
}

}  // namespace update
