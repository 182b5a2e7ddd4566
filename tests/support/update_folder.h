// A player folder for tests that run the whole update over real sockets: a
// fresh folder made the current one, the platform's sleeps, traces and
// console recorded, and the updater run in it with the real transfer API.
#pragma once

#include <string>

#include "net/fetch.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "updater/update.h"

namespace testsupport {

class UpdateFolder {
 public:
  TempDir folder;
  ScopedCurrentDir cwd{folder.path()};
  PlatformRecorder recorder;

  std::string Path(const std::string& name) const { return folder.File(name); }
  // The updater started with the address list and the version text.
  int RunUpdater(const std::string& list, const std::string& version = "2.0.1") {
    const char* argv[] = {"quovel-updater", list.c_str(), version.c_str()};
    return update::RunUpdate(3, argv, RealTransferApi());
  }
};

}  // namespace testsupport
