// The keys, release files and signatures that tests/support/signed_releases.sh
// makes with the openssl command (its header lists them). CTest makes them
// once, before the tests that read them, and names the folder in
// ORVO_SIGNED_RELEASES; a POSIX test binary run without it makes its own.
#pragma once

#include <string>

namespace testsupport {

class SignedReleases {
 public:
  // The folder for this process; error() says why there is none.
  static const SignedReleases& Get();
  bool ok() const { return !folder_.empty(); }
  const std::string& error() const { return error_; }

  // A path in the folder, '/' between the parts given.
  std::string Path(const std::string& relative) const;
  // The public key's PEM text: release, other, next, p384, rsa.
  std::string PublicKey(const std::string& key) const;
  // The bytes of a file of a release (2.0.1, 2.0.2, 2.0.3).
  std::string File(const std::string& version, const std::string& name) const;
  // A file's SHA-256, hex.
  std::string Digest(const std::string& version, const std::string& name) const;
  // The statement signed for a whole release as version (2.0.0: 2.0.1's
  // files), and the key's signature of it, base64url.
  std::string Statement(const std::string& version) const;
  std::string Signature(const std::string& key, const std::string& version) const;

 private:
  std::string folder_;
  std::string error_;
};

}  // namespace testsupport
