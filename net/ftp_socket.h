// COrvoFtpSocket: a COrvoProxySocket that can be pointed at an FTP proxy.
// Once a proxy is set every connection goes to the proxy instead of the
// server; the login then names the real server ("USER user@host:port"). A
// SOCKS proxy, when set as well, carries the connection to the FTP proxy.
// The class also serves as the data connection of a retrieval, which never
// uses the FTP proxy flag.
#pragma once

#include <cstdint>
#include <string>

#include "net/proxy_socket.h"

// Last-error codes of the FTP client. Each is set (replacing the old code)
// where named, when that step fails.
namespace ftp_error {
// Connect: the connection to the FTP proxy failed (replaces every lower code).
constexpr std::int32_t kProxyConnect = protocol_error::kProxyConnect;
// Connect: the direct connection failed: to the server, or for a data
// connection to the passive port (replaces every lower code).
constexpr std::int32_t kServerConnect = protocol_error::kServerConnect;
// ReadData: no buffer, or a size of 0 or less (the socket layer's own value).
constexpr std::int32_t kReadArguments = socket_error::kReceiveArguments;
// Open: the user name, password, host or path holds CR, LF or NUL, which would
// smuggle a command of its own onto the control connection; nothing is sent.
constexpr std::int32_t kUnsafeText = -300;
// A command: the composed line does not fit its buffer, or holds CR or LF
// before its end; nothing is sent.
constexpr std::int32_t kCommandRefused = -301;
// Open: the greeting was not 220.
constexpr std::int32_t kGreeting = -302;
// Open: the server refused the user name or password.
constexpr std::int32_t kLoginRefused = -303;
// The server refused TYPE I (binary), which every retrieval needs.
constexpr std::int32_t kTypeRefused = -304;
// PASV was refused.
constexpr std::int32_t kPassiveRefused = -305;
// The 227 reply names no usable address and port.
constexpr std::int32_t kBadPassiveReply = -306;
// RETR was refused (no such file, or no access).
constexpr std::int32_t kRetrieveRefused = -307;
// REST was refused: the server cannot continue at the offset.
constexpr std::int32_t kRestartRefused = -308;
// A reply line longer than 1000 bytes, or a reply of more than 1000 lines.
constexpr std::int32_t kReplyTooLong = -309;
// After the data connection ended the server reported a failed transfer
// (426, 451, ...): the file was cut short.
constexpr std::int32_t kTransferFailed = -310;
// LIST was refused or its listing gave no size.
constexpr std::int32_t kListFailed = -311;
// A broken transfer could not go on: the file's modification time changed.
constexpr std::int32_t kFileChanged = -312;
}  // namespace ftp_error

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
