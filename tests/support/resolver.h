// A played resolver for the lifetime of the object: the name "localhost"
// gives 127.0.0.1 first and ::1 second, as on a dual-stack host whose hosts
// file lists both in that order; an IPv4 or IPv6 literal gives itself; every
// other name fails. Everything after the lookup (the sockets, the connects,
// the choice between the addresses) stays real.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace testsupport {

class LocalhostOfBothFamilies : public platform::Seams {
 public:
  LocalhostOfBothFamilies() = default;

  bool Resolve(const std::string& host, std::uint16_t port,
               std::vector<platform::SocketAddress>* out) override {
    ++lookups_;
    out->clear();
    platform::SocketAddress address;
    if (host == "localhost") {
      for (const char* literal : {"127.0.0.1", "::1"}) {
        platform::ParseAddressLiteral(literal, &address);
        address.port = port;
        out->push_back(address);
      }
    } else if (platform::ParseAddressLiteral(host, &address)) {
      address.port = port;
      out->push_back(address);
    }
    return !out->empty();
  }

  // How many lookups were answered.
  int lookups() const { return lookups_.load(); }

 private:
  std::atomic<int> lookups_{0};
  platform::ScopedSeams scope_{*this};  // last: installed once the count exists
};

}  // namespace testsupport
