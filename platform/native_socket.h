// The socket headers of each system, and the conversions between our
// SocketAddress and the system's sockaddr that both socket backends use.
// Internal to the platform layer.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/platform.h"

namespace platform {
namespace native {

#if defined(_WIN32)
using AddressLength = int;
#else
using AddressLength = socklen_t;
#endif

// AF_INET or AF_INET6 for our family.
int Family(int family);
// The sockaddr of an address; its length in *length.
sockaddr_storage ToNative(const SocketAddress& address, AddressLength* length);
// Our address of a sockaddr of either family; false for another family.
bool FromNative(const sockaddr* native, SocketAddress* address);
// Our words for a system's socket error (errno, or a WSA code on Windows).
NetError FromSystemError(int code);

}  // namespace native
}  // namespace platform
