// The sockets and the temporary folder of loopback.h on Windows (the file
// helpers are in files.cpp). A SOCKET is kept in
// the header's int: Windows keeps handle values within 32 bits (so that 32-
// and 64-bit processes can share them), so the round trip loses nothing.
#include "support/loopback.h"

#include "support/host_win32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }
int AsInt(SOCKET s) { return static_cast<int>(static_cast<unsigned int>(s)); }

// Listens on 127.0.0.1 with a port of the system's choice. No SO_REUSEADDR:
// on Windows it would let another socket take the same port.
SOCKET ListenLoopback(std::uint16_t* port, int backlog) {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, backlog) != 0) {
    ::closesocket(s);
    throw std::runtime_error("bind/listen on loopback failed");
  }
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ::ntohs(addr.sin_port);
  return s;
}

// Waits until the socket is readable (or, for a listener, has a connection); false on time-out.
bool WaitReadable(SOCKET s, int ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &limit) > 0;
}

}  // namespace

std::uint16_t FreePort() {
  std::uint16_t port = 0;
  ::closesocket(ListenLoopback(&port, 1));
  return port;
}

ClosedPort::ClosedPort() {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Exclusive: no other socket may bind the port while we hold it.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    throw std::runtime_error("bind on loopback failed");
  }
  fd_ = AsInt(s);
  port_ = ::ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::closesocket(AsSocket(fd_));
}

ScriptedConn::~ScriptedConn() { Close(); }

bool ScriptedConn::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int n = ::send(AsSocket(fd_), bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool ScriptedConn::SendBytewise(const std::string& bytes) {
  BOOL one = TRUE;
  ::setsockopt(AsSocket(fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
  for (char c : bytes) {
    if (!Send(std::string(1, c))) return false;
  }
  return true;
}

// Looks at what has arrived and takes it up to the delimiter's end, no
// further: byte-by-byte reads cost a Wine server call each, seconds for a
// request of a few kilobytes.
std::string ScriptedConn::ReadUntil(const std::string& delim) {
  std::string got;
  char buf[4096];
  for (;;) {
    if (!WaitReadable(AsSocket(fd_), kWaitMs)) break;
    const int n = ::recv(AsSocket(fd_), buf, sizeof buf, MSG_PEEK);
    if (n <= 0) break;
    const std::size_t searchFrom = got.size() >= delim.size() ? got.size() - delim.size() + 1 : 0;
    const std::string seen = got + std::string(buf, static_cast<std::size_t>(n));
    const std::size_t at = seen.find(delim, searchFrom);
    const std::size_t take =
        at == std::string::npos ? static_cast<std::size_t>(n) : at + delim.size() - got.size();
    const int taken = ::recv(AsSocket(fd_), buf, static_cast<int>(take), 0);
    if (taken <= 0) break;
    got.append(buf, static_cast<std::size_t>(taken));
    if (at != std::string::npos && static_cast<std::size_t>(taken) == take) break;
  }
  return got;
}

std::string ScriptedConn::ReadExact(std::size_t count) {
  std::string got;
  char buf[4096];
  while (got.size() < count) {
    if (!WaitReadable(AsSocket(fd_), kWaitMs)) break;
    const int want = static_cast<int>(std::min(sizeof buf, count - got.size()));
    int n = ::recv(AsSocket(fd_), buf, want, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string ScriptedConn::ReadToClose() {
  std::string got;
  char buf[4096];
  for (;;) {
    if (!WaitReadable(AsSocket(fd_), kWaitMs)) break;
    int n = ::recv(AsSocket(fd_), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool ScriptedConn::WaitForClose() {
  char buf[4096];
  for (;;) {
    if (!WaitReadable(AsSocket(fd_), kWaitMs)) return false;
    if (::recv(AsSocket(fd_), buf, sizeof buf, 0) <= 0) return true;
  }
}

void ScriptedConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(AsSocket(fd_), SD_SEND);
}

void ScriptedConn::Close() {
  if (fd_ >= 0) {
    ::closesocket(AsSocket(fd_));
    fd_ = -1;
  }
}

ScriptedServer::ScriptedServer(Script script, int connections) {
  listenFd_ = AsInt(ListenLoopback(&port_, 16));
  thread_ = std::thread([this, script, connections] {
    for (int i = 0; i < connections; ++i) {
      if (!WaitReadable(AsSocket(listenFd_), kWaitMs) || stopping_) return;
      SOCKET s = ::accept(AsSocket(listenFd_), nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      ++accepted_;
      ScriptedConn conn(AsInt(s));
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
  SOCKET wake = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (wake != INVALID_SOCKET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    addr.sin_port = ::htons(port_);
    ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  Join();
  if (wake != INVALID_SOCKET) ::closesocket(wake);
}

ScriptedServer::~ScriptedServer() {
  Join();
  if (listenFd_ >= 0) ::closesocket(AsSocket(listenFd_));
}

SilentListener::SilentListener() { listenFd_ = AsInt(ListenLoopback(&port_, 16)); }

SilentListener::~SilentListener() {
  if (listenFd_ >= 0) ::closesocket(AsSocket(listenFd_));
}

// A fresh folder below the user's temporary folder, its path in UTF-8 like
// every path of the helpers; CreateDirectory fails on a name that exists, so
// a clash only costs another try.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const std::string base = std::filesystem::temp_directory_path().u8string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << base;
    if (!base.empty() && base.back() != '\\' && base.back() != '/') name << '\\';
    name << "orvo-test-" << ::GetCurrentProcessId() << '-' << counter++ << '-'
         << ::GetTickCount64() % 100000;
    if (std::filesystem::create_directory(std::filesystem::u8path(name.str()))) {
      path_ = name.str();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

}  // namespace testsupport
