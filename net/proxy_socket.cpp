// SOCKS client handshakes, CONNECT only: SOCKS5 (RFC 1928) with the user
// name/password method (RFC 1929), SOCKS4 and its SOCKS4a extension (no
// RFC: Ying-Da Lee's protocol notes "SOCKS: A protocol for TCP proxy across
// firewalls" and "SOCKS 4A: A Simple Extension to SOCKS 4 Protocol").
//
// Each message is built in a fixed local buffer, and every text is checked
// against it before the first byte goes out. Each reply goes through its
// parser (net/socks_reply.h), which takes its exact length, never further: a
// server behind the proxy may speak first (an FTP greeting), and those bytes
// belong to the protocol layer above.
#include "net/proxy_socket.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Buffer sizes of the handshake messages, and what they allow.
constexpr std::size_t kMessageBuffer = 256;  // method, auth, SOCKS4, SOCKS4a
constexpr std::size_t kConnectBuffer = 512;  // SOCKS5 CONNECT request
constexpr std::size_t kMaxLengthByte = 255;  // a one-byte length field
// 01 ulen user plen password
constexpr std::size_t kMaxCredentials = kMessageBuffer - 3;
// 04 01 port(2) addr(4) user 00
constexpr std::size_t kMaxSocks4UserId = kMessageBuffer - 9;
// 04 01 port(2) 00 00 00 01 user 00 host 00
constexpr std::size_t kMaxSocks4aUserAndHost = kMessageBuffer - 10;

using socks::kAddressDomain;
using socks::kAddressIPv6;
using socks::kAuthVersion;
using socks::kSocks5Version;
using ReplyKind = socks::ReplyParser::Kind;
using ReplyFailure = socks::ReplyParser::Failure;
using ReplyState = socks::ReplyParser::State;

// RFC 1928, RFC 1929
constexpr std::uint8_t kMethodNoAuth = 0x00;
constexpr std::uint8_t kMethodGssapi = 0x01;
constexpr std::uint8_t kMethodUserPassword = 0x02;
constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;
constexpr std::uint8_t kAuthSuccess = 0x00;
constexpr std::uint8_t kCommandConnect = 0x01;
constexpr std::uint8_t kReplySucceeded = 0x00;
constexpr std::uint8_t kLastKnownReply = 0x08;  // 08 address type not supported

// SOCKS4
constexpr std::uint8_t kSocks4Version = 0x04;
constexpr std::uint8_t kRequestGranted = 0x5A;

std::size_t Length(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

void PutPort(std::uint8_t* at, std::int32_t port) {
  at[0] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(port) >> 8) & 0xFF);
  at[1] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(port) & 0xFF);
}

}  // namespace

bool COrvoProxySocket::Connect(const char* host, std::int32_t port) {
  if (!useSocksProxy) return COrvoSocket::Connect(host, port);
  if (host == nullptr) host = "";

  // A text that its message cannot carry is refused before the proxy sees
  // anything; the earlier connection goes, as with every Connect.
  if (!FitsMessages(host, socksMode)) {
    Close();
    errorCode = socks_error::kRequestTooLong;
    return false;
  }
  if (const std::int32_t code = ConnectDirect(socksHost.c_str(), socksPort)) {
    errorCode = socks_error::kProxyConnectOffset + code;
    return false;
  }

  switch (socksMode) {
    case kSocks5:
      return NegotiateSocks5() && Socks5Connect(host, port);
    case kSocks4a:
      return Socks4aConnect(host, port);
    case kSocks4:
      return Socks4Connect(host, port);
    case kSocksAuto:
      // Once SOCKS5 negotiation succeeds the proxy speaks SOCKS5, so a failed
      // CONNECT is final. Otherwise the older dialects follow on the same
      // connection; each leaves its own code.
      if (NegotiateSocks5()) return Socks5Connect(host, port);
      if (Socks4aConnect(host, port)) return true;
      return Socks4Connect(host, port);
    default:
      // Unknown dialect: the proxy connection stays open, nothing is sent.
      errorCode = socks_error::kUnknownMode;
      return false;
  }
}

bool COrvoProxySocket::SetProxy(const char* host, std::int32_t port, const char* user,
                                const char* password, std::int32_t mode) {
  return SetProxy(std::string(host ? host : ""), port, std::string(user ? user : ""),
                  std::string(password ? password : ""), mode);
}

bool COrvoProxySocket::SetProxy(const std::string& host, std::int32_t port,
                                const std::string& user, const std::string& password,
                                std::int32_t mode) {
  socksHost = host;
  socksPort = port;
  proxyUser = user;
  proxyPassword = password;
  socksMode = mode;
  useSocksProxy = true;
  return true;
}

std::string COrvoProxySocket::SocksKey() const {
  if (!useSocksProxy) return std::string();
  return "\nsocks " + socksHost + ":" + std::to_string(socksPort) + " " +
         std::to_string(socksMode) + " " + proxyUser + ":" + proxyPassword;
}

void COrvoProxySocket::CopyProxySettings(const COrvoProxySocket& other) {
  if (!other.useSocksProxy) {
    // The stored values stay; only the tunnel is off.
    useSocksProxy = false;
    return;
  }
  socksHost = other.socksHost;
  socksPort = other.socksPort;
  proxyUser = other.proxyUser;
  proxyPassword = other.proxyPassword;
  socksMode = other.socksMode;
  useSocksProxy = true;
}

bool COrvoProxySocket::NegotiateSocks5() {
  std::uint8_t buffer[kMessageBuffer];

  // Method request (RFC 1928, 3):
  //   +-----+----------+---------+---------+
  //   | VER | NMETHODS | METHOD  | METHOD  |
  //   | 05  |    02    | 00 none | 02 user |
  //   +-----+----------+---------+---------+
  // Both methods are always offered; the proxy decides.
  buffer[0] = kSocks5Version;
  buffer[1] = 2;
  buffer[2] = kMethodNoAuth;
  buffer[3] = kMethodUserPassword;
  if (SendBytes(reinterpret_cast<const char*>(buffer), 4) != 0) {
    errorCode = socks_error::kMethodSend;
    return false;
  }

  // Method reply: VER(05) METHOD, exactly 2 bytes.
  socks::ReplyParser method(ReplyKind::kMethod);
  ReadReply(&method);
  if (method.state() != ReplyState::kDone) {
    errorCode = method.failure() == ReplyFailure::kCutShort ? socks_error::kMethodReply
                                                           : socks_error::kMethodVersion;
    return false;
  }
  switch (method.answer()) {
    case kMethodNoAuth:
      return true;
    case kMethodUserPassword:
      return Socks5Login();
    case kMethodNoneAcceptable:
      errorCode = socks_error::kNoAcceptableMethod;
      return false;
    case kMethodGssapi:
      errorCode = socks_error::kGssapiMethod;
      return false;
    default:
      errorCode = socks_error::kUnknownMethod;
      return false;
  }
}

bool COrvoProxySocket::Socks5Login() {
  // User name/password request (RFC 1929, 2):
  //   +-----+------+----------+------+----------+
  //   | VER | ULEN |  UNAME   | PLEN |  PASSWD  |
  //   | 01  |  1   | 0 to 255 |  1   | 0 to 255 |
  //   +-----+------+----------+------+----------+
  // 3 + ulen + plen bytes; empty texts give 01 00 00.
  const std::size_t userLength = proxyUser.size();
  const std::size_t passwordLength = proxyPassword.size();
  if (userLength + passwordLength > kMaxCredentials) {
    errorCode = socks_error::kRequestTooLong;
    return false;
  }
  std::uint8_t buffer[kMessageBuffer];
  std::size_t at = 0;
  buffer[at++] = kAuthVersion;
  buffer[at++] = static_cast<std::uint8_t>(userLength);
  std::memcpy(buffer + at, proxyUser.data(), userLength);
  at += userLength;
  buffer[at++] = static_cast<std::uint8_t>(passwordLength);
  std::memcpy(buffer + at, proxyPassword.data(), passwordLength);
  at += passwordLength;
  if (const std::int32_t sendCode =
          SendBytes(reinterpret_cast<const char*>(buffer), static_cast<std::int32_t>(at))) {
    errorCode = socks_error::kAuthSendOffset + sendCode;
    return false;
  }

  // Auth reply: VER(01) STATUS(00 = success), exactly 2 bytes.
  socks::ReplyParser status(ReplyKind::kAuth);
  ReadReply(&status);
  if (status.state() != ReplyState::kDone) {
    errorCode = status.failure() == ReplyFailure::kCutShort ? socks_error::kAuthReply
                                                           : socks_error::kAuthVersion;
    return false;
  }
  if (status.answer() != kAuthSuccess) {
    errorCode = socks_error::kAuthRejected;
    return false;
  }
  return true;
}

bool COrvoProxySocket::Socks5Connect(const char* host, std::int32_t port) {
  std::uint8_t buffer[kConnectBuffer];
  const std::size_t hostLength = Length(host);
  if (hostLength > kMaxLengthByte) {
    errorCode = socks_error::kRequestTooLong;
    return false;
  }

  // CONNECT request (RFC 1928, 4): the target as a name, also a dotted
  // address (the proxy resolves it), but an IPv6 literal as its 16 bytes:
  //   +-----+-----+-----+------+-----+----------+------------+
  //   | VER | CMD | RSV | ATYP | LEN |   NAME   |    PORT    |
  //   | 05  | 01  | 00  |  03  |  1  | 0 to 255 | 2, MSB 1st |
  //   +-----+-----+-----+------+-----+----------+------------+
  //   | 05  | 01  | 00  |  04  |  IPv6, 16 bytes |    PORT    |
  //   +-----+-----+-----+------+-----+----------+------------+
  std::size_t at = 0;
  buffer[at++] = kSocks5Version;
  buffer[at++] = kCommandConnect;
  buffer[at++] = 0x00;
  platform::SocketAddress literal;
  if (host != nullptr && platform::ParseAddressLiteral(host, &literal) &&
      literal.family == platform::kFamilyIPv6) {
    buffer[at++] = kAddressIPv6;
    std::memcpy(buffer + at, literal.bytes, 16);
    at += 16;
  } else {
    buffer[at++] = kAddressDomain;
    buffer[at++] = static_cast<std::uint8_t>(hostLength);
    if (hostLength > 0) std::memcpy(buffer + at, host, hostLength);
    at += hostLength;
  }
  PutPort(buffer + at, port);
  at += 2;
  if (const std::int32_t sendCode =
          SendBytes(reinterpret_cast<const char*>(buffer), static_cast<std::int32_t>(at))) {
    errorCode = socks_error::kConnectSendOffset + sendCode;
    return false;
  }
  return Socks5ConnectReply();
}

bool COrvoProxySocket::Socks5ConnectReply() {
  // CONNECT reply (RFC 1928, 6):
  //   +-----+-----+-----+------+----------+----------+
  //   | VER | REP | RSV | ATYP | BND.ADDR | BND.PORT |
  //   | 05  |  1  | 00  |  1   | variable |    2     |
  //   +-----+-----+-----+------+----------+----------+
  // 10, 22 or 7 + length bytes; a reply whose length cannot be known leaves
  // the tunnel unusable.
  socks::ReplyParser reply(ReplyKind::kConnect);
  const std::int32_t code = ReadReply(&reply);
  if (reply.state() != ReplyState::kDone) {
    if (reply.failure() != ReplyFailure::kCutShort)
      errorCode = socks_error::kConnectReplyBad;
    else if (reply.received() == 0)
      errorCode = socks_error::kConnectReceiveOffset + code;
    else
      errorCode = socks_error::kConnectReplyShort;
    return false;
  }
  const std::uint8_t answer = reply.answer();
  if (answer == kReplySucceeded) return true;
  errorCode = answer <= kLastKnownReply ? socks_error::kConnectReplyBad + 256 * answer
                                        : socks_error::kConnectReplyOther;
  return false;
}

bool COrvoProxySocket::Socks4Connect(const char* host, std::int32_t port) {
  if (proxyUser.size() > kMaxSocks4UserId) {
    errorCode = socks_error::kRequestTooLong;
    return false;
  }
  // SOCKS4 carries an IPv4 address only, so the client resolves the name.
  platform::SocketAddress literal;
  if (host != nullptr && platform::ParseAddressLiteral(host, &literal) &&
      literal.family == platform::kFamilyIPv6) {
    errorCode = socks_error::kSocks4NoIPv6;
    return false;
  }
  std::vector<platform::SocketAddress> addresses;
  if (const std::int32_t code = ResolveName(host, 0, &addresses)) {
    errorCode = code;
    return false;
  }
  for (const platform::SocketAddress& address : addresses)
    if (address.family == platform::kFamilyIPv4)
      return Socks4Exchange(port, address.bytes, nullptr, 0);
  errorCode = socket_error::kAddressFamily;
  return false;
}

bool COrvoProxySocket::Socks4aConnect(const char* host, std::int32_t port) {
  const std::size_t hostLength = Length(host);
  if (proxyUser.size() + hostLength > kMaxSocks4aUserAndHost) {
    errorCode = socks_error::kRequestTooLong;
    return false;
  }
  // The invalid address 0.0.0.1 tells the proxy that the host name follows.
  static const std::uint8_t kNameFollows[4] = {0x00, 0x00, 0x00, 0x01};
  return Socks4Exchange(port, kNameFollows, host ? host : "", hostLength);
}

bool COrvoProxySocket::Socks4Exchange(std::int32_t port, const std::uint8_t address[4],
                                      const char* name, std::size_t nameLength) {
  // SOCKS4 CONNECT request; SOCKS4a adds the host name (HOST, NULL):
  //   +----+----+---------+-------+--------+----+------+----+
  //   | VN | CD | DSTPORT | DSTIP | USERID |NULL| HOST |NULL|
  //   | 04 | 01 |    2    |   4   |        | 00 |      | 00 |
  //   +----+----+---------+-------+--------+----+------+----+
  // The callers have checked that user id and name fit the buffer.
  std::uint8_t buffer[kMessageBuffer];
  std::size_t at = 0;
  buffer[at++] = kSocks4Version;
  buffer[at++] = kCommandConnect;
  PutPort(buffer + at, port);
  at += 2;
  std::memcpy(buffer + at, address, 4);
  at += 4;
  std::memcpy(buffer + at, proxyUser.data(), proxyUser.size());
  at += proxyUser.size();
  buffer[at++] = 0x00;
  if (name != nullptr) {
    if (nameLength > 0) std::memcpy(buffer + at, name, nameLength);
    at += nameLength;
    buffer[at++] = 0x00;
  }
  // A failed send reports its code of COrvoSocket (7 to 10).
  if (const std::int32_t sendCode =
          SendBytes(reinterpret_cast<const char*>(buffer), static_cast<std::int32_t>(at))) {
    errorCode = sendCode;
    return false;
  }

  // Reply: VN(00) CD(5A granted; 5B, 5C, 5D refused) DSTPORT(2) DSTIP(4).
  // A failed receive reports 11 to 14.
  socks::ReplyParser reply(ReplyKind::kSocks4);
  const std::int32_t code = ReadReply(&reply);
  if (reply.state() != ReplyState::kDone) {
    errorCode = reply.failure() == ReplyFailure::kCutShort ? code
                                                          : socks_error::kSocks4ReplyBad;
    return false;
  }
  if (reply.answer() != kRequestGranted) {
    errorCode = socks_error::kSocks4Rejected;
    return false;
  }
  return true;
}

std::int32_t COrvoProxySocket::ReadReply(socks::ReplyParser* parser) {
  // A failed read reports the socket layer's code: 11 to 14.
  return ReadInto(*parser) == ReadEnd::kParsed ? 0 : errorCode;
}

bool COrvoProxySocket::FitsMessages(const char* host, std::int32_t mode) const {
  const std::size_t hostLength = Length(host);
  const std::size_t userLength = proxyUser.size();
  const std::size_t passwordLength = proxyPassword.size();
  switch (mode) {
    case kSocks5:
    case kSocksAuto:
      // The CONNECT name and the credentials, should the proxy ask for them.
      return hostLength <= kMaxLengthByte && userLength + passwordLength <= kMaxCredentials;
    case kSocks4a:
      return userLength + hostLength <= kMaxSocks4aUserAndHost;
    case kSocks4:
      return userLength <= kMaxSocks4UserId;
    default:
      return true;
  }
}

bool COrvoProxySocket::ConnectProtocol(bool viaProxy, const std::string& proxyHost,
                                       std::int32_t proxyPort, const char* host,
                                       std::int32_t port) {
  const bool ok = viaProxy ? COrvoProxySocket::Connect(proxyHost.c_str(), proxyPort)
                           : COrvoProxySocket::Connect(host ? host : "", port);
  if (ok) return true;
  connectCause = errorCode;
  errorCode = viaProxy ? protocol_error::kProxyConnect : protocol_error::kServerConnect;
  return false;
}
