// Real SOCKS proxies on loopback for the "through SOCKS" tests: dante (SOCKS4
// and SOCKS5, optionally with user name/password through PAM), microsocks
// (SOCKS5, optionally with user name/password) and OpenSSH's dynamic
// forwarding (the one SOCKS4a proxy here; also SOCKS4 and SOCKS5, no auth).
//
// Each starter returns a running proxy on 127.0.0.1 or nullptr, with the
// reason in *error. The proxy, and every process and file that it needed,
// goes when the object is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"

namespace testsupport {

class SocksPeer {
 public:
  SocksPeer() = default;
  ~SocksPeer();
  SocksPeer(const SocksPeer&) = delete;
  SocksPeer& operator=(const SocksPeer&) = delete;

  // The port the proxy listens on (127.0.0.1, or ::1 where its starter says so).
  std::uint16_t port() const { return port_; }
  // Where the proxy's configuration and logs live.
  const TempDir& dir() const { return dir_; }
  // The proxy's log (the last process started), for failure messages.
  std::string Log() const;

 private:
  friend struct SocksPeerStarter;
  TempDir dir_;
  std::uint16_t port_ = 0;
  // Started in order, stopped in reverse (the ssh client before its sshd).
  std::vector<std::unique_ptr<PeerProcess>> processes_;
  std::string logPath_;
  std::function<void()> cleanup_;
};

// dante without authentication: SOCKS4 and SOCKS5 (it refuses SOCKS4a).
std::unique_ptr<SocksPeer> StartDante(std::string* error = nullptr);

// The same, also reaching IPv6 targets from ::1: its SOCKS5 reply to such a
// target names an IPv6 address (address type 4, 22 bytes in all).
std::unique_ptr<SocksPeer> StartDanteToBothFamilies(std::string* error = nullptr);

// dante that asks SOCKS5 clients for user name and password, checked by PAM
// against a private database (a file in /etc/pam.d for the proxy's lifetime).
std::unique_ptr<SocksPeer> StartDanteWithPassword(const std::string& user,
                                                  const std::string& password,
                                                  std::string* error = nullptr);

// microsocks: SOCKS5; with a user name, it asks for user name and password.
std::unique_ptr<SocksPeer> StartMicrosocks(const std::string& user = "",
                                           const std::string& password = "",
                                           std::string* error = nullptr);

// microsocks without authentication listening on ::1 alone.
std::unique_ptr<SocksPeer> StartMicrosocksOnIPv6(std::string* error = nullptr);

// A private sshd and `ssh -N -D` to it: SOCKS4, SOCKS4a and SOCKS5 without
// authentication.
std::unique_ptr<SocksPeer> StartSshSocks(std::string* error = nullptr);

// A relay on a free port of 127.0.0.1 in front of a proxy on 127.0.0.1:target:
// every connection is passed on both ways, each on a thread of its own (an
// FTP data connection runs beside its control connection), and what the
// client sent is kept: the request bytes the proxy received.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::uint16_t target);
  ~RecordingRelay();
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // What the client sent on each connection, in the order they were
  // accepted; waits until every connection accepted so far has ended (at
  // most kWaitMs of silence each).
  std::vector<std::string> Sent();

 private:
  void Relay(int client, std::size_t index);

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace testsupport
