/*
 * Implements the loopback helpers with POSIX sockets. ListenLoopback opens every listener on a
 * kernel-chosen port, and WaitReadable bounds each read and accept by kWaitMs. ScriptedServer
 * accepts on a thread of its own and hands each socket to the test's script as a ScriptedConn,
 * which closes it when the script returns. Stop wakes that thread with a connection of its own.
 * ClosedPort holds a bound socket that does not listen, and TempDir makes a unique folder with
 * mkdtemp.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testsupport {
namespace {

// Listens on 127.0.0.1 with a kernel-chosen port.
int ListenLoopback(std::uint16_t* port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // SO_REUSEADDR lets the bind take a port whose earlier connections are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on loopback failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits until fd is readable; false on time-out.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    // A signal that interrupts poll restarts the wait with the full ms; r of 0 is the time-out and
    // a negative r any other error, and both give false.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

std::uint16_t FreePort() {
  std::uint16_t port = 0;
  int fd = ListenLoopback(&port, 1);
  ::close(fd);
  return port;
}

ClosedPort::ClosedPort() {
  // No SO_REUSEADDR: a bind by anyone else, with or without it, now fails.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind on loopback failed");
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

ScriptedConn::~ScriptedConn() { Close(); }

bool ScriptedConn::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 or a real error means the peer is gone; a partial send only advances sent, and
    // the loop goes on.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool ScriptedConn::SendBytewise(const std::string& bytes) {
  // TCP_NODELAY turns off Nagle's batching, so each one-byte Send can leave as a segment of its
  // own.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char c : bytes) {
    if (!Send(std::string(1, c))) return false;
  }
  return true;
}

std::string ScriptedConn::ReadUntil(const std::string& delim) {
  std::string got;
  char c;
  // Reads one byte at a time, so nothing past delim is consumed; with delim "\r\n\r\n" it stops
  // right after the fourth byte and leaves any body that follows for ReadExact.
  while (got.size() < delim.size() || got.compare(got.size() - delim.size(), delim.size(), delim) != 0) {
    if (!WaitReadable(fd_, kWaitMs)) break;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.push_back(c);
  }
  return got;
}

std::string ScriptedConn::ReadExact(std::size_t count) {
  std::string got;
  char buf[4096];
  while (got.size() < count) {
    if (!WaitReadable(fd_, kWaitMs)) break;
    // Never asks for more than is still owed; with count 6000 the reads ask for 4096 and then for
    // at most 1904.
    std::size_t want = std::min(sizeof buf, count - got.size());
    ssize_t n = ::recv(fd_, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string ScriptedConn::ReadToClose() {
  std::string got;
  char buf[4096];
  for (;;) {
    if (!WaitReadable(fd_, kWaitMs)) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool ScriptedConn::WaitForClose() {
  char buf[4096];
  for (;;) {
    if (!WaitReadable(fd_, kWaitMs)) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 is the orderly close, and an error such as a reset counts as closed too;
    // data that still arrives is thrown away.
    if (n <= 0) return true;
  }
}

void ScriptedConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void ScriptedConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ScriptedServer::ScriptedServer(Script script, int connections) {
  listenFd_ = ListenLoopback(&port_, 16);
  thread_ = std::thread([this, script, connections] {
    for (int i = 0; i < connections; ++i) {
      // stopping_ is checked after the wait, so Stop's wake connection ends the loop instead of
      // being accepted as a client.
      if (!WaitReadable(listenFd_, kWaitMs) || stopping_) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted accept retries the same index, so the script still sees 0, 1, 2 and so on
        // without a gap.
        if (errno == EINTR) { --i; continue; }
        return;
      }
      ++accepted_;
      // conn is destroyed at the end of each pass, so a connection is closed before the next one
      // is accepted.
      ScriptedConn conn(fd);
      script(conn, i);
    }
  });
}

void ScriptedServer::Join() {
  if (thread_.joinable()) thread_.join();
}

void ScriptedServer::Stop() {
  stopping_ = true;
  // A connection of our own wakes the wait for the next one; it is never accepted.
  int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (wake >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  Join();
  // The wake socket is closed only after Join has returned.
  if (wake >= 0) ::close(wake);
}

ScriptedServer::~ScriptedServer() {
  // Joins before closing the listener so the thread never waits on a closed descriptor; without
  // Stop, this waits for the script, or for each pending accept to run out its kWaitMs.
  Join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

SilentListener::SilentListener() { listenFd_ = ListenLoopback(&port_, 16); }

SilentListener::~SilentListener() {
  if (listenFd_ >= 0) ::close(listenFd_);
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place with a unique suffix and creates the folder, so templ then
  // holds its real path.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

}  // namespace testsupport
