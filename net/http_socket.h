// COrvoHttpSocket: a COrvoProxySocket that can be pointed at an HTTP proxy.
// Once a proxy is set every connection goes to the proxy instead of the
// server, and the requests name their target in absolute form (the proxy
// reads the host from the request line). A SOCKS proxy, when set as well,
// carries the connection to the HTTP proxy.
#pragma once

#include <cstdint>
#include <string>

#include "net/proxy_socket.h"

// Last-error codes of the HTTP client. Each is set (replacing the old code)
// where named, when that step fails.
namespace http_error {
// Connect: the connection to the HTTP proxy failed (replaces every lower code).
constexpr std::int32_t kProxyConnect = protocol_error::kProxyConnect;
// Connect: the direct connection to the server failed (replaces every lower code).
constexpr std::int32_t kServerConnect = protocol_error::kServerConnect;
// Probe: a 2xx answer without a usable length; the probe still succeeds.
constexpr std::int32_t kNoLength = -200;
// Probe: a 3xx answer without a Location line (the HEAD probe: one with a length).
constexpr std::int32_t kRedirectWithoutLocation = -201;
// Probe: no status line, also when the server closed before the header ended.
constexpr std::int32_t kNoStatusLine = -202;
// Probe: a status outside 200..399 and no retry left.
constexpr std::int32_t kStatusFailed = -203;
// Retrieval at an offset other than 0: the answer was not 206 for that offset
// (the server ignored the Range, or its Content-Range starts elsewhere).
constexpr std::int32_t kRangeNotHonoured = -204;
// Retrieval: the answer uses a transfer coding other than chunked.
constexpr std::int32_t kTransferCoding = -205;
// Body read: the server closed before the announced length or the last chunk
// arrived, or a chunk was malformed.
constexpr std::int32_t kBodyIncomplete = -206;
// Request: a line or the whole request does not fit its buffer; nothing sent.
constexpr std::int32_t kRequestTooLong = -207;
// Retrieval: the answer's status is not 2xx.
constexpr std::int32_t kRetrievalStatus = -208;
// Any answer: the head goes on beyond the head limit (64 KiB).
constexpr std::int32_t kHeadTooLarge = -209;
// Any answer: a NUL byte in the head.
constexpr std::int32_t kNulInHead = -210;
// Any answer: the first line is no HTTP/1.x status line.
constexpr std::int32_t kBadStatusLine = -211;
// Retrieval: the body is compressed or otherwise encoded (Content-Encoding).
constexpr std::int32_t kContentEncoding = -212;
// Retrieval: a Content-Length that is no number, or several that disagree.
constexpr std::int32_t kBadLength = -213;
// Probe: a Content-Length value too long to be one.
constexpr std::int32_t kLengthText = -214;
// https through an HTTP proxy: the proxy answered CONNECT with another status
// than 2xx (kept as the connect cause).
constexpr std::int32_t kTunnelRefused = -215;
// https: the TLS handshake failed; the certificate's chain leads to no trusted root.
constexpr std::int32_t kTlsUntrusted = -220;
// https: the certificate is not for this host name or address.
constexpr std::int32_t kTlsNameMismatch = -221;
// https: the certificate has expired or is not yet valid.
constexpr std::int32_t kTlsExpired = -222;
// https: no common protocol version (TLS 1.2 at least) or cipher, or another
// handshake failure.
constexpr std::int32_t kTlsHandshake = -223;
// https: the connection failed or timed out during the handshake.
constexpr std::int32_t kTlsConnection = -224;
// https: TLS could not be set up here (the CA file cannot be read, say).
constexpr std::int32_t kTlsSetup = -225;
}  // namespace http_error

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
