#include "net/socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Valid time-out ranges in seconds; the io lower bound is one above the
// connect one.
constexpr std::uint32_t kMinConnectTimeout = 5;
constexpr std::uint32_t kMinIoTimeout = 6;
constexpr std::uint32_t kMaxTimeout = 300;
constexpr std::uint32_t kDefaultTimeout = 30;

}  // namespace

std::int64_t PlainTransport::Send(const char* data, std::size_t length) {
  return platform::Send(socket_, data, length);
}

std::int64_t PlainTransport::Receive(char* buffer, std::size_t size, std::uint32_t waitMs) {
  if (waitMs > 0 && platform::WaitReadable(socket_, waitMs) <= 0) return -1;
  return platform::Receive(socket_, buffer, size);
}

namespace {

// A TLS stream of the platform under the readers.
class TlsTransport : public Transport {
 public:
  explicit TlsTransport(std::unique_ptr<platform::TlsStream> stream) : stream_(std::move(stream)) {}
  std::int64_t Send(const char* data, std::size_t length) override {
    return stream_->Send(data, length);
  }
  std::int64_t Receive(char* buffer, std::size_t size, std::uint32_t waitMs) override {
    return stream_->Receive(buffer, size, waitMs);
  }

 private:
  std::unique_ptr<platform::TlsStream> stream_;
};

// The attempts of one connect at a host's addresses, in their order: the
// next starts when the one before failed, or kStaggerMs after it began when
// it has not connected by then; the first to connect wins. Every socket
// not handed out is closed with the object.
class ConnectAttempts {
 public:
  struct Attempt {
    platform::SocketHandle socket;
    platform::SocketAddress address;
  };

  ConnectAttempts(const std::vector<platform::SocketAddress>& addresses, std::int64_t deadline)
      : addresses_(addresses), deadline_(deadline) {}
  ~ConnectAttempts() {
    for (const Attempt& attempt : running_) platform::CloseSocket(attempt.socket);
    if (lastFailed_ != platform::kInvalidSocket) platform::CloseSocket(lastFailed_);
    if (won_) platform::CloseSocket(winner_.socket);
  }
  ConnectAttempts(const ConnectAttempts&) = delete;
  ConnectAttempts& operator=(const ConnectAttempts&) = delete;

  // Until one attempt connects, every address failed, or the deadline passed.
  void Run() {
    while (!won_) {
      const std::int64_t now = platform::MonotonicMs();
      if (now >= deadline_) {
        code_ = socket_error::kConnect;  // the whole connect timed out
        why_ = platform::NetError::kTimedOut;
        return;
      }
      if (StartDue(now)) continue;
      if (running_.empty()) return;  // every address failed
      Collect(now);
    }
  }

  bool Won() const { return won_; }
  // Hands the winner over: this object no longer closes it.
  Attempt TakeWinner() {
    won_ = false;
    return winner_;
  }
  // The last failed attempt's socket, or kInvalidSocket.
  platform::SocketHandle TakeLastFailed() {
    return std::exchange(lastFailed_, platform::kInvalidSocket);
  }
  // The code of the last failure, and what the system said of it.
  std::int32_t code() const { return code_; }
  platform::NetError why() const { return why_; }

 private:
  // Starts the next address once its turn is due. True when the caller is
  // to look again at once: the attempt connected at once, or failed, which
  // lets the address after it go.
  bool StartDue(std::int64_t now) {
    if (next_ >= addresses_.size() || (now < nextStart_ && !running_.empty())) return false;
    const platform::SocketAddress& address = addresses_[next_++];
    const platform::SocketHandle socket = platform::CreateTcpSocket(address.family);
    if (socket == platform::kInvalidSocket) {
      code_ = socket_error::kCreateSocket;
      why_ = platform::LastNetError();
      return true;
    }
    // Non-blocking only while connecting, so that the wait is ours to
    // bound; every later send and receive blocks under the time-outs.
    platform::SetNonBlocking(socket, true);
    switch (platform::StartConnect(socket, address)) {
      case platform::ConnectStart::kConnected:
        winner_ = {socket, address};
        won_ = true;
        return true;
      case platform::ConnectStart::kInProgress:
        running_.push_back({socket, address});
        nextStart_ = now + COrvoSocket::kStaggerMs;
        return false;
      case platform::ConnectStart::kFailed:
        break;
    }
    Fail(socket);
    return true;
  }

  // Waits for the running attempts, no longer than until the next start is
  // due, and takes those that finished: the first connected one wins.
  void Collect(std::int64_t now) {
    std::int64_t wait = deadline_ - now;
    if (next_ < addresses_.size())
      wait = std::min(wait, std::max<std::int64_t>(nextStart_ - now, 0));
    std::vector<platform::SocketHandle> sockets;
    for (const Attempt& attempt : running_) sockets.push_back(attempt.socket);
    std::vector<bool> finished;
    if (platform::WaitConnects(sockets, static_cast<std::uint32_t>(wait), &finished) < 0) {
      for (const Attempt& attempt : running_) Fail(attempt.socket);
      running_.clear();
      return;
    }
    for (std::size_t i = running_.size(); i-- > 0;) {
      if (i >= finished.size() || !finished[i]) continue;
      if (!won_ && platform::PendingError(running_[i].socket) == 0) {
        winner_ = running_[i];
        won_ = true;
      } else {
        Fail(running_[i].socket);  // PendingError left the attempt's error
        nextStart_ = 0;  // a failure lets the next address go at once
      }
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // Keeps a failed attempt's socket and what the system said of it, read
  // right after the failing call.
  void Fail(platform::SocketHandle socket) {
    why_ = platform::LastNetError();
    if (lastFailed_ != platform::kInvalidSocket) platform::CloseSocket(lastFailed_);
    lastFailed_ = socket;
    code_ = socket_error::kConnect;
  }

  const std::vector<platform::SocketAddress>& addresses_;
  const std::int64_t deadline_;
  std::size_t next_ = 0;
  std::int64_t nextStart_ = 0;  // when the next address may be tried
  std::vector<Attempt> running_;
  bool won_ = false;
  Attempt winner_{platform::kInvalidSocket, {}};
  platform::SocketHandle lastFailed_ = platform::kInvalidSocket;
  std::int32_t code_ = socket_error::kConnect;
  platform::NetError why_ = platform::NetError::kNone;
};

}  // namespace

COrvoSocket::COrvoSocket() { platform::SocketLibraryStartup(); }

COrvoSocket::~COrvoSocket() {
  Close();
  platform::SocketLibraryCleanup();
}

bool COrvoSocket::Connect(const char* host, std::int32_t port) {
  return Report(ConnectDirect(host, port));
}

bool COrvoSocket::Report(std::int32_t code) {
  if (code != 0) errorCode = code;
  return code == 0;
}

std::int32_t COrvoSocket::Failure(std::int32_t code, platform::NetError why, std::string host) {
  systemCause = SystemCause{code, why, std::move(host)};
  return code;
}

std::vector<platform::SocketAddress> InterleaveFamilies(
    const std::vector<platform::SocketAddress>& addresses) {
  std::vector<platform::SocketAddress> first, second;
  for (const platform::SocketAddress& address : addresses)
    (address.family == addresses.front().family ? first : second).push_back(address);
  std::vector<platform::SocketAddress> ordered;
  for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
    if (i < first.size()) ordered.push_back(first[i]);
    if (i < second.size()) ordered.push_back(second[i]);
  }
  return ordered;
}

std::int32_t COrvoSocket::ConnectDirect(const char* host, std::int32_t port) {
  Close();
  const auto port16 = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu);
  std::int32_t played = 0;
  // Without a name the resolve step fails, played or not.
  if (host != nullptr && ConnectPlayed(host, port16, &played)) return played;
  std::vector<platform::SocketAddress> addresses;
  // The resolver gives IPv4 and IPv6 addresses only.
  if (const std::int32_t code = ResolveName(host, port16, &addresses)) return code;
  return ConnectAddresses(InterleaveFamilies(addresses));
}

std::int32_t COrvoSocket::ResolveName(const char* host, std::uint16_t port,
                                      std::vector<platform::SocketAddress>* addresses) {
  if (host == nullptr) return Failure(socket_error::kResolve);
  if (platform::ResolveHost(host, port, addresses) && !addresses->empty()) return 0;
  const platform::NetError why = platform::LastNetError();
  return Failure(socket_error::kResolve,
                 why == platform::NetError::kNone ? platform::NetError::kNameNotFound : why, host);
}

std::int32_t COrvoSocket::ConnectAddresses(const std::vector<platform::SocketAddress>& addresses) {
  ConnectAttempts attempts(addresses,
                           platform::MonotonicMs() + std::int64_t{connectTimeout} * 1000);
  attempts.Run();
  if (!attempts.Won()) {
    // The last attempt that failed keeps its socket, open but unconnected,
    // as a failed connect always has, until the next Connect or Close.
    const platform::SocketHandle failed = attempts.TakeLastFailed();
    if (failed != platform::kInvalidSocket) {
      platform::SetNonBlocking(failed, false);
      socketHandle = failed;
      created = true;
    }
    return Failure(attempts.code(), attempts.why());
  }
  const ConnectAttempts::Attempt winner = attempts.TakeWinner();
  platform::SetNonBlocking(winner.socket, false);
  AdoptConnectedSocket(winner.socket);
  peerAddress = winner.address;
  return 0;
}

void COrvoSocket::SetConnectTimeout(std::uint32_t seconds) {
  connectTimeout =
      (seconds >= kMinConnectTimeout && seconds <= kMaxTimeout) ? seconds : kDefaultTimeout;
}

bool COrvoSocket::SetIoTimeout(std::uint32_t seconds) {
  if (!created) return Report(Failure(socket_error::kIoTimeoutNoSocket));
  if (seconds < kMinIoTimeout || seconds > kMaxTimeout)
    return Report(Failure(socket_error::kIoTimeoutRange));
  // Reaches the socket at the next successful Connect only.
  ioTimeout = seconds;
  return true;
}

bool COrvoSocket::SendAll(const char* data, std::int32_t length) {
  return Report(SendBytes(data, length));
}

std::int32_t COrvoSocket::SendBytes(const char* data, std::int32_t length) {
  if (!transport_) return Failure(socket_error::kSendNotConnected);
  if (length <= 0 || data == nullptr) return Failure(socket_error::kSendLength);
  std::int32_t sent = 0;
  while (sent < length) {
    const std::int64_t n = transport_->Send(data + sent, static_cast<std::size_t>(length - sent));
    if (n <= 0) {
      const platform::NetError why = n < 0 ? platform::LastNetError() : platform::NetError::kNone;
      Close();
      return Failure(n == 0 ? socket_error::kSendZero : socket_error::kSendFailed, why);
    }
    sent += static_cast<std::int32_t>(n);
  }
  return 0;
}

std::int32_t COrvoSocket::Receive(char* buffer, std::int32_t size) {
  std::int32_t code = 0;
  const std::int32_t n = ReceiveSome(buffer, size, &code);
  Report(code);
  return n;
}

std::int32_t COrvoSocket::ReceiveSome(char* buffer, std::int32_t size, std::int32_t* code) {
  *code = 0;
  if (!transport_) {
    *code = Failure(socket_error::kReceiveNotConnected);
    return -1;
  }
  if (buffer == nullptr || size <= 0) {
    *code = Failure(socket_error::kReceiveArguments);
    return -1;
  }
  const auto want = static_cast<std::size_t>(size);
  if (Buffered() == 0) {
    if (want >= kReceiveBufferSize) {
      // A large block goes straight to the caller: no copy.
      return static_cast<std::int32_t>(TransportReceive(buffer, want, code));
    }
    const std::int32_t n = FillBuffer(code);
    if (n <= 0) return n;
  }
  const std::size_t take = std::min(want, Buffered());
  std::memcpy(buffer, BufferedData(), take);
  Consume(take);
  return static_cast<std::int32_t>(take);
}

std::int64_t COrvoSocket::TransportReceive(char* buffer, std::size_t size, std::int32_t* code) {
  std::uint32_t waitMs = 0;
  if (stepDeadline_ != 0) {
    const std::int64_t left = stepDeadline_ - platform::MonotonicMs();
    if (left <= 0) return ReceiveEnded(-1, platform::NetError::kTimedOut, code);
    waitMs = static_cast<std::uint32_t>(left);
  }
  const std::int64_t n = transport_->Receive(buffer, size, waitMs);
  if (n > 0) {
    NoteProgress();
    return n;
  }
  return ReceiveEnded(n, n < 0 ? platform::LastNetError() : platform::NetError::kNone, code);
}

std::int32_t COrvoSocket::ReceiveEnded(std::int64_t result, platform::NetError why,
                                       std::int32_t* code) {
  Close();
  *code = Failure(result == 0 ? socket_error::kReceiveClosed : socket_error::kReceiveFailed, why);
  return result == 0 ? 0 : -1;
}

std::int32_t COrvoSocket::Fill() {
  std::int32_t code = 0;
  const std::int32_t n = FillBuffer(&code);
  Report(code);
  return n;
}

std::int32_t COrvoSocket::FillBuffer(std::int32_t* code) {
  *code = 0;
  if (!transport_) {
    *code = Failure(socket_error::kReceiveNotConnected);
    return -1;
  }
  if (inbox_.empty()) inbox_.resize(kReceiveBufferSize);
  if (inBegin_ == inEnd_) {
    inBegin_ = inEnd_ = 0;
  } else if (inEnd_ == inbox_.size() && inBegin_ > 0) {
    std::memmove(inbox_.data(), inbox_.data() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  if (inEnd_ == inbox_.size()) {
    *code = Failure(socket_error::kReceiveArguments);  // no room: the caller took nothing
    return -1;
  }
  const std::int64_t n = TransportReceive(inbox_.data() + inEnd_, inbox_.size() - inEnd_, code);
  if (n <= 0) return static_cast<std::int32_t>(n);
  inEnd_ += static_cast<std::size_t>(n);
  return static_cast<std::int32_t>(n);
}

void COrvoSocket::Consume(std::size_t count) {
  inBegin_ += std::min(count, Buffered());
  if (inBegin_ == inEnd_) inBegin_ = inEnd_ = 0;
}

void COrvoSocket::BeginStep() {
  stepDeadline_ = platform::MonotonicMs() + std::int64_t{ioTimeout} * 1000;
}

void COrvoSocket::EndStep() { stepDeadline_ = 0; }

void COrvoSocket::Close() {
  const bool wasConnected = transport_ != nullptr;
  transport_.reset();
  tie_.reset();
  inBegin_ = inEnd_ = 0;
  if (!created) return;
  if (wasConnected) platform::ShutdownReceive(socketHandle);
  platform::CloseSocket(socketHandle);
  socketHandle = platform::kInvalidSocket;
  created = false;
}

void COrvoSocket::AdoptConnectedSocket(platform::SocketHandle handle) {
  Close();
  if (handle == platform::kInvalidSocket) return;
  socketHandle = handle;
  created = true;
  transport_ = std::make_unique<PlainTransport>(socketHandle);
  platform::SetIoTimeouts(socketHandle, ioTimeout * 1000);
}

bool COrvoSocket::StartTls(platform::TlsContext& context, const std::string& host,
                           platform::TlsFailure* failure, std::string* detail,
                           platform::CertProblem* problem) {
  // Bytes already buffered came before the handshake: no server sends them.
  if (!transport_ || Buffered() != 0) {
    *failure = platform::TlsFailure::kHandshake;
    *problem = platform::CertProblem::kNone;
    *detail = "bytes before the TLS handshake";
    Close();
    return false;
  }
  std::unique_ptr<platform::TlsStream> stream =
      context.Connect(socketHandle, host, ioTimeout * 1000, failure, detail, problem);
  if (!stream) {
    Close();
    return false;
  }
  transport_ = std::make_unique<TlsTransport>(std::move(stream));
  return true;
}

LiveConnection::LiveConnection() { platform::SocketLibraryStartup(); }

LiveConnection::~LiveConnection() {
  transport_.reset();  // a TLS stream goes before the socket under it
  if (socket_ != platform::kInvalidSocket) {
    platform::ShutdownReceive(socket_);
    platform::CloseSocket(socket_);
  }
  tie_.reset();  // closed: its place is free
  platform::SocketLibraryCleanup();
}

bool LiveConnection::StillIdle() const {
  if (socket_ == platform::kInvalidSocket) return !transport_ || transport_->StillIdle();
  return platform::WaitReadable(socket_, 0) == 0;
}

std::unique_ptr<LiveConnection> COrvoSocket::Release() {
  if (!transport_ || Buffered() != 0) return nullptr;
  auto connection = std::make_unique<LiveConnection>();
  connection->transport_ = std::move(transport_);
  connection->socket_ = created ? socketHandle : platform::kInvalidSocket;
  connection->peer_ = peerAddress;
  connection->tie_ = std::move(tie_);
  socketHandle = platform::kInvalidSocket;
  created = false;
  Close();
  return connection;
}

void COrvoSocket::Resume(std::unique_ptr<LiveConnection> connection) {
  Close();
  if (!connection || !connection->transport_) return;
  transport_ = std::move(connection->transport_);
  socketHandle = connection->socket_;
  connection->socket_ = platform::kInvalidSocket;
  created = socketHandle != platform::kInvalidSocket;
  peerAddress = connection->peer_;
  tie_ = std::move(connection->tie_);
  if (created) platform::SetIoTimeouts(socketHandle, ioTimeout * 1000);
}

void COrvoSocket::TieConnection(std::unique_ptr<ConnectionTie> tie) {
  if (transport_) tie_ = std::move(tie);
}

int COrvoSocket::WaitReadable(std::uint32_t milliseconds) {
  if (!transport_) return -1;
  if (Buffered() != 0 || !created) return 1;
  return platform::WaitReadable(socketHandle, milliseconds);
}

bool COrvoSocket::ConnectPlayed(const char* host, std::uint16_t port, std::int32_t* code) {
  std::unique_ptr<Transport> transport;
  platform::SocketAddress peer;
  if (!platform::PlayedConnect(host, port, &transport, &peer)) return false;
  if (transport) {
    peerAddress = peer;
    transport_ = std::move(transport);
    *code = 0;
  } else {
    // A played peer that will not answer reads like a refused connect.
    *code = Failure(socket_error::kConnect, platform::NetError::kRefused);
  }
  return true;
}
