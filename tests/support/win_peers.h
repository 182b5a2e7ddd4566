// The real servers of the Windows suite run natively beside Wine:
// tests/windows/peers.sh starts them before the tests that meet them and
// writes what they are into a state file, named by ORVO_WIN_PEERS.
#pragma once

#include <map>
#include <string>

namespace testsupport {

// What the state file says: ports (0 for a server it did not start, such as
// the nginx on [::1] on a host without IPv6) and folders as Windows paths.
struct WinPeers {
  int httpPort = 0;
  int ftpPort = 0;
  int v6Port = 0;
  int tlsPort = 0;
  int tlsOtherNamePort = 0;  // a certificate for another name
  int tlsExpiredPort = 0;    // an expired certificate
  int tlsCutPort = 0;        // cuts its answer without close_notify
  int proxyPort = 0;         // tinyproxy, logging to logs\tinyproxy.log
  // The servers that fall short of the TLS minimums, by name (tls10, sha1,
  // self-signed, ...: tests/windows/peers.sh lists them) to port.
  std::map<std::string, int> tlsCases;
  std::string root;          // the served folder
  std::string logs;
  std::string tls;           // the CA and certificates
  std::string TlsFile(const std::string& name) const { return tls + "\\" + name; }
};

// False, with the reason in *error, when ORVO_WIN_PEERS is unset or its file
// names no served folder (the peers are not running).
bool LoadWinPeers(WinPeers* peers, std::string* error);

}  // namespace testsupport
