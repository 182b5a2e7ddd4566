#include "net/error_text.h"

#include <map>
#include <utility>

#include "net/ftp_socket.h"
#include "net/http_socket.h"
#include "net/proxy_socket.h"
#include "net/socket.h"
#include "net/transfer.h"

namespace {

using Table = std::map<std::int32_t, std::string>;

// Every code any layer sets, with its words: the one table.
Table MakeTable() {
  Table t;
  {
    using namespace socket_error;
    t[kCreateSocket] = "no socket could be created";
    t[kResolve] = "the host name did not resolve";
    t[kAddressFamily] = "the host resolved to no usable address";
    t[kConnect] = "the connection was refused or timed out";
    t[kIoTimeoutNoSocket] = "no socket for the time-out";
    t[kIoTimeoutRange] = "time-out out of range";
    t[kSendNotConnected] = "not connected when sending";
    t[kSendZero] = "the connection closed while sending";
    t[kSendFailed] = "sending failed or timed out";
    t[kSendLength] = "nothing to send";
    t[kReceiveNotConnected] = "not connected when receiving";
    t[kReceiveArguments] = "no buffer to receive into";
    t[kReceiveFailed] = "receiving failed or timed out";
    t[kReceiveClosed] = "the peer closed the connection";
  }
  {
    using namespace socks_error;
    // Codes a SOCKS step reports on top of the socket code behind it.
    const struct {
      std::int32_t offset, low, high;
      const char* what;
    } stacked[] = {
        {kProxyConnectOffset, 1, 4, "SOCKS proxy unreachable: "},
        {kAuthSendOffset, 7, 10, "SOCKS5: user name and password not sent: "},
        {kConnectSendOffset, 7, 10, "SOCKS5: CONNECT not sent: "},
        {kConnectReceiveOffset, 11, 14, "SOCKS5: no answer to CONNECT: "},
    };
    for (const auto& s : stacked)
      for (std::int32_t code = s.low; code <= s.high; ++code) t[s.offset + code] = s.what + t[code];
    t[kMethodSend] = "SOCKS5: the method request could not be sent";
    t[kMethodReply] = "SOCKS5: no answer to the method request";
    t[kMethodVersion] = "SOCKS5: the proxy does not speak SOCKS5";
    t[kNoAcceptableMethod] = "SOCKS5: the proxy accepts none of our login methods";
    t[kUnknownMethod] = "SOCKS5: the proxy chose an unknown login method";
    t[kGssapiMethod] = "SOCKS5: the proxy asks for GSSAPI, which is not supported";
    t[kAuthReply] = "SOCKS5: no answer to the user name and password";
    t[kAuthVersion] = "SOCKS5: a malformed answer to the user name and password";
    t[kAuthRejected] = "SOCKS5: the proxy rejected the user name or password";
    t[kConnectReplyShort] = "SOCKS5: the answer to CONNECT was cut short";
    t[kConnectReplyBad] = "SOCKS5: a malformed answer to CONNECT";
    t[kConnectReplyBad + 256 * 1] = "SOCKS5: general proxy failure";
    t[kConnectReplyBad + 256 * 2] = "SOCKS5: connection not allowed by the proxy's rules";
    t[kConnectReplyBad + 256 * 3] = "SOCKS5: network unreachable";
    t[kConnectReplyBad + 256 * 4] = "SOCKS5: host unreachable";
    t[kConnectReplyBad + 256 * 5] = "SOCKS5: connection refused by the target";
    t[kConnectReplyBad + 256 * 6] = "SOCKS5: TTL expired";
    t[kConnectReplyBad + 256 * 7] = "SOCKS5: command not supported";
    t[kConnectReplyBad + 256 * 8] = "SOCKS5: address type not supported";
    t[kConnectReplyOther] = "SOCKS5: the proxy refused the connection";
    t[kRequestTooLong] = "SOCKS: a host name, user name or password is too long";
    t[kSocks4Rejected] = "SOCKS4: the proxy rejected the request";
    t[kSocks4ReplyBad] = "SOCKS4: a malformed answer from the proxy";
    t[kUnknownMode] = "SOCKS: an unknown SOCKS version was asked for";
    t[kSocks4NoIPv6] = "SOCKS4: the proxy cannot reach an IPv6 address (use SOCKS5)";
  }
  t[protocol_error::kProxyConnect] = "the proxy could not be reached";
  t[protocol_error::kServerConnect] = "the server could not be reached";
  {
    using namespace http_error;
    t[kNoLength] = "the server gave no length";
    t[kRedirectWithoutLocation] = "HTTP: a redirect without a target";
    t[kNoStatusLine] = "HTTP: no valid answer from the server";
    t[kStatusFailed] = "HTTP: the server answered with a failure status (such as 404)";
    t[kRangeNotHonoured] = "HTTP: the server cannot continue at the offset";
    t[kTransferCoding] = "HTTP: an unsupported transfer coding";
    t[kBodyIncomplete] = "HTTP: the body was cut short";
    t[kRequestTooLong] = "HTTP: the request is too long";
    t[kRetrievalStatus] = "HTTP: the server answered the download with a failure status";
    t[kHeadTooLarge] = "HTTP: response header too large";
    t[kNulInHead] = "HTTP: a NUL byte in the response header";
    t[kBadStatusLine] = "HTTP: a malformed status line";
    t[kContentEncoding] = "HTTP: the body is compressed or encoded (Content-Encoding)";
    t[kBadLength] = "HTTP: an invalid or contradictory Content-Length";
    t[kLengthText] = "HTTP: a Content-Length too long to be one";
    t[kTunnelRefused] = "HTTPS: the HTTP proxy refused the tunnel (CONNECT)";
    t[kTlsUntrusted] = "HTTPS: the server's certificate is not trusted";
    t[kTlsNameMismatch] = "HTTPS: the server's certificate is for another name";
    t[kTlsExpired] = "HTTPS: the server's certificate has expired or is not yet valid";
    t[kTlsHandshake] = "HTTPS: the TLS handshake failed (no common protocol version or cipher)";
    t[kTlsConnection] = "HTTPS: the connection failed during the TLS handshake";
    t[kTlsSetup] = "HTTPS: TLS could not be set up (is the CA file readable?)";
  }
  {
    using namespace ftp_error;
    t[kUnsafeText] = "FTP: the address holds line breaks or NUL bytes";
    t[kCommandRefused] = "FTP: a command too long or unsafe to send";
    t[kGreeting] = "FTP: the server did not greet with 220";
    t[kLoginRefused] = "FTP: the server refused the login";
    t[kTypeRefused] = "FTP: the server refused binary mode (TYPE I)";
    t[kPassiveRefused] = "FTP: the server refused passive mode (PASV)";
    t[kBadPassiveReply] = "FTP: a malformed answer to PASV";
    t[kRetrieveRefused] = "FTP: the server refused to send the file (RETR)";
    t[kRestartRefused] = "FTP: the server cannot continue at the offset (REST)";
    t[kReplyTooLong] = "FTP: a reply too long or of too many lines";
    t[kTransferFailed] = "FTP: the server reported the transfer failed";
    t[kListFailed] = "FTP: the listing gave no size (LIST)";
    t[kFileChanged] = "FTP: the file changed on the server during the transfer";
  }
  {
    using namespace transfer_error;
    t[kUnsupportedUrl] = "not an http://, https:// or ftp:// address";
    t[kTooManyRedirects] = "too many redirects";
    t[kNoMemory] = "out of memory";
    t[kAddressTooLong] = "address too long (8192 bytes at most)";
    t[kBadLogin] = "the address's user name or password is malformed or too long";
    t[kBadHost] = "the address's host is malformed (an IPv6 address needs brackets)";
    t[kBadPort] = "the address's port is not a number";
    t[kNoPath] = "the address names no file (nothing after the host)";
    t[kFolder] = "the address names a folder, not a file";
    t[kDowngrade] = "refused a redirect from https:// to an unprotected address";
  }
  return t;
}

const Table& Words() {
  static const Table table = MakeTable();
  return table;
}

}  // namespace

std::string DescribeTransferError(std::int32_t code, std::int32_t connectCause) {
  const Table& words = Words();
  const auto found = words.find(code);
  if (found == words.end()) return "unknown error";
  const bool connect =
      code == protocol_error::kProxyConnect || code == protocol_error::kServerConnect;
  if (connect && connectCause != 0) return found->second + ": " + DescribeTransferError(connectCause);
  // The proxy's own status, in words of its class.
  if (code == http_error::kTunnelRefused && connectCause != 0)
    return found->second + ", answering " + std::to_string(connectCause) +
           (connectCause == 407 ? " (proxy authentication required)"
            : connectCause == 403 ? " (forbidden)"
            : connectCause >= 500 ? " (proxy or target failure)"
                                  : "");
  return found->second;
}
