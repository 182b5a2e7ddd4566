/*
 * Reads the state file named by ORVO_WIN_PEERS line by line as key=value pairs into a WinPeers:
 * port keys go through atoi, folder keys through WindowsPath, and tls_case_ keys fill tlsCases. It
 * fails with a message when the variable is unset or no root key was read.
 */
#include "support/win_peers.h"

#include <cstdlib>
#include <sstream>

#include "support/host_win32.h"
#include "support/loopback.h"

namespace testsupport {

bool LoadWinPeers(WinPeers* peers, std::string* error) {
  const char* state = std::getenv("ORVO_WIN_PEERS");
  if (!state) {
    *error = "ORVO_WIN_PEERS is not set: run this through ctest, which starts the peers";
    return false;
  }
  std::istringstream lines(ReadFile(WindowsPath(state)));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t eq = line.find('=');
    // Lines without '=' are skipped, unknown keys are ignored, and a repeated key keeps its last
    // value.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    const int number = std::atoi(value.c_str());
    if (key == "http_port") peers->httpPort = number;
    if (key == "ftp_port") peers->ftpPort = number;
    if (key == "v6_port") peers->v6Port = number;
    if (key == "tls_port") peers->tlsPort = number;
    if (key == "tls_other_port") peers->tlsOtherNamePort = number;
    if (key == "tls_expired_port") peers->tlsExpiredPort = number;
    if (key == "tls_cut_port") peers->tlsCutPort = number;
    if (key == "proxy_port") peers->proxyPort = number;
    // The prefix tls_case_ is 9 characters, so tls_case_sha1 stores its port under sha1.
    if (key.rfind("tls_case_", 0) == 0) peers->tlsCases[key.substr(9)] = number;
    if (key == "root") peers->root = WindowsPath(value);
    if (key == "logs") peers->logs = WindowsPath(value);
    if (key == "tls") peers->tls = WindowsPath(value);
  }
  if (peers->root.empty()) {
    *error = std::string("no running peers in ") + state;
    return false;
  }
  return true;
}

}  // namespace testsupport
