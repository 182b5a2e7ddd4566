// COrvoFtpSocket: a COrvoProxySocket that can be pointed at an FTP proxy.
// Once a proxy is set every connection goes to the proxy instead of the
// server; the login then names the real server ("USER user@host:port"). A
// SOCKS proxy, when set as well, carries the connection to the FTP proxy.
// The class also serves as the data connection of a retrieval, which never
// uses the FTP proxy flag.
#pragma once

#include <cstdint>
#include <string>

#include "net/ftp_errors.h"
#include "net/proxy_socket.h"

class COrvoFtpSocket : public COrvoProxySocket {
 public:
  COrvoFtpSocket() = default;
  ~COrvoFtpSocket() override = default;

  // Through an FTP proxy the arguments are not used: the proxy is the peer.
  bool Connect(const char* host, std::int32_t port) override;

  // From now on every connection of this object goes to host:port.
  void SetFtpProxy(const char* host, std::int32_t port);

  bool UsesFtpProxy() const { return useFtpProxy; }

 protected:
  std::string ftpProxyHost;
  std::int32_t ftpProxyPort = 0;
  bool useFtpProxy = false;
};
