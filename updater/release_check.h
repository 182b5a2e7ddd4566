// What a release key in the player's folder asks of a run: every file of
// the release signed by the publisher for this version (net/release.h), and
// no dotted version installed over a higher one. Without the key a run is
// as it always was.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/url.h"
#include "platform/crypto.h"
#include "updater/update.h"

namespace update {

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

// Dotted version numbers ("2", "2.0.10"): digits between single dots.
bool IsDottedVersion(const std::string& text);
// Below 0, 0 or above 0 as a is below, equal to or above b, part by part
// as numbers (2.0.10 above 2.0.9; a missing part counts 0: 2.0 is 2.0.0).
// Both must be dotted.
int CompareDottedVersions(const std::string& a, const std::string& b);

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
