// A player folder for tests that run the whole update over real sockets: a
// fresh folder made the current one, the platform's sleeps, traces and
// console recorded, and the updater run in it with the real transfer API.
#pragma once

#include <string>
#include <vector>

#include "net/fetch.h"
#include "net/session.h"
#include "net/url.h"
#include "platform/platform.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "updater/install.h"
#include "updater/run_log.h"
#include "updater/update.h"

namespace testsupport {

// One address fetched into its staging file in the current folder and
// installed as a release of one file, no version written, by the update's
// own two phases; the console hears what a run would say, no log is kept.
// 1 on success, 0 on failure.
inline int DownloadFile(const std::string& address, TransferApi& api) {
  update::RunLog console;
  TransferSession session;
  const std::vector<update::FileOutcome> files =
      update::FetchAll({ParsedUrl::Of(address)}, api, session, false, console);
  if (!files[0].complete) return 0;
  update::Release release;
  release.names.push_back(files[0].name);
  return update::InstallRelease(platform::CurrentDirectory(), release, console) ==
                 update::InstallEnd::kInstalled
             ? 1
             : 0;
}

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
