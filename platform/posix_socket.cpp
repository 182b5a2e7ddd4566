// The sockets of platform.h on POSIX (Linux): IPv4 TCP client sockets with a
// poll-bounded connect and socket-level send and receive time-outs. Every call
// that a signal can interrupt is resumed here, so the layers above never see
// EINTR; sends never raise SIGPIPE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace platform {

const SocketHandle kInvalidSocket = -1;

namespace {

// POSIX sockets need no library start-up; the count only keeps the pairing
// of start-up and clean-up observable, as on Windows.
std::atomic<int> socketLibraryUsers{0};

}  // namespace

void SocketLibraryStartup() { ++socketLibraryUsers; }

void SocketLibraryCleanup() {
  int users = socketLibraryUsers.load();
  while (users > 0 && !socketLibraryUsers.compare_exchange_weak(users, users - 1)) {
  }
}

int SocketLibraryUsers() { return socketLibraryUsers.load(); }

bool ResolveHost(const char* host, HostEntry* entry) {
  if (host == nullptr || entry == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool found = false;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    entry->family = kFamilyIPv4;
    std::memcpy(entry->address, &in->sin_addr.s_addr, 4);
    found = true;
    break;
  }
  ::freeaddrinfo(result);
  return found;
}

SocketHandle CreateTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? kInvalidSocket : fd;
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) return false;
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(socket, F_SETFL, flags) == 0;
}

ConnectStart StartConnect(SocketHandle socket, const std::uint8_t address[4],
                          std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::memcpy(&addr.sin_addr.s_addr, address, 4);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return ConnectStart::kConnected;
  }
  // An interrupted connect goes on in the background, like one in progress;
  // calling connect again would only report EALREADY.
  if (errno == EINPROGRESS || errno == EINTR) return ConnectStart::kInProgress;
  return ConnectStart::kFailed;
}

int WaitWritable(SocketHandle socket, std::uint32_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  pollfd p{socket, POLLOUT, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    long long ms = left.count() < 0 ? 0 : left.count();
    if (ms > INT_MAX) ms = INT_MAX;
    int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r < 0 && errno == EINTR) continue;
    // A refused connect also wakes the wait (POLLERR/POLLHUP), so a result
    // above 0 means "finished", and PendingError tells how.
    return r;
  }
}

int PendingError(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return errno != 0 ? errno : -1;
  }
  return error;
}

void SetIoTimeouts(SocketHandle socket, std::uint32_t milliseconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::int64_t Send(SocketHandle socket, const void* data, std::size_t length) {
  for (;;) {
    ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

std::int64_t Receive(SocketHandle socket, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

void ShutdownReceive(SocketHandle socket) { ::shutdown(socket, SHUT_RD); }

// Not retried on EINTR: on Linux the descriptor is gone either way, and a
// second close could hit a descriptor that another thread just opened.
void CloseSocket(SocketHandle socket) { ::close(socket); }

bool CreateLocalSocketPair(SocketHandle* first, SocketHandle* second) {
  int ends[2] = {kInvalidSocket, kInvalidSocket};
  const bool made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
  *first = made ? ends[0] : kInvalidSocket;
  *second = made ? ends[1] : kInvalidSocket;
  return made;
}

}  // namespace platform
