#include "net/socket.h"

#include <cstdint>

namespace {

// Valid time-out ranges in seconds; the io lower bound is one above the
// connect one.
constexpr std::uint32_t kMinConnectTimeout = 5;
constexpr std::uint32_t kMinIoTimeout = 6;
constexpr std::uint32_t kMaxTimeout = 300;
constexpr std::uint32_t kDefaultTimeout = 30;

}  // namespace

COrvoSocket::COrvoSocket() { platform::SocketLibraryStartup(); }

COrvoSocket::~COrvoSocket() {
  Close();
  platform::SocketLibraryCleanup();
}

bool COrvoSocket::Connect(const char* host, std::int32_t port) {
  Close();
  if (!CreateSocket()) return false;

  // From here on a failure leaves the new socket open but unconnected, until
  // the next Connect, Close or the destructor.
  platform::HostEntry entry;
  if (host == nullptr || !platform::ResolveHost(host, &entry)) {
    errorCode = socket_error::kResolve;
    return false;
  }
  if (entry.family != platform::kFamilyIPv4 && entry.family != platform::kFamilyIPv6) {
    errorCode = socket_error::kAddressFamily;
    return false;
  }
  const auto port16 = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu);
  if (ConnectWithTimeout(socketHandle, entry.address, port16) < 0) {
    errorCode = socket_error::kConnect;
    return false;
  }
  connected = true;
  platform::SetIoTimeouts(socketHandle, ioTimeout * 1000);
  return true;
}

bool COrvoSocket::CreateSocket() {
  platform::SocketHandle handle = platform::CreateTcpSocket();
  if (handle == platform::kInvalidSocket) {
    errorCode = socket_error::kCreateSocket;
    return false;
  }
  socketHandle = handle;
  created = true;
  return true;
}

std::int32_t COrvoSocket::ConnectWithTimeout(platform::SocketHandle socket,
                                             const std::uint8_t address[4],
                                             std::uint16_t port) {
  // Non-blocking only while connecting, so that the wait is ours to bound;
  // every later send and receive blocks under the socket-level time-outs.
  platform::SetNonBlocking(socket, true);
  std::int32_t result = -1;
  switch (platform::StartConnect(socket, address, port)) {
    case platform::ConnectStart::kConnected:
      result = 0;
      break;
    case platform::ConnectStart::kInProgress:
      if (platform::WaitWritable(socket, connectTimeout) > 0 &&
          platform::PendingError(socket) == 0) {
        result = 0;
      }
      break;
    case platform::ConnectStart::kFailed:
      break;
  }
  platform::SetNonBlocking(socket, false);
  return result;
}

void COrvoSocket::SetConnectTimeout(std::uint32_t seconds) {
  connectTimeout =
      (seconds >= kMinConnectTimeout && seconds <= kMaxTimeout) ? seconds : kDefaultTimeout;
}

bool COrvoSocket::SetIoTimeout(std::uint32_t seconds) {
  if (!created) {
    errorCode = socket_error::kIoTimeoutNoSocket;
    return false;
  }
  if (seconds < kMinIoTimeout || seconds > kMaxTimeout) {
    errorCode = socket_error::kIoTimeoutRange;
    return false;
  }
  // Reaches the socket at the next successful Connect only.
  ioTimeout = seconds;
  return true;
}

bool COrvoSocket::SendAll(const char* data, std::int32_t length) {
  if (!connected) {
    errorCode = socket_error::kSendNotConnected;
    return false;
  }
  if (length <= 0 || data == nullptr) {
    errorCode = socket_error::kSendLength;
    return false;
  }
  std::int32_t sent = 0;
  while (sent < length) {
    std::int64_t n = platform::Send(socketHandle, data + sent,
                                    static_cast<std::size_t>(length - sent));
    if (n == 0) {
      errorCode = socket_error::kSendZero;
      Close();
      return false;
    }
    if (n < 0) {
      errorCode = socket_error::kSendFailed;
      Close();
      return false;
    }
    sent += static_cast<std::int32_t>(n);
  }
  return true;
}

std::int32_t COrvoSocket::Receive(char* buffer, std::int32_t size) {
  if (!connected) {
    errorCode = socket_error::kReceiveNotConnected;
    return -1;
  }
  if (buffer == nullptr || size <= 0) {
    errorCode = socket_error::kReceiveArguments;
    return -1;
  }
  std::int64_t n = platform::Receive(socketHandle, buffer, static_cast<std::size_t>(size));
  if (n < 0) {
    errorCode = socket_error::kReceiveFailed;
    Close();
    return -1;
  }
  if (n == 0) {
    errorCode = socket_error::kReceiveClosed;
    Close();
    return 0;
  }
  return static_cast<std::int32_t>(n);
}

void COrvoSocket::Close() {
  if (!created) return;
  if (connected) platform::ShutdownReceive(socketHandle);
  platform::CloseSocket(socketHandle);
  socketHandle = platform::kInvalidSocket;
  created = false;
  connected = false;
}

void COrvoSocket::AdoptConnectedSocket(platform::SocketHandle handle) {
  Close();
  if (handle == platform::kInvalidSocket) return;
  socketHandle = handle;
  created = true;
  connected = true;
  platform::SetIoTimeouts(socketHandle, ioTimeout * 1000);
}
