#include "fake_peer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace fuzzpeer {

namespace {

std::uint32_t NextRandom(std::uint32_t& state) {
  // xorshift32: enough to spread piece lengths, and the same on every run.
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

bool SendWhole(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the pieces in order, each once nothing of the one before is queued
// any more: the reader has taken it whole, or closed its end, which frees it
// as well (the next send then fails and ends the stream).
void WritePieces(int fd, const std::vector<std::string>& pieces,
                 const std::atomic<bool>& stopping) {
  for (const std::string& piece : pieces) {
    for (;;) {
      int queued = 0;
      if (stopping.load() || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) break;
      std::this_thread::yield();
    }
    if (stopping.load() || !SendWhole(fd, piece.data(), piece.size())) break;
  }
  ::shutdown(fd, SHUT_WR);
}

// The writer thread of the process, fed in connection order. Starting a
// thread per connection would cost more than the readers themselves.
class PieceWriter {
 public:
  struct Job {
    int fd;
    std::vector<std::string> pieces;
    const std::atomic<bool>* stopping;
    std::atomic<int>* pending;
  };

  static PieceWriter& Instance() {
    static PieceWriter* writer = new PieceWriter;  // lives as long as the process
    return *writer;
  }

  void Add(Job job) {
    job.pending->fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(std::move(job));
    wake.notify_all();
  }

  // Waits until none of the jobs counted by pending is left.
  void WaitDone(const std::atomic<int>& pending) {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return pending.load() == 0; });
  }

 private:
  PieceWriter() : thread([this] { Run(); }) { thread.detach(); }

  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      WritePieces(job.fd, job.pieces, *job.stopping);
      std::lock_guard<std::mutex> lock(mutex);
      job.pending->fetch_sub(1);
      done.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<Job> jobs;
  std::thread thread;
};

// Where the quiet trace sink leaves what it read, so that the reading stays.
volatile std::size_t traceSink = 0;

// The listener of every LoopbackPeer of this process, made once.
int LoopbackListener() {
  static const int listener = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }();
  return listener;
}

// Waits until fd has the event; false once stop is set (looked at every
// 10 ms, since a client that does not close would leave the wait hanging).
bool WaitFor(int fd, short event, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, event, 0};
    const int r = ::poll(&p, 1, 10);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) return true;
  }
  return false;
}

bool ReadExact(int fd, char* buffer, std::size_t length, const std::atomic<bool>& stop) {
  while (length > 0) {
    if (!WaitFor(fd, POLLIN, stop)) return false;
    const ssize_t n = ::recv(fd, buffer, length, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t length, const std::atomic<bool>& stop) {
  while (length > 0) {
    if (!WaitFor(fd, POLLOUT, stop)) return false;
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The server thread behind every LoopbackPeer, serving the one that is
// registered; connections that come while none is are closed at once.
class LoopbackServer {
 public:
  static LoopbackServer& Instance() {
    static LoopbackServer* server = new LoopbackServer;  // lives as long as the process
    return *server;
  }

  void Register(StreamQueue& queue, bool socks5Front) {
    std::lock_guard<std::mutex> lock(mutex);
    current = &queue;
    currentSocks5Front = socks5Front;
    stop.store(false);
  }

  // Returns once no connection of the registered peer is served any more.
  void Unregister() {
    stop.store(true);
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait(lock, [this] { return !serving; });
    current = nullptr;
  }

 private:
  LoopbackServer() : thread([this] { Run(); }) { thread.detach(); }

  void Run() {
    const int listener = LoopbackListener();
    if (listener < 0) return;
    const std::atomic<bool> never{false};
    for (;;) {
      if (!WaitFor(listener, POLLIN, never)) continue;
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) continue;
      StreamQueue* queue = nullptr;
      bool socks5Front = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        queue = current;
        socks5Front = currentSocks5Front;
        serving = queue != nullptr;
      }
      if (queue) Serve(connection, *queue, socks5Front);
      ::close(connection);
      std::lock_guard<std::mutex> lock(mutex);
      serving = false;
      idle.notify_all();
    }
  }

  void Serve(int connection, StreamQueue& queue, bool socks5Front) {
    std::string stream;
    std::uint32_t index = 0;
    queue.Take(&stream, &index);  // none left: the connection just ends
    if (socks5Front) {
      // Method request 05 02 00 02; then CONNECT 05 01 00 03 len name port.
      char request[4 + 255 + 2];
      if (!ReadExact(connection, request, 4, stop) ||
          !WriteAll(connection, "\x05\x00", 2, stop) ||
          !ReadExact(connection, request, 5, stop) ||
          !ReadExact(connection, request, static_cast<unsigned char>(request[4]) + 2u, stop) ||
          !WriteAll(connection, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x14", 10, stop)) {
        return;
      }
    }
    if (WriteAll(connection, stream.data(), stream.size(), stop)) ::shutdown(connection, SHUT_WR);
    char drain[4096];
    while (WaitFor(connection, POLLIN, stop)) {
      const ssize_t n = ::recv(connection, drain, sizeof drain, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
    }
  }

  std::mutex mutex;
  std::condition_variable idle;
  StreamQueue* current = nullptr;
  bool currentSocks5Front = false;
  bool serving = false;
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace

Input ParseInput(const std::uint8_t* data, std::size_t size) {
  Input input;
  if (size > 0) input.framing = data[0];
  if (size > 1) input.options = data[1];
  const std::string rest = size > 2 ? std::string(reinterpret_cast<const char*>(data) + 2, size - 2)
                                    : std::string();
  const std::size_t separatorLength = sizeof kStreamSeparator - 1;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = rest.find(kStreamSeparator, start);
    if (at == std::string::npos) {
      input.streams.push_back(rest.substr(start));
      break;
    }
    input.streams.push_back(rest.substr(start, at - start));
    start = at + separatorLength;
  }
  for (const std::string& stream : input.streams) input.streamBytes += stream.size();
  return input;
}

std::vector<std::string> CutIntoPieces(const std::string& stream, std::uint8_t framing,
                                       std::uint32_t salt) {
  static constexpr std::size_t kLongest[8] = {1, 2, 3, 5, 8, 16, 64, 512};
  std::vector<std::string> pieces;
  if (framing == 0) {
    pieces.push_back(stream);
    return pieces;
  }
  const std::size_t longest = kLongest[framing & 7];
  std::uint32_t state = (framing * 0x9E3779B9u) ^ ((salt + 1) * 0x85EBCA6Bu);
  if (state == 0) state = 1;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t length = 1 + NextRandom(state) % longest;
    if (pieces.size() + 1 == kMaxPieces || length > stream.size() - at) length = stream.size() - at;
    pieces.push_back(stream.substr(at, length));
    at += length;
  }
  return pieces;
}

bool StreamQueue::Take(std::string* stream, std::uint32_t* index) {
  std::lock_guard<std::mutex> lock(mutex);
  if (next >= streams.size()) return false;
  *stream = std::move(streams[next]);
  *index = static_cast<std::uint32_t>(next);
  ++next;
  return true;
}

PairConnections::~PairConnections() {
  stopping.store(true);
  PieceWriter::Instance().WaitDone(pending);
  for (int peer : peers) platform::CloseSocket(peer);
}

platform::SocketHandle PairConnections::Next() {
  std::string stream;
  std::uint32_t index = 0;
  if (!queue.Take(&stream, &index)) return platform::kInvalidSocket;
  platform::SocketHandle mine = platform::kInvalidSocket;
  platform::SocketHandle peer = platform::kInvalidSocket;
  if (!platform::CreateLocalSocketPair(&mine, &peer)) return platform::kInvalidSocket;
  peers.push_back(peer);
  PieceWriter::Instance().Add(
      {peer, CutIntoPieces(stream, queue.Framing(), index), &stopping, &pending});
  return mine;
}

LoopbackPeer::LoopbackPeer(StreamQueue& queue, bool socks5Front) {
  LoopbackServer::Instance().Register(queue, socks5Front);
}

LoopbackPeer::~LoopbackPeer() { LoopbackServer::Instance().Unregister(); }

std::int32_t LoopbackPeer::Port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(LoopbackListener(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

namespace {

// No retry sleeps; each trace line is read whole and dropped, or shown.
class QuietSeams : public platform::Seams {
 public:
  explicit QuietSeams(bool showTraces) : showTraces_(showTraces) {}
  void Sleep(std::uint32_t) override {}
  void Trace(const char* tag, int line, int level, const std::string& message) override {
    if (showTraces_) return Seams::Trace(tag, line, level, message);
    std::size_t sum = std::strlen(tag) + static_cast<std::size_t>(line + level);
    for (char c : message) sum += static_cast<unsigned char>(c);
    traceSink = sum;
  }

 private:
  const bool showTraces_;
};

}  // namespace

void QuietPlatform() {
  static std::once_flag once;
  std::call_once(once, [] {
    // ORVO_FUZZ_TRACE=1 shows the lines, to follow what an input does.
    const char* show = std::getenv("ORVO_FUZZ_TRACE");
    const bool showTraces = show && std::strcmp(show, "1") == 0;
    if (showTraces) platform::EnableTraceToStderr();
    // Installed for the rest of the process, never removed: the peers'
    // threads may still trace while the process ends.
    static QuietSeams* const quiet = new QuietSeams(showTraces);
    static platform::ScopedSeams* const scope = new platform::ScopedSeams(*quiet);
    static_cast<void>(scope);
  });
}

}  // namespace fuzzpeer
