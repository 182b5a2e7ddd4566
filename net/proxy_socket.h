// COrvoProxySocket: a COrvoSocket that can reach its target through a SOCKS
// proxy: SOCKS5 (RFC 1928) with user name/password (RFC 1929), SOCKS4a and
// SOCKS4, CONNECT only. After the handshake the connection carries the
// application protocol exactly like a direct one.
#pragma once

#include <cstdint>
#include <string>

#include "net/proxy_errors.h"
#include "net/socket.h"
#include "net/socks_reply.h"

// socksMode values.
enum SocksMode : std::int32_t {
  kSocksAuto = 0,    // SOCKS5, then SOCKS4a, then SOCKS4 on the same connection
  kSocks4 = 1,
  kSocks4a = 2,
  kSocks5 = 3,
};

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
  // The SOCKS part of a connection pool key: "" without SOCKS, otherwise the
  // proxy, its mode and its login, so that no kept connection serves
  // another route.
  std::string SocksKey() const;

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
  // The user name/password exchange (RFC 1929) that a SOCKS5 proxy chose.
  bool Socks5Login();
  // Reads the SOCKS5 CONNECT reply; true when the proxy connected.
  bool Socks5ConnectReply();
  // The SOCKS4 and SOCKS4a CONNECT exchange: sends the request for the given
  // address (and, for SOCKS4a, the host name after the user id), then reads
  // the 8-byte reply; true when the proxy granted it.
  bool Socks4Exchange(std::int32_t port, const std::uint8_t address[4], const char* name,
                      std::size_t nameLength);
  // True when the texts fit every message that the given mode sends first
  // (for the automatic mode, the SOCKS5 ones).
  bool FitsMessages(const char* host, std::int32_t mode) const;
};
