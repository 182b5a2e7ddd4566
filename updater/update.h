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
#include "net/url.h"
#include "release/file_outcome.h"
#include "release/release.h"
#include "updater/install.h"

class TransferSession;

namespace update {

constexpr int kOpenAttempts = 3;
constexpr int kStartAttempts = 3;
constexpr std::uint32_t kPauseMs = 1000;
constexpr std::int32_t kBlockSize = 10240;
constexpr int kMaxReadFailures = 4;
constexpr std::int32_t kTransferRetries = 3;
constexpr char kPlayer[] = "Quovel.exe";
// Held by the running updater; a second one waits for it this long.
constexpr char kLockFile[] = "quovel-updater.lock";
constexpr int kLockWaitSeconds = 60;
// Files fetched side by side, and so the width of the run's session:
// connections to one server at most.
constexpr std::size_t kParallelFetches = 4;

// What the fetch phase made of one address.
using release::FileOutcome;

// Phase one for the whole list: every address into its staging file in the
// current folder (resumed, checked, kept for the next run when incomplete),
// up to kParallelFetches files side by side (when the transfer layer serves
// them so), each with its own handle, over the connections of session; the
// console shows one progress line for their sum. Installs nothing. With
// digests, a complete file's SHA-256 is computed while it arrives. Outcomes
// in the list's order.
std::vector<FileOutcome> FetchAll(const std::vector<ParsedUrl>& addresses, TransferApi& api,
                                  TransferSession& session, bool digests, RunLog& log);

// Phase two: installs the fetched files as one release (updater/install.h),
// the checked list's version written, when every one is complete with the
// size and digest its line names; otherwise says so, touches nothing but a
// file of other bytes (deleted) and returns InstallEnd::kNone. Only a list
// that passed the check (release::CheckList) is installed.
InstallEnd InstallWhole(const std::string& folder, const release::CheckedRelease& checked,
                        std::vector<FileOutcome> files, RunLog& log);

// The program's entry: argc/argv as main gets them. Always returns 0.
int RunUpdate(int argc, const char* const* argv, TransferApi& api);

}  // namespace update
