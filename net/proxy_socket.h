// COrvoProxySocket: a COrvoSocket that can reach its target through a SOCKS
// proxy: SOCKS5 (RFC 1928) with user name/password (RFC 1929), SOCKS4a and
// SOCKS4, CONNECT only. After the handshake the connection carries the
// application protocol exactly like a direct one.
#pragma once

#include <cstdint>
#include <string>

#include "net/socket.h"
#include "net/socks_reply.h"

// socksMode values.
enum SocksMode : std::int32_t {
  kSocksAuto = 0,    // SOCKS5, then SOCKS4a, then SOCKS4 on the same connection
  kSocks4 = 1,
  kSocks4a = 2,
  kSocks5 = 3,
};

// Last-error codes of the proxy layer. Each replaces the last-error code; the
// "offset" ones are added to the code that the failed connect, send or
// receive of COrvoSocket reported.
namespace socks_error {
constexpr std::int32_t kProxyConnectOffset = 256;   // Connect: + 1..4, the proxy itself unreachable
constexpr std::int32_t kMethodSend = 768;           // method request not sent
constexpr std::int32_t kMethodReply = 1024;         // method reply not 2 whole bytes (cut short, receive failed)
constexpr std::int32_t kMethodVersion = 1280;       // method reply version not 5
constexpr std::int32_t kNoAcceptableMethod = 1536;  // method reply 05 FF
constexpr std::int32_t kUnknownMethod = 1792;       // proxy chose a method we did not offer
constexpr std::int32_t kGssapiMethod = 2048;        // proxy chose GSSAPI (01), not supported
constexpr std::int32_t kAuthSendOffset = 2304;      // + 7..10, credentials not sent
constexpr std::int32_t kAuthReply = 2560;           // auth reply not 2 whole bytes
constexpr std::int32_t kAuthVersion = 2816;         // auth reply version not 1
constexpr std::int32_t kAuthRejected = 3072;        // credentials rejected (status not 0)
constexpr std::int32_t kConnectReplyShort = 3840;   // CONNECT reply cut short after its first bytes
constexpr std::int32_t kConnectReplyBad = 4096;     // CONNECT reply version not 5, reserved not 0, or
                                                    // unknown address type; also the base of
                                                    // 4096 + 256 * reply code for codes 1..8
constexpr std::int32_t kConnectReplyOther = 6400;   // CONNECT reply code above 8
constexpr std::int32_t kConnectSendOffset = 6656;   // + 7..10, CONNECT request not sent
constexpr std::int32_t kConnectReceiveOffset = 6912;  // + 11..14, no byte of the CONNECT reply
constexpr std::int32_t kRequestTooLong = 7168;      // a host name, user name or password does not
                                                    // fit its SOCKS message; nothing was sent
constexpr std::int32_t kSocks4Rejected = 7424;      // SOCKS4/4a reply: request rejected (5B, 5C, 5D)
constexpr std::int32_t kSocks4ReplyBad = 7680;      // SOCKS4/4a reply version not 0
constexpr std::int32_t kUnknownMode = 7936;         // a SOCKS mode we do not speak; nothing was sent
constexpr std::int32_t kSocks4NoIPv6 = 8192;        // SOCKS4 cannot carry an IPv6 target; nothing sent
}  // namespace socks_error

// Codes of the HTTP and FTP sockets' connect. Each replaces every lower code
// (kept as the connect cause) when that connect fails.
namespace protocol_error {
constexpr std::int32_t kProxyConnect = -3000;   // the protocol's own proxy could not be reached
constexpr std::int32_t kServerConnect = -3001;  // the server (or data port) could not be reached
}  // namespace protocol_error

class COrvoProxySocket : public COrvoSocket {
 public:
  COrvoProxySocket() = default;
  ~COrvoProxySocket() override = default;

  bool Connect(const char* host, std::int32_t port) override;

  bool SetProxy(const char* host, std::int32_t port, const char* user,
                const char* password, std::int32_t mode);
  bool SetProxy(const std::string& host, std::int32_t port, const std::string& user,
                const std::string& password, std::int32_t mode);
  void CopyProxySettings(const COrvoProxySocket& other);

  bool NegotiateSocks5();
  bool Socks5Connect(const char* host, std::int32_t port);
  bool Socks4Connect(const char* host, std::int32_t port);
  bool Socks4aConnect(const char* host, std::int32_t port);

  bool UsesSocksProxy() const { return useSocksProxy; }

 protected:
  // The connect of the HTTP and FTP sockets: to their own proxy when viaProxy
  // (host and port are then not used), otherwise to host:port, through SOCKS
  // when set. A failure sets kProxyConnect or kServerConnect.
  bool ConnectProtocol(bool viaProxy, const std::string& proxyHost, std::int32_t proxyPort,
                       const char* host, std::int32_t port);

  std::string socksHost;
  std::int32_t socksPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
  std::int32_t socksMode = kSocks5;
  bool useSocksProxy = false;

 private:
  // Feeds the proxy's bytes to parser until its reply is whole or failed,
  // and takes no byte more: what follows belongs to the tunnel. 0, or the
  // code of the receive that ended the input first (the connection is then
  // closed: 11 to 14).
  std::int32_t ReadReply(socks::ReplyParser* parser);
  // The SOCKS4 and SOCKS4a CONNECT exchange: sends the request for the given
  // address (and, for SOCKS4a, the host name after the user id), then reads
  // the 8-byte reply; true when the proxy granted it.
  bool Socks4Exchange(std::int32_t port, const std::uint8_t address[4], const char* name,
                      std::size_t nameLength);
  // True when the texts fit every message that the given mode sends first
  // (for the automatic mode, the SOCKS5 ones).
  bool FitsMessages(const char* host, std::int32_t mode) const;
};
