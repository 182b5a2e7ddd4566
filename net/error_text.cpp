#include "net/error_text.h"

#include "net/ftp_socket.h"
#include "net/http_socket.h"
#include "net/proxy_socket.h"
#include "net/socket.h"
#include "net/transfer.h"

namespace {

const char* SocketWords(std::int32_t code) {
  using namespace socket_error;
  switch (code) {
    case kCreateSocket: return "no socket could be created";
    case kResolve: return "the host name did not resolve";
    case kAddressFamily: return "the host resolved to no usable address";
    case kConnect: return "the connection was refused or timed out";
    case kIoTimeoutNoSocket: return "no socket for the time-out";
    case kIoTimeoutRange: return "time-out out of range";
    case kSendNotConnected: return "not connected when sending";
    case kSendZero: return "the connection closed while sending";
    case kSendFailed: return "sending failed or timed out";
    case kSendLength: return "nothing to send";
    case kReceiveNotConnected: return "not connected when receiving";
    case kReceiveArguments: return "no buffer to receive into";
    case kReceiveFailed: return "receiving failed or timed out";
    case kReceiveClosed: return "the peer closed the connection";
    default: return nullptr;
  }
}

const char* SocksWords(std::int32_t code) {
  using namespace socks_error;
  switch (code) {
    case kMethodSend: return "SOCKS5: the method request could not be sent";
    case kMethodReply: return "SOCKS5: no answer to the method request";
    case kMethodVersion: return "SOCKS5: the proxy does not speak SOCKS5";
    case kNoAcceptableMethod: return "SOCKS5: the proxy accepts none of our login methods";
    case kUnknownMethod: return "SOCKS5: the proxy chose an unknown login method";
    case kGssapiMethod: return "SOCKS5: the proxy asks for GSSAPI, which is not supported";
    case kAuthReply: return "SOCKS5: no answer to the user name and password";
    case kAuthVersion: return "SOCKS5: a malformed answer to the user name and password";
    case kAuthRejected: return "SOCKS5: the proxy rejected the user name or password";
    case kConnectReplyShort: return "SOCKS5: the answer to CONNECT was cut short";
    case kConnectReplyBad: return "SOCKS5: a malformed answer to CONNECT";
    case kConnectReplyBad + 256 * 1: return "SOCKS5: general proxy failure";
    case kConnectReplyBad + 256 * 2: return "SOCKS5: connection not allowed by the proxy's rules";
    case kConnectReplyBad + 256 * 3: return "SOCKS5: network unreachable";
    case kConnectReplyBad + 256 * 4: return "SOCKS5: host unreachable";
    case kConnectReplyBad + 256 * 5: return "SOCKS5: connection refused by the target";
    case kConnectReplyBad + 256 * 6: return "SOCKS5: TTL expired";
    case kConnectReplyBad + 256 * 7: return "SOCKS5: command not supported";
    case kConnectReplyBad + 256 * 8: return "SOCKS5: address type not supported";
    case kConnectReplyOther: return "SOCKS5: the proxy refused the connection";
    case kRequestTooLong: return "SOCKS: a host name, user name or password is too long";
    default: return nullptr;
  }
}

const char* ProtocolWords(std::int32_t code) {
  switch (code) {
    case protocol_error::kProxyConnect: return "the proxy could not be reached";
    case protocol_error::kServerConnect: return "the server could not be reached";
    case http_error::kNoLength: return "the server gave no length";
    case http_error::kRedirectWithoutLocation: return "HTTP: a redirect without a target";
    case http_error::kNoStatusLine: return "HTTP: no valid answer from the server";
    case http_error::kStatusFailed: return "HTTP: the server answered with a failure status (such as 404)";
    case http_error::kRangeNotHonoured: return "HTTP: the server cannot continue at the offset";
    case http_error::kTransferCoding: return "HTTP: an unsupported transfer coding";
    case http_error::kBodyIncomplete: return "HTTP: the body was cut short";
    case http_error::kRequestTooLong: return "HTTP: the request is too long";
    case ftp_error::kUnsafeText: return "FTP: the address holds line breaks or NUL bytes";
    case ftp_error::kCommandRefused: return "FTP: a command too long or unsafe to send";
    case transfer_error::kUnsupportedUrl: return "not an http:// or ftp:// address";
    case transfer_error::kTooManyRedirects: return "too many redirects";
    case transfer_error::kNoMemory: return "out of memory";
    default: return nullptr;
  }
}

}  // namespace

std::string DescribeTransferError(std::int32_t code, std::int32_t connectCause) {
  using namespace socks_error;
  if (const char* w = SocketWords(code)) return w;
  if (const char* w = SocksWords(code)) return w;
  if (const char* w = ProtocolWords(code)) {
    const bool connect = code == protocol_error::kProxyConnect || code == protocol_error::kServerConnect;
    if (connect && connectCause != 0) return std::string(w) + ": " + DescribeTransferError(connectCause);
    return w;
  }
  // Codes that a layer adds to a lower one: 1..4 connect, 7..10 send, 11..14 receive.
  struct Added {
    std::int32_t offset, low, high;
    const char* what;
  } added[] = {
      {kProxyConnectOffset, 1, 4, "SOCKS proxy unreachable: "},
      {kAuthSendOffset, 7, 10, "SOCKS5: user name and password not sent: "},
      {kConnectSendOffset, 7, 10, "SOCKS5: CONNECT not sent: "},
      {kConnectReceiveOffset, 11, 14, "SOCKS5: no answer to CONNECT: "},
  };
  for (const auto& a : added) {
    const std::int32_t base = code - a.offset;
    if (base >= a.low && base <= a.high) return std::string(a.what) + SocketWords(base);
  }
  return "unknown error";
}
