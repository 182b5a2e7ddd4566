// The socket layer's last-error codes, one row each: the constant's name and
// value, the step whose failure sets it (replacing the old code), the SOCKS
// stacking class (which SOCKS codes may carry it, see proxy_errors.h), and
// its words for an error line. The constants are made here, the words by
// net/error_text.cpp: a code is added or changed here only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/tls.h"

// Which step of COrvoSocket reports a code; a SOCKS step stacks the codes of
// one of them onto its own offset.
enum class SocketStep { kConnect, kTimeout, kSend, kReceive };

// X(name, value, step, when, words)
#define ORVO_SOCKET_ERRORS(X)                                                                   \
  X(kCreateSocket, 1, kConnect, "Connect: no socket could be created",                          \
    "no socket could be created")                                                               \
  X(kResolve, 2, kConnect, "Connect: the host name did not resolve",                            \
    "the host name did not resolve")                                                            \
  X(kAddressFamily, 3, kConnect, "SOCKS4: the name has no IPv4 address",                        \
    "the host resolved to no usable address")                                                   \
  X(kConnect, 4, kConnect, "Connect: refused, failed or timed out",                             \
    "the connection was refused or timed out")                                                  \
  X(kIoTimeoutNoSocket, 5, kTimeout, "SetIoTimeout: no socket created yet",                     \
    "no socket for the time-out")                                                               \
  X(kIoTimeoutRange, 6, kTimeout, "SetIoTimeout: value outside 6..300", "time-out out of range") \
  X(kSendNotConnected, 7, kSend, "SendAll: not connected", "not connected when sending")        \
  X(kSendZero, 8, kSend, "SendAll: a send returned 0 (closed)",                                 \
    "the connection closed while sending")                                                      \
  X(kSendFailed, 9, kSend, "SendAll: a send failed or timed out (closed)",                      \
    "sending failed or timed out")                                                              \
  X(kSendLength, 10, kSend, "SendAll: length 0 or negative, or no data", "nothing to send")     \
  X(kReceiveNotConnected, 11, kReceive, "Receive: not connected",                               \
    "not connected when receiving")                                                             \
  X(kReceiveArguments, 12, kReceive, "Receive: no buffer, or size <= 0",                        \
    "no buffer to receive into")                                                                \
  X(kReceiveFailed, 13, kReceive, "Receive: failed or timed out (closed)",                      \
    "receiving failed or timed out")                                                            \
  X(kReceiveClosed, 14, kReceive, "Receive: the peer closed (closed)",                          \
    "the peer closed the connection")

// A row of the lists of every layer as a constant of its namespace.
#define ORVO_ERROR_CONSTANT(name, value, ...) constexpr std::int32_t name = value;

// Last-error codes of the socket layer.
namespace socket_error {
ORVO_SOCKET_ERRORS(ORVO_ERROR_CONSTANT)
}  // namespace socket_error

// Why the operating system failed the socket step that reported socketCode,
// kept beside the last-error code so that an error line can say what the
// system saw (net/error_text.h tells whether it explains the current code).
// For a refused TLS handshake: what the TLS library found wrong with the
// server's certificate.
struct SystemCause {
  std::int32_t socketCode = 0;  // the socket_error (or TLS) code it came with; 0 none yet
  platform::NetError error = platform::NetError::kNone;  // kNone: no system error behind it
  std::string host;             // for kResolve: the name that did not resolve
  platform::CertProblem certificate = platform::CertProblem::kNone;
};
