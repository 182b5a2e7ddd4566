// The words of every last-error code, and when the system's cause explains
// a code. The expected words are the table that orvo-fetch showed before the
// codes' rows were gathered into net/*_errors.h: nothing may drift.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "net/error_text.h"
#include "net/ftp_socket.h"
#include "net/http_socket.h"
#include "net/proxy_socket.h"
#include "net/socket.h"
#include "net/transfer.h"
#include "release/release.h"

namespace {

using platform::NetError;

// Every code any layer sets, with its words.
const std::map<std::int32_t, std::string>& ExpectedWords() {
  static const std::map<std::int32_t, std::string> words = {
      {-5010, "the version cannot be ordered (dotted numbers, optionally with a pre-release part)"},
      {-5009, "the file is not one the checked list names"},
      {-5008, "the address's size= or sha256= is malformed, or differs from another address of its file"},
      {-5007, "the address names no size= and sha256= for its file: a list signed file by file, a "
              "form no longer taken"},
      {-5006, "the addresses carry different signatures: a release has one"},
      {-5005, "the file's bytes are not the ones its address names"},
      {-5003, "the signature is for another version"},
      {-5002, "the release's signature does not hold for this list of files and version under the "
              "release key (a file left out, added or renamed, or another size or digest)"},
      {-5001, "the address's signature is malformed"},
      {-5000, "the address carries no signature, and the release key asks for one"},
      {-4010, "no usable proxy for the address"},
      {-4009, "refused a redirect from https:// to an unprotected address"},
      {-4008, "the address names a folder, not a file"},
      {-4007, "the address names no file (nothing after the host)"},
      {-4006, "the address's port is not a number"},
      {-4005, "the address's host is malformed (an IPv6 address needs brackets)"},
      {-4004, "the address's user name or password is malformed or too long"},
      {-4003, "address too long (8192 bytes at most)"},
      {-4002, "out of memory"},
      {-4001, "too many redirects"},
      {-4000, "not an http://, https:// or ftp:// address"},
      {-3001, "the server could not be reached"},
      {-3000, "the proxy could not be reached"},
      {-313, "FTP: the data connection closed before the whole file came"},
      {-312, "FTP: the file changed on the server during the transfer"},
      {-311, "FTP: the listing gave no size (LIST)"},
      {-310, "FTP: the server reported the transfer failed"},
      {-309, "FTP: a reply too long or of too many lines"},
      {-308, "FTP: the server cannot continue at the offset (REST)"},
      {-307, "FTP: the server refused to send the file (RETR)"},
      {-306, "FTP: a malformed answer to PASV"},
      {-305, "FTP: the server refused passive mode (PASV)"},
      {-304, "FTP: the server refused binary mode (TYPE I)"},
      {-303, "FTP: the server refused the login"},
      {-302, "FTP: the server did not greet with 220"},
      {-301, "FTP: a command too long or unsafe to send"},
      {-300, "FTP: the address holds line breaks or NUL bytes"},
      {-231, "HTTP: the server answered the download with 304 Not Modified, which carries no file"},
      {-230, "HTTP: the server answered the download without the file"},
      {-229, "HTTPS: the server's key exchange is too weak"},
      {-228, "HTTPS: the server's certificate has too weak a key"},
      {-227, "HTTPS: the server's certificate is signed with too weak a digest"},
      {-226, "HTTPS: the server speaks only protocols older than TLS 1.2"},
      {-225, "HTTPS: TLS could not be set up (is the CA file readable?)"},
      {-224, "HTTPS: the connection failed during the TLS handshake"},
      {-223, "HTTPS: the TLS handshake failed (no common protocol version or cipher)"},
      {-222, "HTTPS: the server's certificate has expired or is not yet valid"},
      {-221, "HTTPS: the server's certificate is for another name"},
      {-220, "HTTPS: the server's certificate is not trusted"},
      {-219, "HTTP: the server refused the login"},
      {-215, "HTTPS: the HTTP proxy refused the tunnel (CONNECT)"},
      {-214, "HTTP: a Content-Length too long to be one"},
      {-213, "HTTP: an invalid or contradictory Content-Length"},
      {-212, "HTTP: the body is compressed or encoded (Content-Encoding)"},
      {-211, "HTTP: a malformed status line"},
      {-210, "HTTP: a NUL byte in the response header"},
      {-209, "HTTP: response header too large"},
      {-208, "HTTP: the server answered the download with a failure status"},
      {-207, "HTTP: the request is too long"},
      {-206, "HTTP: the body was cut short"},
      {-205, "HTTP: an unsupported transfer coding"},
      {-204, "HTTP: the server cannot continue at the offset"},
      {-203, "HTTP: the server answered with a failure status (such as 404)"},
      {-202, "HTTP: no valid answer from the server"},
      {-201, "HTTP: a redirect without a target"},
      {-200, "the server gave no length"},
      {1, "no socket could be created"},
      {2, "the host name did not resolve"},
      {3, "the host resolved to no usable address"},
      {4, "the connection was refused or timed out"},
      {5, "no socket for the time-out"},
      {6, "time-out out of range"},
      {7, "not connected when sending"},
      {8, "the connection closed while sending"},
      {9, "sending failed or timed out"},
      {10, "nothing to send"},
      {11, "not connected when receiving"},
      {12, "no buffer to receive into"},
      {13, "receiving failed or timed out"},
      {14, "the peer closed the connection"},
      {257, "SOCKS proxy unreachable: no socket could be created"},
      {258, "SOCKS proxy unreachable: the host name did not resolve"},
      {259, "SOCKS proxy unreachable: the host resolved to no usable address"},
      {260, "SOCKS proxy unreachable: the connection was refused or timed out"},
      {768, "SOCKS5: the method request could not be sent"},
      {1024, "SOCKS5: no answer to the method request"},
      {1280, "SOCKS5: the proxy does not speak SOCKS5"},
      {1536, "SOCKS5: the proxy accepts none of our login methods"},
      {1792, "SOCKS5: the proxy chose an unknown login method"},
      {2048, "SOCKS5: the proxy asks for GSSAPI, which is not supported"},
      {2311, "SOCKS5: user name and password not sent: not connected when sending"},
      {2312, "SOCKS5: user name and password not sent: the connection closed while sending"},
      {2313, "SOCKS5: user name and password not sent: sending failed or timed out"},
      {2314, "SOCKS5: user name and password not sent: nothing to send"},
      {2560, "SOCKS5: no answer to the user name and password"},
      {2816, "SOCKS5: a malformed answer to the user name and password"},
      {3072, "SOCKS5: the proxy rejected the user name or password"},
      {3840, "SOCKS5: the answer to CONNECT was cut short"},
      {4096, "SOCKS5: a malformed answer to CONNECT"},
      {4352, "SOCKS5: general proxy failure"},
      {4608, "SOCKS5: connection not allowed by the proxy's rules"},
      {4864, "SOCKS5: network unreachable"},
      {5120, "SOCKS5: host unreachable"},
      {5376, "SOCKS5: connection refused by the target"},
      {5632, "SOCKS5: TTL expired"},
      {5888, "SOCKS5: command not supported"},
      {6144, "SOCKS5: address type not supported"},
      {6400, "SOCKS5: the proxy refused the connection"},
      {6663, "SOCKS5: CONNECT not sent: not connected when sending"},
      {6664, "SOCKS5: CONNECT not sent: the connection closed while sending"},
      {6665, "SOCKS5: CONNECT not sent: sending failed or timed out"},
      {6666, "SOCKS5: CONNECT not sent: nothing to send"},
      {6923, "SOCKS5: no answer to CONNECT: not connected when receiving"},
      {6924, "SOCKS5: no answer to CONNECT: no buffer to receive into"},
      {6925, "SOCKS5: no answer to CONNECT: receiving failed or timed out"},
      {6926, "SOCKS5: no answer to CONNECT: the peer closed the connection"},
      {7168, "SOCKS: a host name, user name or password is too long"},
      {7424, "SOCKS4: the proxy rejected the request"},
      {7680, "SOCKS4: a malformed answer from the proxy"},
      {7936, "SOCKS: an unknown SOCKS version was asked for"},
      {8192, "SOCKS4: the proxy cannot reach an IPv6 address (use SOCKS5)"},
  };
  return words;
}

// Each code has exactly its old words; every other code in a wide range
// around the layers' codes is unknown. The release's codes are the release
// layer's to word: the transfer library knows none of them.
TEST(ErrorWordsTest, EveryCodeKeepsItsWordsAndNoOtherCodeHasAny) {
  const auto& expected = ExpectedWords();
  for (std::int32_t code = -10000; code <= 20000; ++code) {
    const auto found = expected.find(code);
    const std::string words = found == expected.end() ? "unknown error" : found->second;
    EXPECT_EQ(release::DescribeReleaseError(code), words) << "code " << code;
    const bool releases = code <= -5000 && code > -6000;
    EXPECT_EQ(DescribeTransferError(code), releases ? "unknown error" : words) << "code " << code;
  }
}

TEST(ErrorWordsTest, ConnectAndTunnelCausesAddTheirWords) {
  const struct {
    std::int32_t code, cause;
    const char* words;
  } rows[] = {
      {protocol_error::kServerConnect, socket_error::kConnect,
       "the server could not be reached: the connection was refused or timed out"},
      {protocol_error::kProxyConnect, socks_error::kProxyConnectOffset + socket_error::kResolve,
       "the proxy could not be reached: SOCKS proxy unreachable: the host name did not resolve"},
      {protocol_error::kServerConnect, 0, "the server could not be reached"},
      {http_error::kTunnelRefused, 407,
       "HTTPS: the HTTP proxy refused the tunnel (CONNECT), answering 407 (proxy authentication "
       "required)"},
      {http_error::kTunnelRefused, 403,
       "HTTPS: the HTTP proxy refused the tunnel (CONNECT), answering 403 (forbidden)"},
      {http_error::kTunnelRefused, 502,
       "HTTPS: the HTTP proxy refused the tunnel (CONNECT), answering 502 (proxy or target "
       "failure)"},
      {http_error::kTunnelRefused, 301,
       "HTTPS: the HTTP proxy refused the tunnel (CONNECT), answering 301"},
      {http_error::kNoFile, 204, "HTTP: the server answered the download without the file, answering 204"},
      // A cause means nothing to other codes.
      {http_error::kStatusFailed, 404,
       "HTTP: the server answered with a failure status (such as 404)"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(DescribeTransferError(row.code, row.cause), row.words) << row.code << "/" << row.cause;
}

// The system's cause is shown only under a code that stands on the socket
// code it came with: directly, stacked by SOCKS, or as the connect cause of
// -3000/-3001. A cause left from an earlier failure says nothing.
TEST(SystemCauseWordsTest, ACauseExplainsOnlyTheCodesOnItsSocketCode) {
  const struct {
    const char* what;
    std::int32_t code, connectCause;
    SystemCause cause;
    const char* words;
  } rows[] = {
      {"plain", socket_error::kConnect, 0, {socket_error::kConnect, NetError::kRefused, ""},
       "connection refused"},
      {"server connect", protocol_error::kServerConnect, socket_error::kConnect,
       {socket_error::kConnect, NetError::kHostUnreachable, ""}, "no route to host"},
      {"through SOCKS", protocol_error::kServerConnect,
       socks_error::kProxyConnectOffset + socket_error::kConnect,
       {socket_error::kConnect, NetError::kTimedOut, ""}, "timed out"},
      {"SOCKS reply lost", socks_error::kConnectReceiveOffset + socket_error::kReceiveFailed, 0,
       {socket_error::kReceiveFailed, NetError::kReset, ""}, "connection reset"},
      {"name", protocol_error::kProxyConnect, socket_error::kResolve,
       {socket_error::kResolve, NetError::kNameNotFound, "nosuch.invalid"},
       "name not found: nosuch.invalid"},
      {"no system error", socket_error::kReceiveClosed, 0,
       {socket_error::kReceiveClosed, NetError::kNone, ""}, ""},
      {"another socket code", socket_error::kSendFailed, 0,
       {socket_error::kConnect, NetError::kRefused, ""}, ""},
      {"a protocol code on top", http_error::kNoStatusLine, 0,
       {socket_error::kReceiveFailed, NetError::kReset, ""}, ""},
      {"a SOCKS answer", protocol_error::kServerConnect, socks_error::kAuthRejected,
       {socket_error::kConnect, NetError::kRefused, ""}, ""},
      // The send offset stacks the send codes only.
      {"not a stacked code", socks_error::kConnectSendOffset + socket_error::kReceiveFailed, 0,
       {socket_error::kReceiveFailed, NetError::kReset, ""}, ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(DescribeSystemCause(row.code, row.connectCause, row.cause), row.words) << row.what;
}

}  // namespace
