// The update run: finish an install an earlier run left, fetch every address
// of the list into its staging file in the current folder, and only when
// every one is complete install them as one release (updater/install.h),
// record the version and restart the player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/fetch.h"
#include "updater/install.h"

class TransferSession;

namespace update {

constexpr int kOpenAttempts = 3;
constexpr int kStartAttempts = 3;
constexpr std::uint32_t kPauseMs = 1000;
constexpr std::int32_t kBlockSize = 10240;
constexpr int kMaxReadFailures = 4;
constexpr std::int32_t kTransferRetries = 3;
constexpr char kStagingSuffix[] = ".bak";
constexpr char kBackupFolder[] = "bak";
constexpr char kIniFile[] = "quovel.ini";
constexpr char kIniSection[] = "Version";
constexpr char kIniKey[] = "Version";
constexpr char kPlayer[] = "Quovel.exe";
// Held by the running updater; a second one waits for it this long.
constexpr char kLockFile[] = "quovel-updater.lock";
constexpr int kLockWaitSeconds = 60;
// Files fetched side by side, and so the width of the run's session:
// connections to one server at most.
constexpr std::size_t kParallelFetches = 4;

// The file name the address names (GetTransferFileName).
std::string GetUrlFileName(const std::string& address);
// current directory + separator + file name + ".bak".
std::string GetStagingPath(const std::string& address);
// folder + separator + name + ".bak": where a file of the release waits.
std::string StagingPathIn(const std::string& folder, const std::string& name);
// Name and extension of the path's last component.
std::string GetNameExt(const std::string& path);
// A file name that stays inside the current folder and names a file.
bool IsSafeFileName(const std::string& name);

// What the fetch phase made of one address.
struct FileOutcome {
  std::string name;        // the file's name in the folder; "" when the address names none
  bool complete = false;   // its staging file holds the whole file, flushed
  std::int32_t code = 0;   // the transfer's code when it failed
  std::string words;       // what the console was told
  std::string systemCause;  // the system's or the certificate's words behind code, "" when none
  std::int64_t size = 0;    // complete: the staged file's length
  std::string sha256;       // complete, when pinned or asked for: its SHA-256 (64 hex digits)
};

// Phase one for one address: fetches it into its staging file (resumed,
// checked, kept for the next run when incomplete) over the connections of
// session. Installs nothing. Its progress goes to observer, or to a display
// (and a session) of its own. With digest, a complete file's SHA-256 is
// computed while it arrives.
FileOutcome FetchFile(const std::string& address, TransferApi& api, TransferSession& session,
                      FetchObserver& observer, bool digest = false);
FileOutcome FetchFile(const std::string& address, TransferApi& api);

// Phase one for the whole list: up to kParallelFetches files side by side
// (when the transfer layer serves them so), each with its own handle, over
// the connections of session; the console shows one progress line for
// their sum. Outcomes in the list's order.
std::vector<FileOutcome> FetchAll(const std::vector<std::string>& addresses, TransferApi& api,
                                  TransferSession& session, bool digests = false);

// Phase two: installs the fetched files as one release (updater/install.h),
// its version written, when every one is complete; otherwise says so,
// touches nothing and returns InstallEnd::kNone.
InstallEnd InstallWhole(const std::string& folder, const std::vector<FileOutcome>& files,
                        const std::string& version);

// Fetches one address and installs it as a release of one file, no version
// written: 1 on success, 0 on failure.
int DownloadFile(const std::string& address, TransferApi& api);

// The program's entry: argc/argv as main gets them. Always returns 0.
int RunUpdate(int argc, const char* const* argv, TransferApi& api);

}  // namespace update
