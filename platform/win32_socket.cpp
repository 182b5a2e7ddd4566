// The sockets of platform.h on Windows: Windows Sockets 2, started as version
// 2.0, IPv4 TCP client sockets with a select-bounded connect and socket-level
// send and receive time-outs in milliseconds. Windows has no SIGPIPE and no
// EINTR to resume; handles are made non-inheritable, the Windows form of
// close-on-exec.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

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

}  // namespace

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

// gethostbyname gives IPv4 entries only on Windows; the family is reported
// as it comes, so that the caller can tell AF_INET (2) from AF_INET6 (23).
bool ResolveHost(const char* host, HostEntry* entry) {
  if (host == nullptr || entry == nullptr) return false;
  const hostent* found = ::gethostbyname(host);
  if (found == nullptr) return false;
  entry->family = found->h_addrtype;
  if (found->h_addrtype == AF_INET && found->h_length == 4 && found->h_addr_list != nullptr &&
      found->h_addr_list[0] != nullptr) {
    std::memcpy(entry->address, found->h_addr_list[0], 4);
  }
  return true;
}

SocketHandle CreateTcpSocket() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Sockets are inheritable by default; the started player must not hold ours.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  u_long mode = nonBlocking ? 1 : 0;
  return ::ioctlsocket(ToSocket(socket), FIONBIO, &mode) == 0;
}

ConnectStart StartConnect(SocketHandle socket, const std::uint8_t address[4],
                          std::uint16_t port) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  std::memcpy(&addr.sin_addr.s_addr, address, 4);
  if (::connect(ToSocket(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return ConnectStart::kConnected;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::kInProgress : ConnectStart::kFailed;
}

// Windows reports a finished connect in the write set and a failed one only
// in the exception set: both are watched, so that a refused connect ends the
// wait at once (as it does on POSIX) instead of after the whole time-out.
// Windows' fd_set is a list of handles, so no handle value is too large.
int WaitWritable(SocketHandle socket, std::uint32_t seconds) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(ToSocket(socket), &writable);
  FD_SET(ToSocket(socket), &failed);
  timeval limit;
  limit.tv_sec = seconds > static_cast<std::uint32_t>(LONG_MAX) ? LONG_MAX
                                                                : static_cast<long>(seconds);
  limit.tv_usec = 0;
  const int r = ::select(0, nullptr, &writable, &failed, &limit);
  return r == SOCKET_ERROR ? -1 : r;
}

int PendingError(SocketHandle socket) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(ToSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &length) != 0) {
    const int last = ::WSAGetLastError();
    return last != 0 ? last : -1;
  }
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
  return n == SOCKET_ERROR ? -1 : static_cast<std::int64_t>(n);
}

std::int64_t Receive(SocketHandle socket, void* buffer, std::size_t size) {
  const int n = ::recv(ToSocket(socket), static_cast<char*>(buffer), ClampLength(size), 0);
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
    client = static_cast<SOCKET>(CreateTcpSocket());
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
