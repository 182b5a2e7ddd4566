// The sockets of platform.h on Windows: Windows Sockets 2, started as version
// 2.0, IPv4 and IPv6 TCP client sockets with select-bounded connects and socket-level
// send and receive time-outs in milliseconds. Windows has no SIGPIPE and no
// EINTR to resume; handles are made non-inheritable, the Windows form of
// close-on-exec.
#include "platform/backend.h"
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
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

namespace {

int NativeFamily(int family) { return family == kFamilyIPv6 ? AF_INET6 : AF_INET; }

sockaddr_storage ToNative(const SocketAddress& address, int* length) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  if (address.family == kFamilyIPv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = ::htons(address.port);
    in6->sin6_scope_id = address.scopeId;
    std::memcpy(&in6->sin6_addr, address.bytes, 16);
    *length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = ::htons(address.port);
    std::memcpy(&in->sin_addr.s_addr, address.bytes, 4);
    *length = sizeof(sockaddr_in);
  }
  return storage;
}

bool FromNative(const sockaddr* native, SocketAddress* address) {
  *address = SocketAddress();
  if (native->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(native);
    address->family = kFamilyIPv6;
    address->port = ::ntohs(in6->sin6_port);
    address->scopeId = in6->sin6_scope_id;
    std::memcpy(address->bytes, &in6->sin6_addr, 16);
    return true;
  }
  if (native->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(native);
    address->family = kFamilyIPv4;
    address->port = ::ntohs(in->sin_port);
    std::memcpy(address->bytes, &in->sin_addr.s_addr, 4);
    return true;
  }
  return false;
}

}  // namespace

std::string AddressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (!::inet_ntop(NativeFamily(address.family), address.bytes, text, sizeof text)) return "";
  return text;
}

bool ParseAddressLiteral(const std::string& text, SocketAddress* address) {
  SocketAddress parsed;
  if (::inet_pton(AF_INET, text.c_str(), parsed.bytes) == 1) {
    parsed.family = kFamilyIPv4;
  } else if (::inet_pton(AF_INET6, text.c_str(), parsed.bytes) == 1) {
    parsed.family = kFamilyIPv6;
  } else {
    return false;
  }
  *address = parsed;
  return true;
}

bool backend::ResolveHost(const std::string& host, std::uint16_t port,
                          std::vector<SocketAddress>* addresses) {
  addresses->clear();
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* result = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return false;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    SocketAddress address;
    if (ai->ai_addr == nullptr || !FromNative(ai->ai_addr, &address)) continue;
    address.port = port;
    bool seen = false;
    for (const SocketAddress& other : *addresses)
      seen |= other.family == address.family && other.scopeId == address.scopeId &&
              std::memcmp(other.bytes, address.bytes, 16) == 0;
    if (!seen) addresses->push_back(address);
  }
  ::freeaddrinfo(result);
  return !addresses->empty();
}

SocketHandle CreateTcpSocket(int family) {
  SOCKET s = ::socket(NativeFamily(family), SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Sockets are inheritable by default; the started player must not hold ours.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  u_long mode = nonBlocking ? 1 : 0;
  return ::ioctlsocket(ToSocket(socket), FIONBIO, &mode) == 0;
}

ConnectStart StartConnect(SocketHandle socket, const SocketAddress& address) {
  int length = 0;
  const sockaddr_storage native = ToNative(address, &length);
  if (::connect(ToSocket(socket), reinterpret_cast<const sockaddr*>(&native), length) == 0)
    return ConnectStart::kConnected;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::kInProgress : ConnectStart::kFailed;
}

bool PeerAddress(SocketHandle socket, SocketAddress* address) {
  sockaddr_storage native;
  int length = sizeof native;
  if (::getpeername(ToSocket(socket), reinterpret_cast<sockaddr*>(&native), &length) != 0)
    return false;
  return FromNative(reinterpret_cast<const sockaddr*>(&native), address);
}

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
  timeval limit;
  limit.tv_sec = static_cast<long>(milliseconds / 1000);
  limit.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
  const int r = ::select(0, nullptr, &writable, &failed, &limit);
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
  timeval limit;
  limit.tv_sec = static_cast<long>(milliseconds / 1000);
  limit.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
  const int r = ::select(0, &readable, nullptr, nullptr, &limit);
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
