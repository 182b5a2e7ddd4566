// Addresses of both families, for both socket backends: the conversions to
// and from the system's sockaddr, literals, and the host lookup with
// getaddrinfo (Winsock's on Windows), which both systems offer alike; and the
// thread's last socket error with its words.
#include <cerrno>
#include <cstring>

#include "platform/backend.h"
#include "platform/native_socket.h"

namespace platform {

namespace {

// Each thread keeps its own last error: Note and SetNetError write it after each socket or lookup
// call, and LastNetError reads it back.
thread_local NetError lastNetError = NetError::kNone;

// Why getaddrinfo failed. Winsock's codes are WSA errors under the same names.
NetError FromLookupError(int code) {
  if (code == EAI_NONAME) return NetError::kNameNotFound;
#if defined(EAI_NODATA)
  if (code == EAI_NODATA) return NetError::kNameNotFound;  // the name has no address
#endif
  if (code == EAI_AGAIN || code == EAI_FAIL) return NetError::kNameLookupFailed;
  if (code == EAI_MEMORY) return NetError::kNoResources;
  if (code == EAI_FAMILY) return NetError::kAddressFamily;
#if defined(EAI_SYSTEM)
  // EAI_SYSTEM leaves the real cause in errno, so errno goes through the system-error table.
  if (code == EAI_SYSTEM) return native::FromSystemError(errno);
#endif
  // Any other code goes through the same table, where one that matches no case there becomes
  // kOther.
  return native::FromSystemError(code);
}

}  // namespace

const char* NetErrorText(NetError error) {
  switch (error) {
#define PLATFORM_NET_ERROR_TEXT(name, words) \
  case NetError::name:                       \
    return words;
    // Each entry of PLATFORM_NET_ERRORS expands to one case returning its words.
    PLATFORM_NET_ERRORS(PLATFORM_NET_ERROR_TEXT)
#undef PLATFORM_NET_ERROR_TEXT
  }
  // A value that no case matched falls out of the switch to here.
  return "system error";
}

NetError LastNetError() { return lastNetError; }

void backend::SetNetError(NetError error) { lastNetError = error; }

namespace native {

int Family(int family) { return family == kFamilyIPv6 ? AF_INET6 : AF_INET; }

sockaddr_storage ToNative(const SocketAddress& address, AddressLength* length) {
  sockaddr_storage storage;
  // Zeroing first leaves unused fields such as sin_zero and sin6_flowinfo at zero. For IPv4 port
  // 443, htons stores 0x01 0xBB in network order, and the length is set to sizeof(sockaddr_in), so
  // connect reads only that family's structure.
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
  // Any other family yields false, and ResolveHost skips that entry.
  return false;
}

}  // namespace native

std::string AddressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  // inet_ntop reads 4 or 16 bytes by family; on failure the caller gets an empty string.
  if (!::inet_ntop(native::Family(address.family), address.bytes, text, sizeof text)) return "";
  return text;
}

bool ParseAddressLiteral(const std::string& text, SocketAddress* address) {
  SocketAddress parsed;
  // IPv4 is tried first; "::1" fails there and parses as IPv6. Only a successful parse is copied
  // out, so address is untouched on false.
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
  // An empty host is refused before getaddrinfo and reported as kNameNotFound.
  if (host.empty()) {
    SetNetError(NetError::kNameNotFound);
    return false;
  }
  // No service is passed, so the port is set on each result below.
  if (const int failed = ::getaddrinfo(host.c_str(), nullptr, &hints, &result)) {
    SetNetError(FromLookupError(failed));
    return false;
  }
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    SocketAddress address;
    if (ai->ai_addr == nullptr || !native::FromNative(ai->ai_addr, &address)) continue;
    address.port = port;
    // An entry equal to an earlier one in family, scope and all 16 bytes is dropped, which keeps
    // the first-seen order.
    bool seen = false;
    for (const SocketAddress& other : *addresses)
      seen |= other.family == address.family && other.scopeId == address.scopeId &&
              std::memcmp(other.bytes, address.bytes, 16) == 0;
    if (!seen) addresses->push_back(address);
  }
  ::freeaddrinfo(result);
  // When every entry was skipped the list is empty, and the lookup counts as kNameNotFound.
  SetNetError(addresses->empty() ? NetError::kNameNotFound : NetError::kNone);
  return !addresses->empty();
}

}  // namespace platform
