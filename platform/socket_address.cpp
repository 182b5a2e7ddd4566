// Addresses of both families, for both socket backends: the conversions to
// and from the system's sockaddr, literals, and the host lookup with
// getaddrinfo (Winsock's on Windows), which both systems offer alike.
#include <cstring>

#include "platform/backend.h"
#include "platform/native_socket.h"

namespace platform {
namespace native {

int Family(int family) { return family == kFamilyIPv6 ? AF_INET6 : AF_INET; }

sockaddr_storage ToNative(const SocketAddress& address, AddressLength* length) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  if (address.family == kFamilyIPv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    in6->sin6_scope_id = address.scopeId;
    std::memcpy(&in6->sin6_addr, address.bytes, 16);
    *length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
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
    address->port = ntohs(in6->sin6_port);
    address->scopeId = in6->sin6_scope_id;
    std::memcpy(address->bytes, &in6->sin6_addr, 16);
    return true;
  }
  if (native->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(native);
    address->family = kFamilyIPv4;
    address->port = ntohs(in->sin_port);
    std::memcpy(address->bytes, &in->sin_addr.s_addr, 4);
    return true;
  }
  return false;
}

}  // namespace native

std::string AddressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (!::inet_ntop(native::Family(address.family), address.bytes, text, sizeof text)) return "";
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
    if (ai->ai_addr == nullptr || !native::FromNative(ai->ai_addr, &address)) continue;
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

}  // namespace platform
