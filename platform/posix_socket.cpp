// The sockets of platform.h on POSIX (Linux): IPv4 and IPv6 TCP client
// sockets with poll-bounded connects and socket-level send and receive time-outs. Every call
// that a signal can interrupt is resumed here, so the layers above never see
// EINTR; sends never raise SIGPIPE.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/backend.h"
#include "platform/native_socket.h"

namespace platform {

const SocketHandle kInvalidSocket = -1;

NetError native::FromSystemError(int code) {
  switch (code) {
    case 0:
      return NetError::kNone;
    case ECONNREFUSED:
      return NetError::kRefused;
    case ETIMEDOUT:
    case EAGAIN:  // a send or receive time-out (EWOULDBLOCK on Linux too)
      return NetError::kTimedOut;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return NetError::kHostUnreachable;
    case ENETUNREACH:
    case ENETDOWN:
      return NetError::kNetworkUnreachable;
    case ECONNRESET:
    case ENETRESET:
      return NetError::kReset;
    case ECONNABORTED:
      return NetError::kAborted;
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
      return NetError::kClosed;
    case EACCES:
    case EPERM:  // a firewall rule refusing the connect
      return NetError::kNotPermitted;
    case EADDRNOTAVAIL:
    case EADDRINUSE:
      return NetError::kAddressUnavailable;
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return NetError::kAddressFamily;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return NetError::kNoResources;
    default:
      return NetError::kOther;
  }
}

namespace {

// The thread's LastNetError after a call: kNone when it succeeded, else errno's.
void Note(bool failed) {
  backend::SetNetError(failed ? native::FromSystemError(errno) : NetError::kNone);
}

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

SocketHandle CreateTcpSocket(int family) {
  int fd = ::socket(native::Family(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  Note(fd < 0);
  if (fd < 0) return kInvalidSocket;
  // Every message of ours goes out whole at once; small ones in a row (a TLS
  // handshake's records) must not wait for the peer's delayed ACK.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) return false;
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(socket, F_SETFL, flags) == 0;
}

ConnectStart StartConnect(SocketHandle socket, const SocketAddress& address) {
  native::AddressLength length = 0;
  const sockaddr_storage storage = native::ToNative(address, &length);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    Note(false);
    return ConnectStart::kConnected;
  }
  // An interrupted connect goes on in the background, like one in progress;
  // calling connect again would only report EALREADY.
  const bool going = errno == EINPROGRESS || errno == EINTR;
  Note(!going);
  return going ? ConnectStart::kInProgress : ConnectStart::kFailed;
}

namespace {

// poll with a bound in milliseconds; interruptions resume the wait for the
// time that is left. A wait that ran out is kTimedOut for LastNetError.
int PollFor(pollfd* fds, std::size_t count, std::int64_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    long long ms = left.count() < 0 ? 0 : left.count();
    if (ms > INT_MAX) ms = INT_MAX;
    int r = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(ms));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) backend::SetNetError(NetError::kTimedOut);
    else Note(r < 0);
    return r;
  }
}

}  // namespace

// A refused connect also wakes the wait (POLLERR/POLLHUP), so "finished"
// means connected or failed, and PendingError tells which.
int backend::WaitConnects(const std::vector<SocketHandle>& sockets, std::uint32_t milliseconds,
                          std::vector<bool>* finished) {
  std::vector<pollfd> fds;
  for (SocketHandle socket : sockets) fds.push_back(pollfd{socket, POLLOUT, 0});
  finished->assign(sockets.size(), false);
  const int r = PollFor(fds.data(), fds.size(), milliseconds);
  if (r <= 0) return r;
  int count = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) {
      (*finished)[i] = true;
      ++count;
    }
  }
  return count;
}

// A closed or failed connection wakes the wait too; the receive then tells.
int WaitReadable(SocketHandle socket, std::uint32_t milliseconds) {
  pollfd p{socket, POLLIN, 0};
  return PollFor(&p, 1, milliseconds);
}

int PendingError(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    Note(true);
    return errno != 0 ? errno : -1;
  }
  backend::SetNetError(native::FromSystemError(error));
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
    Note(n < 0);
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

std::int64_t Receive(SocketHandle socket, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    Note(n < 0);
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
