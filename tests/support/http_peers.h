// HTTP peers on loopback: a scripted server that answers each connection
// with bytes of the test's own; nginx serving a root folder of the test's
// own; tinyproxy as an HTTP proxy. For the real peers, everything a peer
// needs (configuration, root, logs, temp folders, pid file) lives in one
// TempDir that goes with the object, and the process is stopped by the
// destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"

namespace testsupport {

// One connection of a ScriptedHttpServer: the request is read up to its
// empty line (and kept), then the reply is sent, whole or byte by byte, and
// the connection closed.
struct HttpStep {
  std::string reply;
  bool bytewise = false;
};

class ScriptedHttpServer {
 public:
  // Serves exactly steps.size() connections, one after another.
  explicit ScriptedHttpServer(std::vector<HttpStep> steps);
  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:PORT" followed by path.
  std::string Url(const std::string& path) const;
  // The requests as received, one per connection; waits for all connections
  // (at most kWaitMs each).
  std::vector<std::string> Requests();

 private:
  std::vector<HttpStep> steps_;
  std::vector<std::string> requests_;
  ScriptedServer server_;  // last: its thread uses the members above
};

// One line of the nginx access log, in the format the starter configures.
struct NginxLogEntry {
  std::string request;  // "GET /f HTTP/1.1"
  int status = 0;
  std::string range;    // the Range header sent, "-" when none
  std::string cookie;   // the Cookie header sent, "-" when none
  std::string referer;  // the Referer header sent, "-" when none
  std::int64_t bytesSent = 0;
  std::string ifRange;  // the If-Range header sent, "-" when none
  // nginx's serial number of the connection, and which request on it this
  // was (1 for the first): kept connections show as one number counting up.
  std::int64_t connection = 0;
  int connectionRequests = 0;
  // Over TLS only ("" otherwise): "r" for a resumed session, "." for a new
  // one; the SNI name the client sent, "-" when it sent none.
  std::string sessionReused;
  std::string serverName;
};

// How to start nginx, beyond the server block's own text.
struct NginxOptions {
  std::string serverText;   // as for NginxPeer::Start(serverText)
  std::string certificate;  // with key: the port speaks TLS with this PEM certificate
  std::string key;
  std::string protocols;    // ssl_protocols, e.g. "TLSv1.2"; empty: nginx's own choice
  bool ipv6 = false;        // listen on [::1] too, on the same port
  // Listen on [::1] alone. 127.0.0.1 on that port stays bound without a
  // listener while the peer runs, so that a client trying it is refused at
  // once and nobody else can serve there; Url() names [::1].
  bool ipv6Only = false;
};

class NginxPeer {
 public:
  // Writes nginx.conf with serverText inside the one server block (location
  // blocks, directives; the block already sets "root" to root()) and starts
  // nginx in the foreground on a free port of 127.0.0.1. The access log
  // shows request, status, Range, Cookie, Referer and body bytes (LogEntries).
  // nullptr (reason in *error) when it cannot start.
  static std::unique_ptr<NginxPeer> Start(const std::string& serverText = "",
                                          std::string* error = nullptr);
  // The same with options; over TLS the log also shows $ssl_session_reused
  // and $ssl_server_name, and a session cache lets clients resume.
  static std::unique_ptr<NginxPeer> Start(const NginxOptions& options,
                                          std::string* error = nullptr);
  ~NginxPeer();
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // The folder served at "/".
  const std::string& root() const { return root_; }
  const std::string& accessLogPath() const { return accessLog_; }
  const std::string& errorLogPath() const { return errorLog_; }
  const TempDir& dir() const { return dir_; }

  // "http://127.0.0.1:PORT" ("https://" over TLS; "[::1]" when listening
  // there alone) followed by path (which begins with '/').
  std::string Url(const std::string& path) const;
  // Writes a file below root() (relative path, folders made as needed).
  bool WriteRootFile(const std::string& relativePath, const std::string& content) const;
  std::string AccessLog() const;
  std::vector<NginxLogEntry> LogEntries() const;

 private:
  NginxPeer() = default;
  TempDir dir_;
  std::string root_;
  std::string accessLog_;
  std::string errorLog_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::unique_ptr<ClosedPort> closedV4_;  // with ipv6Only
  PeerProcess process_;
};

// tinyproxy on a free port of 127.0.0.1, allowing 127.0.0.1 only.
class TinyproxyPeer {
 public:
  static std::unique_ptr<TinyproxyPeer> Start(std::string* error = nullptr);
  ~TinyproxyPeer();
  TinyproxyPeer(const TinyproxyPeer&) = delete;
  TinyproxyPeer& operator=(const TinyproxyPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string Log() const;

 private:
  TinyproxyPeer() = default;
  TempDir dir_;
  std::string logPath_;
  std::uint16_t port_ = 0;
  PeerProcess process_;
};

}  // namespace testsupport
