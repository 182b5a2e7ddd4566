// COrvoSocket: one client TCP connection over IPv4, with a bounded connect,
// send and receive time-outs, and the per-object last-error code that every
// layer of the library reports through.
//
// Time-outs cover one call each: the connect waits at most connectTimeout
// seconds; every single send and receive waits at most ioTimeout seconds.
// Nothing here retries or buffers: Receive hands back what one platform
// receive delivered, and framing is the caller's business.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The URL's protocol, stored in each transfer object for the transfer API.
enum ProtocolKind : std::int32_t {
  kProtocolUnsupported = 0,
  kProtocolFtp = 1,
  kProtocolHttp = 2,
};

// Last-error codes of the socket layer. Each is set (replacing the old code)
// by the operation named, when it fails.
namespace socket_error {
constexpr std::int32_t kCreateSocket = 1;     // Connect: no socket could be created
constexpr std::int32_t kResolve = 2;          // Connect: the host name did not resolve
constexpr std::int32_t kAddressFamily = 3;    // Connect: resolved to neither IPv4 nor IPv6
constexpr std::int32_t kConnect = 4;          // Connect: refused, failed or timed out
constexpr std::int32_t kIoTimeoutNoSocket = 5;  // SetIoTimeout: no socket created yet
constexpr std::int32_t kIoTimeoutRange = 6;   // SetIoTimeout: value outside 6..300
constexpr std::int32_t kSendNotConnected = 7;  // SendAll: not connected
constexpr std::int32_t kSendZero = 8;         // SendAll: a send returned 0 (closed)
constexpr std::int32_t kSendFailed = 9;       // SendAll: a send failed or timed out (closed)
constexpr std::int32_t kSendLength = 10;      // SendAll: length 0 or negative, or no data
constexpr std::int32_t kReceiveNotConnected = 11;  // Receive: not connected
constexpr std::int32_t kReceiveArguments = 12;  // Receive: no buffer, or size <= 0
constexpr std::int32_t kReceiveFailed = 13;   // Receive: failed or timed out (closed)
constexpr std::int32_t kReceiveClosed = 14;   // Receive: the peer closed (closed)
}  // namespace socket_error

class COrvoSocket {
 public:
  COrvoSocket();
  virtual ~COrvoSocket();
  COrvoSocket(const COrvoSocket&) = delete;
  COrvoSocket& operator=(const COrvoSocket&) = delete;

  // Closes any earlier connection, then connects to host:port (low 16 bits).
  virtual bool Connect(const char* host, std::int32_t port);

  bool CreateSocket();
  // 0 on success, -1 on failure; waits at most connectTimeout seconds.
  std::int32_t ConnectWithTimeout(platform::SocketHandle socket,
                                  const std::uint8_t address[4], std::uint16_t port);

  void SetConnectTimeout(std::uint32_t seconds);  // 5..300, anything else 30
  bool SetIoTimeout(std::uint32_t seconds);       // 6..300, needs a socket

  bool SendAll(const char* data, std::int32_t length);
  // Bytes received (1..size), 0 when the peer closed, -1 on failure.
  std::int32_t Receive(char* buffer, std::int32_t size);
  void Close();
  // Takes over handle, a stream socket that is already connected (a test's
  // end of platform::CreateLocalSocketPair), as if Connect had just made it:
  // an earlier connection is closed first, the I/O time-outs go on the new
  // one, and Receive, SendAll and Close then work on it. For tests and fuzz
  // targets, which feed the protocol readers without a real peer.
  void AdoptConnectedSocket(platform::SocketHandle handle);

  std::int32_t GetErrorCode() const { return errorCode; }
  void SetErrorCode(std::int32_t code) { errorCode = code; }
  // The lower-layer code that a protocol socket's connect failure (-3000,
  // -3001) replaced: why the server or proxy could not be reached. 0 when none.
  std::int32_t GetConnectCause() const { return connectCause; }
  std::int32_t GetProtocolKind() const { return protocolKind; }
  void SetProtocolKind(std::int32_t kind) { protocolKind = kind; }
  bool IsConnected() const { return connected; }
  std::uint32_t GetConnectTimeout() const { return connectTimeout; }
  std::uint32_t GetIoTimeout() const { return ioTimeout; }

 protected:
  std::int32_t errorCode = 0;
  std::int32_t connectCause = 0;
  bool connected = false;
  std::uint32_t connectTimeout = 30;
  std::uint32_t ioTimeout = 30;
  std::int32_t protocolKind = kProtocolUnsupported;
  platform::SocketHandle socketHandle = platform::kInvalidSocket;
  bool created = false;
};
