// More real HTTP peers on loopback, beside nginx (http_peers.h): Apache,
// lighttpd and webfs serving a root folder of the test's own, and squid as
// an HTTP proxy. Each runs in the foreground from a configuration of its own in a
// TempDir that goes with the object, binds 127.0.0.1 on a free port, and is
// stopped by the destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"

namespace testsupport {

// One request as the server logged it.
struct WebLogEntry {
  std::string request;  // "GET /f.bin HTTP/1.1"; for squid "GET http://host:port/f.bin"
  int status = 0;
  std::string range;    // the Range header received, "-" when none
};

class WebPeer {
 public:
  // apache2 -X from its own configuration. configText goes at the end of
  // httpd.conf (<Location> blocks, directives).
  static std::unique_ptr<WebPeer> StartApache(const std::string& configText = "",
                                              std::string* error = nullptr);
  // lighttpd -D; configText goes at the end of lighttpd.conf.
  static std::unique_ptr<WebPeer> StartLighttpd(const std::string& configText = "",
                                                std::string* error = nullptr);
  // webfsd -F, a small static server that answers a range starting at a
  // file's end with "206" and "Content-Range: bytes N-(N-1)/N". It has no
  // configuration file; its requests come from its trace.
  static std::unique_ptr<WebPeer> StartWebfs(std::string* error = nullptr);
  ~WebPeer();
  WebPeer(const WebPeer&) = delete;
  WebPeer& operator=(const WebPeer&) = delete;

  const std::string& name() const { return name_; }
  std::uint16_t port() const { return port_; }
  const std::string& root() const { return root_; }
  // "http://127.0.0.1:PORT" followed by path (which begins with '/').
  std::string Url(const std::string& path) const;
  // Writes a file below root() that the server's workers can read.
  bool WriteRootFile(const std::string& relativePath, const std::string& content) const;
  // Every request served so far, in order. Apache's access log is written
  // at once; lighttpd buffers its access log for a second, so its requests
  // are read from the request and response heads it traces to its error log.
  std::vector<WebLogEntry> LogEntries() const;
  // The server's own logs, for failure messages.
  std::string Log() const;

 private:
  enum class Kind { kApache, kLighttpd, kWebfs };
  WebPeer() = default;
  static std::unique_ptr<WebPeer> Start(Kind kind, const std::string& configText,
                                        std::string* error);
  Kind kind_ = Kind::kApache;
  std::string name_;
  TempDir dir_;
  std::string root_;
  std::string accessLog_;
  std::string errorLog_;
  std::uint16_t port_ = 0;
  PeerProcess process_;
};

// squid as a plain HTTP proxy for clients on 127.0.0.1, caching nothing.
// It takes about a second to stop: start one per test suite.
class SquidPeer {
 public:
  static std::unique_ptr<SquidPeer> Start(std::string* error = nullptr);
  ~SquidPeer();
  SquidPeer(const SquidPeer&) = delete;
  SquidPeer& operator=(const SquidPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // The requests squid forwarded (or refused), in order.
  std::vector<WebLogEntry> LogEntries() const;
  std::string Log() const;

 private:
  SquidPeer() = default;
  TempDir dir_;
  std::string accessLog_;
  std::uint16_t port_ = 0;
  PeerProcess process_;
};

// Servers write a request's log line after they answered it, so a client
// may be done before the line is there: waits until condition() holds, at
// most waitMs, looking again every few milliseconds. False when it never did.
bool WaitUntil(const std::function<bool()>& condition, int waitMs = kWaitMs);

}  // namespace testsupport
