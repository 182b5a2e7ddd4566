// The sockets of platform.h on Windows: Windows Sockets 2, started as version
// 2.0, IPv4 and IPv6 TCP client sockets with select-bounded connects and socket-level
// send and receive time-outs in milliseconds. Windows has no SIGPIPE and no
// EINTR to resume; handles are made non-inheritable, the Windows form of
// close-on-exec.
#include "platform/backend.h"
#include "platform/native_socket.h"

#include <climits>
#include <cstring>
#include <mutex>

namespace platform {

const SocketHandle kInvalidSocket = INVALID_SOCKET;

namespace {

// WSAStartup and WSACleanup count too; ours keeps the pairing observable
// and refuses a clean-up without its start-up.
std::mutex libraryMutex;
int socketLibraryUsers = 0;

SOCKET ToSocket(SocketHandle socket) { return static_cast<SOCKET>(socket); }

int ClampLength(std::size_t length) {
  return length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// The thread's LastNetError after a call: kNone when it succeeded, else
// WSAGetLastError's.
void Note(bool failed) {
  backend::SetNetError(failed ? native::FromSystemError(::WSAGetLastError()) : NetError::kNone);
}

}  // namespace

NetError native::FromSystemError(int code) {
  switch (code) {
    case 0:
      return NetError::kNone;
    case WSAECONNREFUSED:
      return NetError::kRefused;
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      return NetError::kTimedOut;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return NetError::kHostUnreachable;
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return NetError::kNetworkUnreachable;
    case WSAECONNRESET:
    case WSAENETRESET:
      return NetError::kReset;
    case WSAECONNABORTED:
      return NetError::kAborted;
    case WSAESHUTDOWN:
    case WSAENOTCONN:
      return NetError::kClosed;
    case WSAEACCES:
      return NetError::kNotPermitted;
    case WSAEADDRNOTAVAIL:
    case WSAEADDRINUSE:
      return NetError::kAddressUnavailable;
    case WSAEAFNOSUPPORT:
    case WSAEPROTONOSUPPORT:
      return NetError::kAddressFamily;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
      return NetError::kNoResources;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return NetError::kNameNotFound;
    case WSATRY_AGAIN:
    case WSANO_RECOVERY:
      return NetError::kNameLookupFailed;
    default:
      return NetError::kOther;
  }
}

void SocketLibraryStartup() {
  std::lock_guard<std::mutex> lock(libraryMutex);
  WSADATA data;
  // The result is ignored, as the connection classes have always done: a
  // library that did not start makes the first socket call fail instead.
  ::WSAStartup(MAKEWORD(2, 0), &data);
  ++socketLibraryUsers;
}

void SocketLibraryCleanup() {
  std::lock_guard<std::mutex> lock(libraryMutex);
  if (socketLibraryUsers <= 0) return;
  --socketLibraryUsers;
  ::WSACleanup();
}

int SocketLibraryUsers() {
  std::lock_guard<std::mutex> lock(libraryMutex);
  return socketLibraryUsers;
}

SocketHandle CreateTcpSocket(int family) {
  SOCKET s = ::socket(native::Family(family), SOCK_STREAM, IPPROTO_TCP);
  Note(s == INVALID_SOCKET);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Sockets are inheritable by default; the started player must not hold ours.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Every message of ours goes out whole at once; small ones in a row (a TLS
  // handshake's records) must not wait for the peer's delayed ACK.
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<SocketHandle>(s);
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  u_long mode = nonBlocking ? 1 : 0;
  return ::ioctlsocket(ToSocket(socket), FIONBIO, &mode) == 0;
}

ConnectStart StartConnect(SocketHandle socket, const SocketAddress& address) {
  native::AddressLength length = 0;
  const sockaddr_storage storage = native::ToNative(address, &length);
  if (::connect(ToSocket(socket), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    Note(false);
    return ConnectStart::kConnected;
  }
  const bool going = ::WSAGetLastError() == WSAEWOULDBLOCK;
  Note(!going);
  return going ? ConnectStart::kInProgress : ConnectStart::kFailed;
}

namespace {

// select's bound.
timeval Limit(std::uint32_t milliseconds) {
  timeval limit;
  limit.tv_sec = static_cast<long>(milliseconds / 1000);
  limit.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
  return limit;
}

// LastNetError after a select: a wait that ran out is kTimedOut.
void NoteWait(int result) {
  if (result == 0) backend::SetNetError(NetError::kTimedOut);
  else Note(result == SOCKET_ERROR);
}

}  // namespace

// Windows reports a finished connect in the write set and a failed one only
// in the exception set: both are watched, so that a refused connect ends the
// wait at once (as it does on POSIX) instead of after the whole time-out.
// Windows' fd_set is a list of handles, so no handle value is too large; it
// holds FD_SETSIZE (64) of them, more than the attempts of one connect.
int backend::WaitConnects(const std::vector<SocketHandle>& sockets, std::uint32_t milliseconds,
                          std::vector<bool>* finished) {
  finished->assign(sockets.size(), false);
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (SocketHandle socket : sockets) {
    FD_SET(ToSocket(socket), &writable);
    FD_SET(ToSocket(socket), &failed);
  }
  timeval limit = Limit(milliseconds);
  const int r = ::select(0, nullptr, &writable, &failed, &limit);
  NoteWait(r);
  if (r == SOCKET_ERROR) return -1;
  int count = 0;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (FD_ISSET(ToSocket(sockets[i]), &writable) || FD_ISSET(ToSocket(sockets[i]), &failed)) {
      (*finished)[i] = true;
      ++count;
    }
  }
  return count;
}

int WaitReadable(SocketHandle socket, std::uint32_t milliseconds) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(ToSocket(socket), &readable);
  timeval limit = Limit(milliseconds);
  const int r = ::select(0, &readable, nullptr, nullptr, &limit);
  NoteWait(r);
  return r == SOCKET_ERROR ? -1 : r;
}

int PendingError(SocketHandle socket) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(ToSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &length) != 0) {
    const int last = ::WSAGetLastError();
    Note(true);
    return last != 0 ? last : -1;
  }
  backend::SetNetError(native::FromSystemError(error));
  return error;
}

// Windows takes these time-outs as a DWORD of milliseconds.
void SetIoTimeouts(SocketHandle socket, std::uint32_t milliseconds) {
  const DWORD value = milliseconds;
  ::setsockopt(ToSocket(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value),
               sizeof value);
  ::setsockopt(ToSocket(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
               sizeof value);
}

std::int64_t Send(SocketHandle socket, const void* data, std::size_t length) {
  const int n = ::send(ToSocket(socket), static_cast<const char*>(data), ClampLength(length), 0);
  Note(n == SOCKET_ERROR);
  return n == SOCKET_ERROR ? -1 : static_cast<std::int64_t>(n);
}

std::int64_t Receive(SocketHandle socket, void* buffer, std::size_t size) {
  const int n = ::recv(ToSocket(socket), static_cast<char*>(buffer), ClampLength(size), 0);
  Note(n == SOCKET_ERROR);
  return n == SOCKET_ERROR ? -1 : static_cast<std::int64_t>(n);
}

void ShutdownReceive(SocketHandle socket) { ::shutdown(ToSocket(socket), SD_RECEIVE); }

void CloseSocket(SocketHandle socket) { ::closesocket(ToSocket(socket)); }

// Windows has no socketpair: a listener on 127.0.0.1 with a port of the
// system's choice, one connect to it and one accept, then the listener goes.
// The accepted end is checked against the connecting one's address, so that
// no stranger's connect that won the race is taken for ours. The pair's ends
// outlive this call and any object's start-up, so the library is started once
// for them and left running (outside the count of SocketLibraryUsers).
bool CreateLocalSocketPair(SocketHandle* first, SocketHandle* second) {
  *first = kInvalidSocket;
  *second = kInvalidSocket;
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 0), &data);
  });
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  bool made = false;
  do {
    if (listener == INVALID_SOCKET) break;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      break;
    client = static_cast<SOCKET>(CreateTcpSocket(kFamilyIPv4));
    if (client == INVALID_SOCKET ||
        ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      break;
    sockaddr_in clientAddr;
    int clientLength = sizeof clientAddr;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&clientAddr), &clientLength) != 0)
      break;
    sockaddr_in peer;
    int peerLength = sizeof peer;
    server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (server == INVALID_SOCKET) break;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(server), HANDLE_FLAG_INHERIT, 0);
    made = peer.sin_port == clientAddr.sin_port && peer.sin_addr.s_addr == clientAddr.sin_addr.s_addr;
  } while (false);
  if (listener != INVALID_SOCKET) ::closesocket(listener);
  if (!made) {
    if (client != INVALID_SOCKET) ::closesocket(client);
    if (server != INVALID_SOCKET) ::closesocket(server);
  } else {
    *first = static_cast<SocketHandle>(client);
    *second = static_cast<SocketHandle>(server);
  }
  return made;
}

}  // namespace platform
