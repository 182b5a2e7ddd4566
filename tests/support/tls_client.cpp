/*
 * Loopback client helpers for the TLS tests: a blocking TCP socket to hand to a TLS stream, plus
 * helpers that send an HTTP request over the stream, read until it ends and cut out the body.
 */
#include "support/tls_client.h"

#include <vector>

#include "support/loopback.h"

namespace testsupport {

Connection::Connection(std::uint16_t port, const std::string& address) {
  platform::SocketAddress to;
  // An address that is not a literal leaves the socket invalid, so ok() is false.
  if (!platform::ParseAddressLiteral(address, &to)) return;
  to.port = port;
  socket_ = platform::CreateTcpSocket(to.family);
  if (socket_ != platform::kInvalidSocket &&
      platform::StartConnect(socket_, to) != platform::ConnectStart::kConnected) {
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
  }
  if (ok()) platform::SetIoTimeouts(socket_, kWaitMs);
}

Connection::~Connection() {
  if (ok()) platform::CloseSocket(socket_);
}

const char* FailureName(platform::TlsFailure failure) {
  using platform::TlsFailure;
  switch (failure) {
    case TlsFailure::kNone: return "none";
    case TlsFailure::kUntrusted: return "untrusted";
    case TlsFailure::kNameMismatch: return "name mismatch";
    case TlsFailure::kExpired: return "expired";
    case TlsFailure::kHandshake: return "handshake";
    case TlsFailure::kIo: return "io";
    case TlsFailure::kSetup: return "setup";
    case TlsFailure::kOldProtocol: return "old protocol";
    case TlsFailure::kWeakDigest: return "weak digest";
    case TlsFailure::kWeakKey: return "weak key";
    case TlsFailure::kWeakExchange: return "weak exchange";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

std::string ReadToEnd(platform::TlsStream& stream, std::int64_t* end, std::size_t bufferSize) {
  std::string bytes;
  std::vector<char> buffer(bufferSize);
  for (;;) {
    // Reads with a wait of 0 until Receive returns 0 or less; the bytes read before that are still
    // returned.
    const std::int64_t got = stream.Receive(buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      *end = got;
      return bytes;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

bool SendText(platform::TlsStream& stream, const std::string& text) {
  // A single Send must take the whole text; a partial write counts as failure.
  return stream.Send(text.data(), text.size()) == static_cast<std::int64_t>(text.size());
}

std::string GetRequest(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

std::string Body(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace testsupport
