#include "net/ftp_socket.h"

bool COrvoFtpSocket::Connect(const char* host, std::int32_t port) {
  // Through an FTP proxy the server is named in the login line, not here.
  return ConnectProtocol(useFtpProxy, ftpProxyHost, ftpProxyPort, host, port);
}

void COrvoFtpSocket::SetFtpProxy(const char* host, std::int32_t port) {
  ftpProxyHost = host ? host : "";
  ftpProxyPort = port;
  useFtpProxy = true;
}
