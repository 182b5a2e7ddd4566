// A TLS client stream (platform/tls.h) driven by hand, as the TLS tests of
// both platforms drive it: one HTTP request out, everything back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/tls.h"

namespace testsupport {

// A blocking TCP connection to a loopback address ("127.0.0.1" or "::1"),
// with the I/O time-outs the network library would set, for a TLS stream
// to run over; closed on destruction (after any stream on it).
class Connection {
 public:
  explicit Connection(std::uint16_t port, const std::string& address = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return socket_ != platform::kInvalidSocket; }
  platform::SocketHandle get() const { return socket_; }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
};

// A failure's name, for messages and comparisons.
const char* FailureName(platform::TlsFailure failure);

// Everything the stream delivers until Receive says it ended; *end is the
// result that ended it (0 after close_notify, -1 otherwise).
std::string ReadToEnd(platform::TlsStream& stream, std::int64_t* end,
                      std::size_t bufferSize = 256 * 1024);

// True when the whole text went out.
bool SendText(platform::TlsStream& stream, const std::string& text);

// A GET of path on host that asks the server to close after its answer.
std::string GetRequest(const std::string& path, const std::string& host);

// The body of an HTTP answer ("" when it has no header end).
std::string Body(const std::string& answer);

}  // namespace testsupport
