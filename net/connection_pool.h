// ConnectionPool: live connections kept between requests, so that the next
// request to the same place skips the connect, the proxy handshakes and the
// TLS handshake. A connection is put back only once its answer was read to
// its end and the server did not ask to close it; the next request to the
// same key takes it.
//
// Keys name everything the connection stands for: the scheme, the host and
// port, the proxies on the way and the TLS trust, or for an FTP control
// connection its login (net/http_base.cpp and net/ftp_base.cpp build
// them). A connection that the server closed while idle is dropped when it
// is asked for. Bounds: one idle connection per key, at
// most kMaxIdle in all (the one idle longest goes first), each closed after
// kIdleMs idle (by platform::MonotonicMs, looked at on every Put and Take),
// and all of them at the end of the run (CloseAll). Thread-safe.
//
// The pool also keeps one TLS context per trust (CA file): its session
// cache lets a new connection to a server resume the session of the last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket.h"
#include "platform/tls.h"

class ConnectionPool {
 public:
  static constexpr std::size_t kMaxIdle = 8;
  static constexpr std::int64_t kIdleMs = 30 * 1000;

  ConnectionPool() = default;
  ~ConnectionPool() { CloseAll(); }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The pool of the process, which the transfer objects use.
  static ConnectionPool& Shared();

  // Keeps connection idle under key. Closes the one idle before under the
  // same key, and the one idle longest when the pool is full.
  void Put(const std::string& key, std::unique_ptr<LiveConnection> connection);
  // The connection idle under key, or null (also when the one there was
  // closed by its peer meanwhile).
  std::unique_ptr<LiveConnection> Take(const std::string& key);
  // Closes every idle connection; the TLS sessions stay to be resumed.
  void CloseIdle();
  // Closes every idle connection and forgets the TLS sessions: the end of a run.
  void CloseAll();
  std::size_t IdleCount();

  // The TLS context for the trust of caFile ("" the system's store), made on
  // first use; null with *detail when it cannot be set up.
  std::shared_ptr<platform::TlsContext> TlsContextFor(const std::string& caFile,
                                                      std::string* detail);

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<LiveConnection> connection;
    std::int64_t since;  // monotonic ms
  };
  // Moves the connections idle for kIdleMs or longer into *closing.
  void TakeExpired(std::int64_t now, std::vector<Idle>* closing);

  std::mutex mutex_;
  std::vector<Idle> idle_;  // the one idle longest first
  std::map<std::string, std::shared_ptr<platform::TlsContext>> tls_;
};
