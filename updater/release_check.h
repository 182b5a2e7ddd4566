// What a release key in the player's folder asks of a run: the whole list
// signed by the publisher for this version (release/release.h), checked
// before the first request, and no version installed over a higher one.
// Without the key a run checks the list by its pins alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/url.h"
#include "platform/crypto.h"
#include "release/release.h"
#include "updater/run_log.h"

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

// With a key, before any fetch: false, having said why, when version or
// the installed one (quovel.ini) cannot be ordered, or version is the lower.
// The same version goes in again (a repeated run).
bool AcceptsVersion(const ReleaseKey& key, const std::string& folder, const std::string& version,
                    RunLog& log);

// Before any request: the list checked as a release (release::CheckList),
// under the key when there is one. The checked release, or nothing, having
// said why (naming the address at fault): the release is refused whole,
// nothing fetched, the staging files of earlier runs left as they are.
std::optional<release::CheckedRelease> CheckList(const ReleaseKey& key, const std::string& folder,
                                                 const std::string& version,
                                                 const std::vector<ParsedUrl>& addresses,
                                                 RunLog& log);

}  // namespace update
