// What a release key in the player's folder asks of a run: every file of
// the release signed by the publisher for this version (release/release.h),
// and no dotted version installed over a higher one. Without the key a run is
// as it always was.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/url.h"
#include "platform/crypto.h"
#include "release/file_outcome.h"
#include "updater/run_log.h"

namespace update {

using release::FileOutcome;

constexpr char kReleaseKeyFile[] = "quovel-release.pem";

// The key as the run found it at its start. It is read once, before
// anything installs: a release that brings a new key file is checked under
// the old one, and the new key checks the releases after it.
class ReleaseKey {
 public:
  // Reads the key file of folder. False, having said why, when one is there
  // but cannot be read or holds no ECDSA P-256 public key: the update is
  // refused then, never run as if there were no key.
  bool Load(const std::string& folder, RunLog& log);
  bool present() const { return key_ != nullptr; }
  const platform::SignatureKey& key() const { return *key_; }

 private:
  std::unique_ptr<platform::SignatureKey> key_;
};

// With a key, before any fetch: false, having said why, when version and
// the installed one (quovel.ini) are both dotted and version is the lower.
// Other version texts can only be compared for equality, and the log says so.
bool AcceptsVersion(const ReleaseKey& key, const std::string& folder, const std::string& version,
                    RunLog& log);

// With a key, between the fetch and the install: the signature of each
// complete file is checked on the size and digest the fetch found. A file
// whose signature does not hold is no longer complete and says why; one
// whose signature was there but is not for these bytes, this name or this
// version has its staging file deleted, as a file with a wrong pin does
// (one without a readable signature is kept for a corrected list). False
// when any file failed: the release is not installed.
bool CheckSignatures(const ReleaseKey& key, const std::string& folder, const std::string& version,
                     const std::vector<ParsedUrl>& addresses, std::vector<FileOutcome>* files,
                     RunLog& log);

}  // namespace update
