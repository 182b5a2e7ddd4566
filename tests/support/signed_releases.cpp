/*
 * Locates the folder of signed release material once per process and reads its files by relative
 * path. Get builds the single instance on its first call. Every accessor joins the folder with a
 * fixed layout (keys, digests, statements, sigs, or the version itself) and returns that file's
 * bytes.
 */
#include "support/signed_releases.h"

#include <cstdlib>
#include <memory>

#include "support/loopback.h"
#if defined(_WIN32)
#include "support/host_win32.h"
#else
#include "support/process.h"
#endif

namespace testsupport {

const SignedReleases& SignedReleases::Get() {
  // A function-local static: the folder is chosen, and on POSIX the script is run, only on the
  // first call. Later calls return that same result, error included.
  static const SignedReleases made = [] {
    SignedReleases releases;
    // A folder named in the environment is taken as given, without checking its contents.
    if (const char* folder = std::getenv("ORVO_SIGNED_RELEASES")) {
#if defined(_WIN32)
      releases.folder_ = WindowsPath(folder);
#else
      releases.folder_ = folder;
#endif
      return releases;
    }
#if defined(_WIN32)
    releases.error_ = "ORVO_SIGNED_RELEASES is not set: run this through ctest, which makes them";
#else
    // Static, so the made folder outlives this lambda and lasts until the process ends.
    static TempDir own;
    const ProgramResult made =
        RunProgram({"/bin/bash", std::string(ORVO_TESTS_DIR) + "/support/signed_releases.sh",
                    own.path()});
    if (made.exitCode == 0)
      releases.folder_ = own.path();
    else
      releases.error_ = "signed_releases.sh failed: " + made.err;
#endif
    return releases;
  }();
  return made;
}

std::string SignedReleases::Path(const std::string& relative) const {
  std::string path = folder_ + "/" + relative;
#if defined(_WIN32)
  // Every '/' becomes '\\', both the joining one and any inside relative.
  for (char& c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

std::string SignedReleases::PublicKey(const std::string& key) const {
  return ReadFile(Path("keys/" + key + ".pem"));
}

std::string SignedReleases::File(const std::string& version, const std::string& name) const {
  return ReadFile(Path(version + "/" + name));
}

std::string SignedReleases::Digest(const std::string& version, const std::string& name) const {
  return ReadFile(Path("digests/" + version + "/" + name));
}

std::string SignedReleases::Statement(const std::string& version) const {
  return ReadFile(Path("statements/" + version));
}

std::string SignedReleases::Signature(const std::string& key, const std::string& version) const {
  return ReadFile(Path("sigs/" + key + "/" + version));
}

}  // namespace testsupport
