// The proxy layer's last-error codes, one row each (see socket_errors.h for
// the columns), with their constants; net/error_text.cpp makes the words.
#pragma once

#include "net/socket_errors.h"

// Codes of the SOCKS handshake. X(name, value, when, words)
#define ORVO_SOCKS_ERRORS(X)                                                                     \
  X(kMethodSend, 768, "method request not sent", "SOCKS5: the method request could not be sent") \
  X(kMethodReply, 1024, "method reply not 2 whole bytes (cut short, receive failed)",            \
    "SOCKS5: no answer to the method request")                                                   \
  X(kMethodVersion, 1280, "method reply version not 5", "SOCKS5: the proxy does not speak SOCKS5") \
  X(kNoAcceptableMethod, 1536, "method reply 05 FF",                                             \
    "SOCKS5: the proxy accepts none of our login methods")                                       \
  X(kUnknownMethod, 1792, "proxy chose a method we did not offer",                               \
    "SOCKS5: the proxy chose an unknown login method")                                           \
  X(kGssapiMethod, 2048, "proxy chose GSSAPI (01), not supported",                               \
    "SOCKS5: the proxy asks for GSSAPI, which is not supported")                                 \
  X(kAuthReply, 2560, "auth reply not 2 whole bytes",                                            \
    "SOCKS5: no answer to the user name and password")                                           \
  X(kAuthVersion, 2816, "auth reply version not 1",                                              \
    "SOCKS5: a malformed answer to the user name and password")                                  \
  X(kAuthRejected, 3072, "credentials rejected (status not 0)",                                  \
    "SOCKS5: the proxy rejected the user name or password")                                      \
  X(kConnectReplyShort, 3840, "CONNECT reply cut short after its first bytes",                   \
    "SOCKS5: the answer to CONNECT was cut short")                                               \
  X(kConnectReplyBad, 4096,                                                                      \
    "CONNECT reply version not 5, reserved not 0, or unknown address type; also the base of "    \
    "4096 + 256 * reply code for codes 1..8 (ORVO_SOCKS5_REPLIES)",                              \
    "SOCKS5: a malformed answer to CONNECT")                                                     \
  X(kConnectReplyOther, 6400, "CONNECT reply code above 8",                                      \
    "SOCKS5: the proxy refused the connection")                                                  \
  X(kRequestTooLong, 7168,                                                                       \
    "a host name, user name or password does not fit its SOCKS message; nothing was sent",       \
    "SOCKS: a host name, user name or password is too long")                                     \
  X(kSocks4Rejected, 7424, "SOCKS4/4a reply: request rejected (5B, 5C, 5D)",                     \
    "SOCKS4: the proxy rejected the request")                                                    \
  X(kSocks4ReplyBad, 7680, "SOCKS4/4a reply version not 0",                                      \
    "SOCKS4: a malformed answer from the proxy")                                                 \
  X(kUnknownMode, 7936, "a SOCKS mode we do not speak; nothing was sent",                        \
    "SOCKS: an unknown SOCKS version was asked for")                                             \
  X(kSocks4NoIPv6, 8192, "SOCKS4 cannot carry an IPv6 target; nothing sent",                     \
    "SOCKS4: the proxy cannot reach an IPv6 address (use SOCKS5)")

// Offsets to which a SOCKS step adds the code that a connect, send or
// receive of COrvoSocket reported: each socket code of the step gives one
// code, whose words are the prefix and the socket code's own.
// X(name, value, step, when, prefix)
#define ORVO_SOCKS_STACKED_ERRORS(X)                                                              \
  X(kProxyConnectOffset, 256, kConnect, "Connect: + 1..4, the proxy itself unreachable",         \
    "SOCKS proxy unreachable: ")                                                                 \
  X(kAuthSendOffset, 2304, kSend, "+ 7..10, credentials not sent",                               \
    "SOCKS5: user name and password not sent: ")                                                 \
  X(kConnectSendOffset, 6656, kSend, "+ 7..10, CONNECT request not sent",                        \
    "SOCKS5: CONNECT not sent: ")                                                                \
  X(kConnectReceiveOffset, 6912, kReceive, "+ 11..14, no byte of the CONNECT reply",             \
    "SOCKS5: no answer to CONNECT: ")

// The SOCKS5 CONNECT reply codes 1..8 (RFC 1928), each reported as
// kConnectReplyBad + 256 * reply. X(reply, words)
#define ORVO_SOCKS5_REPLIES(X)                                          \
  X(1, "SOCKS5: general proxy failure")                                 \
  X(2, "SOCKS5: connection not allowed by the proxy's rules")           \
  X(3, "SOCKS5: network unreachable")                                   \
  X(4, "SOCKS5: host unreachable")                                      \
  X(5, "SOCKS5: connection refused by the target")                      \
  X(6, "SOCKS5: TTL expired")                                           \
  X(7, "SOCKS5: command not supported")                                 \
  X(8, "SOCKS5: address type not supported")

// Codes of the HTTP and FTP sockets' connect. Each replaces every lower code
// (kept as the connect cause) when that connect fails. X(name, value, when, words)
#define ORVO_PROTOCOL_ERRORS(X)                                                      \
  X(kProxyConnect, -3000, "the protocol's own proxy could not be reached",           \
    "the proxy could not be reached")                                                \
  X(kServerConnect, -3001, "the server (or data port) could not be reached",         \
    "the server could not be reached")

// Last-error codes of the proxy layer. Each replaces the last-error code; the
// "offset" ones are added to the code that the failed connect, send or
// receive of COrvoSocket reported.
namespace socks_error {
ORVO_SOCKS_ERRORS(ORVO_ERROR_CONSTANT)
ORVO_SOCKS_STACKED_ERRORS(ORVO_ERROR_CONSTANT)
}  // namespace socks_error

namespace protocol_error {
ORVO_PROTOCOL_ERRORS(ORVO_ERROR_CONSTANT)
}  // namespace protocol_error
