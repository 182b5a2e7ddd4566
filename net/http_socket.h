// COrvoHttpSocket: a COrvoProxySocket that can be pointed at an HTTP proxy.
// Once a proxy is set every connection goes to the proxy instead of the
// server, and the requests name their target in absolute form (the proxy
// reads the host from the request line). A SOCKS proxy, when set as well,
// carries the connection to the HTTP proxy.
#pragma once

#include <cstdint>
#include <string>

#include "net/http_errors.h"
#include "net/proxy_socket.h"

class COrvoHttpSocket : public COrvoProxySocket {
 public:
  COrvoHttpSocket() = default;
  ~COrvoHttpSocket() override = default;

  // Through an HTTP proxy the arguments are not used: the proxy is the peer.
  bool Connect(const char* host, std::int32_t port) override;

  // Always true; from now on every connection goes to host:port.
  bool SetHttpProxy(const char* host, std::int32_t port);

  bool UsesHttpProxy() const { return useHttpProxy; }

 protected:
  std::string httpProxyHost;
  std::int32_t httpProxyPort = 0;
  bool useHttpProxy = false;
};
