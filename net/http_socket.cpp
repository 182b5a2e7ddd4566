/*
 * Connect goes to the proxy stored by SetHttpProxy once one is set, otherwise straight to
 * host:port.
 */
#include "net/http_socket.h"

bool COrvoHttpSocket::Connect(const char* host, std::int32_t port) {
  return ConnectProtocol(useHttpProxy, httpProxyHost, httpProxyPort, host, port);
}

bool COrvoHttpSocket::SetHttpProxy(const char* host, std::int32_t port) {
  httpProxyHost = host ? host : "";
  httpProxyPort = port;
  useHttpProxy = true;
  return true;
}
