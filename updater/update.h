// The update run: fetch every address of the list into the current folder,
// resuming staging files, install each with a backup of the old copy, then
// record the version and restart the player when the last address succeeded.
#pragma once

#include <cstdint>
#include <string>

#include "net/fetch.h"

namespace update {

constexpr int kOpenAttempts = 3;
constexpr int kStartAttempts = 3;
constexpr std::uint32_t kPauseMs = 1000;
constexpr std::int32_t kBlockSize = 10240;
constexpr int kMaxReadFailures = 4;
constexpr std::int32_t kTransferRetries = 3;
constexpr char kAddressSeparator[] = "(;)";
constexpr char kStagingSuffix[] = ".bak";
constexpr char kBackupFolder[] = "bak";
constexpr char kIniFile[] = "quovel.ini";
constexpr char kIniSection[] = "Version";
constexpr char kIniKey[] = "Version";
constexpr char kPlayer[] = "Quovel.exe";
// Held by the running updater; a second one waits for it this long.
constexpr char kLockFile[] = "quovel-updater.lock";
constexpr int kLockWaitSeconds = 60;

// The file name the address names (GetTransferFileName).
std::string GetUrlFileName(const std::string& address);
// current directory + separator + file name + ".bak".
std::string GetStagingPath(const std::string& address);
// Name and extension of the path's last component.
std::string GetNameExt(const std::string& path);
// A file name that stays inside the current folder and names a file.
bool IsSafeFileName(const std::string& name);

// Moves the old copy (if any) into "bak", then gives the staging file its
// final name (and the old copy's permission bits). True when the new file
// now stands at its final name; otherwise a message says why. Links are
// never followed: at the final name, as bak/ or inside it.
bool InstallFile(const std::string& stagingPath);

// Fetches and installs one address: 1 on success, 0 on failure.
int DownloadFile(const std::string& address, TransferApi& api);

// The program's entry: argc/argv as main gets them. Always returns 0.
int RunUpdate(int argc, const char* const* argv, TransferApi& api);

}  // namespace update
