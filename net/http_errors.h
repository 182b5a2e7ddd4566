// The HTTP client's last-error codes, one row each (see socket_errors.h for
// the columns), with their constants; net/error_text.cpp makes the words.
#pragma once

#include "net/proxy_errors.h"

// X(name, value, when, words)
#define ORVO_HTTP_ERRORS(X)                                                                      \
  X(kNoLength, -200, "Probe: a 2xx answer without a usable length; the probe still succeeds",   \
    "the server gave no length")                                                                 \
  X(kRedirectWithoutLocation, -201,                                                              \
    "Probe: a 3xx answer without a Location line (the HEAD probe: one with a length)",           \
    "HTTP: a redirect without a target")                                                         \
  X(kNoStatusLine, -202, "Probe: no status line, also when the server closed before the header " \
    "ended", "HTTP: no valid answer from the server")                                            \
  X(kStatusFailed, -203, "Probe: a status outside 200..399 and no retry left",                   \
    "HTTP: the server answered with a failure status (such as 404)")                             \
  X(kRangeNotHonoured, -204,                                                                     \
    "Retrieval at an offset other than 0: the answer was not 206 for that offset (the server "   \
    "ignored the Range, or its Content-Range starts elsewhere)",                                 \
    "HTTP: the server cannot continue at the offset")                                            \
  X(kTransferCoding, -205, "Retrieval: the answer uses a transfer coding other than chunked",    \
    "HTTP: an unsupported transfer coding")                                                      \
  X(kBodyIncomplete, -206,                                                                       \
    "Body read: the server closed before the announced length or the last chunk arrived, or a "  \
    "chunk was malformed", "HTTP: the body was cut short")                                       \
  X(kRequestTooLong, -207,                                                                       \
    "Request: a line or the whole request does not fit its buffer; nothing sent",                \
    "HTTP: the request is too long")                                                             \
  X(kRetrievalStatus, -208, "Retrieval: the answer's status is not 2xx",                         \
    "HTTP: the server answered the download with a failure status")                              \
  X(kHeadTooLarge, -209, "Any answer: the head goes on beyond the head limit (64 KiB)",          \
    "HTTP: response header too large")                                                           \
  X(kNulInHead, -210, "Any answer: a NUL byte in the head",                                      \
    "HTTP: a NUL byte in the response header")                                                   \
  X(kBadStatusLine, -211, "Any answer: the first line is no HTTP/1.x status line",               \
    "HTTP: a malformed status line")                                                             \
  X(kContentEncoding, -212,                                                                      \
    "Retrieval: the body is compressed or otherwise encoded (Content-Encoding)",                 \
    "HTTP: the body is compressed or encoded (Content-Encoding)")                                \
  X(kBadLength, -213, "Retrieval: a Content-Length that is no number, or several that disagree", \
    "HTTP: an invalid or contradictory Content-Length")                                          \
  X(kLengthText, -214, "Probe: a Content-Length value too long to be one",                       \
    "HTTP: a Content-Length too long to be one")                                                 \
  X(kTunnelRefused, -215,                                                                        \
    "https through an HTTP proxy: the proxy answered CONNECT with another status than 2xx "     \
    "(kept as the connect cause)", "HTTPS: the HTTP proxy refused the tunnel (CONNECT)")         \
  X(kLoginRefused, -219,                                                                         \
    "Probe or retrieval: a 401 to a request that carried the address's login; not retried",      \
    "HTTP: the server refused the login")                                                        \
  X(kTlsUntrusted, -220,                                                                         \
    "https: the TLS handshake failed; the certificate's chain leads to no trusted root",         \
    "HTTPS: the server's certificate is not trusted")                                            \
  X(kTlsNameMismatch, -221, "https: the certificate is not for this host name or address",       \
    "HTTPS: the server's certificate is for another name")                                       \
  X(kTlsExpired, -222, "https: the certificate has expired or is not yet valid",                 \
    "HTTPS: the server's certificate has expired or is not yet valid")                           \
  X(kTlsHandshake, -223,                                                                         \
    "https: no common protocol version (TLS 1.2 at least) or cipher, or another handshake "      \
    "failure", "HTTPS: the TLS handshake failed (no common protocol version or cipher)")         \
  X(kTlsConnection, -224, "https: the connection failed or timed out during the handshake",      \
    "HTTPS: the connection failed during the TLS handshake")                                     \
  X(kTlsSetup, -225, "https: TLS could not be set up here (the CA file cannot be read, say)",     \
    "HTTPS: TLS could not be set up (is the CA file readable?)")                                  \
  X(kTlsOldProtocol, -226, "https: the server speaks no TLS 1.2 or newer",                       \
    "HTTPS: the server speaks only protocols older than TLS 1.2")                                \
  X(kTlsWeakDigest, -227,                                                                        \
    "https: a certificate of the chain (not its self-signed root) is signed with less than "     \
    "SHA-256", "HTTPS: the server's certificate is signed with too weak a digest")               \
  X(kTlsWeakKey, -228,                                                                           \
    "https: a certificate of the chain has an RSA key below 2048 bits or an EC key below 256",   \
    "HTTPS: the server's certificate has too weak a key")                                        \
  X(kTlsWeakExchange, -229, "https: the Diffie-Hellman key exchange is below 2048 bits",        \
    "HTTPS: the server's key exchange is too weak")                                              \
  X(kNoFile, -230,                                                                               \
    "Retrieval: a 2xx answer other than 200 or 206 (204 No Content, 205, ...), which carries no " \
    "file (the status kept as the connect cause)",                                               \
    "HTTP: the server answered the download without the file")                                    \
  X(kNotModified, -231, "Retrieval: a 304 Not Modified, though the request asked no condition",  \
    "HTTP: the server answered the download with 304 Not Modified, which carries no file")

// Each is set (replacing the old code) where named, when that step fails.
namespace http_error {
// Connect: the connection to the HTTP proxy failed (replaces every lower code).
constexpr std::int32_t kProxyConnect = protocol_error::kProxyConnect;
// Connect: the direct connection to the server failed (replaces every lower code).
constexpr std::int32_t kServerConnect = protocol_error::kServerConnect;
// Expands the table once per row with ORVO_ERROR_CONSTANT, which receives all four columns, so
// each row's name and value join the two connect codes in this namespace. The values run from -200
// to -231, skipping -216 to -218, and no two rows share one.
ORVO_HTTP_ERRORS(ORVO_ERROR_CONSTANT)
}  // namespace http_error
