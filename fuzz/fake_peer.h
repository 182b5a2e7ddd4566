// The peers of the connection fuzz targets: the bytes a server or proxy would
// send come from the fuzz input and reach the protocol readers through real
// sockets of this process, so the readers run exactly as they do against a
// server, COrvoSocket::Receive and all. Linux only, like the fuzzing build.
//
// Every input of these targets is laid out the same way:
//   byte 0  the framing: how each stream is cut into receives (CutIntoPieces)
//   byte 1  the target's options (each target says what its bits choose)
//   rest    what the peers send, one stream per connection, in the order in
//           which the object opens its connections, separated by
//           kStreamSeparator
// Missing header bytes count as 0; a missing stream is a connection that
// cannot be made.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/proxy_socket.h"
#include "net/socket.h"
#include "platform/platform.h"

// A promise of the code under test that the input broke: a crash for libFuzzer.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)

namespace fuzzpeer {

constexpr char kStreamSeparator[] = "\n--next--\n";
// tools/fuzz.sh runs every target with -max_len at this size.
constexpr std::size_t kMaxInputSize = 65536;
// A stream is cut into at most this many pieces; the last one takes the rest.
constexpr std::size_t kMaxPieces = 512;

struct Input {
  std::uint8_t framing = 0;
  std::uint8_t options = 0;
  std::vector<std::string> streams;
  std::size_t streamBytes = 0;  // all streams together
};
Input ParseInput(const std::uint8_t* data, std::size_t size);

// Framing 0 sends a stream whole. Any other value cuts it into pieces of 1 to
// a maximum chosen by the low three bits (1, 2, 3, 5, 8, 16, 64 or 512
// bytes), their lengths drawn from a generator seeded by the framing byte and
// salt (the stream's index), so a stored input replays the same receives.
std::vector<std::string> CutIntoPieces(const std::string& stream, std::uint8_t framing,
                                       std::uint32_t salt);

// The streams in connection order, shared by the pair connections and the
// loopback listener of one input.
class StreamQueue {
 public:
  StreamQueue(const std::vector<std::string>& streams, std::uint8_t framing)
      : streams(streams), framing(framing) {}
  // False when every stream has had its connection.
  bool Take(std::string* stream, std::uint32_t* index);
  std::uint8_t Framing() const { return framing; }

 private:
  std::mutex mutex;
  std::vector<std::string> streams;
  std::size_t next = 0;
  const std::uint8_t framing;
};

// Connections over local socket pairs, for the objects' own Connect (see
// OnPairConnections). One writer thread of the process sends each stream into
// the peer end piece by piece, each piece only once the reader has taken the
// previous one whole: a stream socket merges whatever is queued, so without
// the wait the readers would never meet a line, header or reply cut between
// two receives. The wait is on the bytes still queued (SIOCOUTQ); a reader
// that takes the last byte of a piece and asks for more within the same
// nanoseconds may rarely see the next piece glued on, which changes no
// outcome that the readers promise. The connections are written one after
// the other, as the objects use them: a connection is done with once its
// stream is read, or once the object closes it (as every Connect does first).
class PairConnections {
 public:
  explicit PairConnections(StreamQueue& queue) : queue(queue) {}
  // Abandons what is left to write and closes the peer ends. Objects that
  // adopted an end should be gone by then.
  ~PairConnections();
  PairConnections(const PairConnections&) = delete;
  PairConnections& operator=(const PairConnections&) = delete;

  // The object's end of the next connection, its stream queued for the
  // writer; kInvalidSocket when no stream is left.
  platform::SocketHandle Next();

 private:
  StreamQueue& queue;
  std::atomic<bool> stopping{false};
  std::atomic<int> pending{0};  // connections the writer has not finished
  std::vector<int> peers;
};

// A listener on 127.0.0.1 for connections that the object opens itself with
// a real connect (the FTP data connection, a SOCKS proxy reached by the real
// COrvoProxySocket::Connect). Each accepted connection gets the next stream,
// sent whole (no framing: TCP gives no sign of what the reader has taken),
// after the SOCKS5 answers "no authentication" and "CONNECT granted" when
// socks5Front is set. After the stream the write side is shut and the client's
// bytes are read until it closes, so the client never sees a reset instead of
// the end. One server thread of the process serves the one LoopbackPeer that
// exists at a time. Destroy after the objects that connected.
class LoopbackPeer {
 public:
  LoopbackPeer(StreamQueue& queue, bool socks5Front);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::int32_t Port() const;
};

// For objects on pair connections alone: a real connect is refused. The
// objects get no session, so nothing is kept: a pair peer answers one
// request per connection and closes when it likes, and a kept connection
// would make a run depend on that timing.
class NoRealConnects : public Connector {
 public:
  std::unique_ptr<Transport> Connect(const std::string&, std::uint16_t,
                                     platform::SocketAddress*) override {
    return nullptr;
  }
};

// A protocol object whose Connect takes the next pair connection instead of
// reaching a host: host and port are not used. Without a stream left the
// connect fails as an unreachable server would.
template <class Base>
class OnPairConnections : public Base {
 public:
  template <class... Args>
  explicit OnPairConnections(PairConnections& connections, Args&&... args)
      : Base(std::forward<Args>(args)...), connections(connections) {}

  bool Connect(const char*, std::int32_t) override {
    const platform::SocketHandle end = connections.Next();
    if (end == platform::kInvalidSocket) {
      this->Close();
      this->SetErrorCode(protocol_error::kServerConnect);
      return false;
    }
    this->AdoptConnectedSocket(end);
    return true;
  }

 private:
  PairConnections& connections;
};

// What a run made of the peers' bytes, in words: the outcome of every call
// and the bytes delivered. Framing is how bytes arrive, never what they say,
// so a run on framed streams must tell the same as a run on whole ones.
class Transcript {
 public:
  template <class T>
  Transcript& Add(const char* what, const T& value) {
    text += what;
    text += '=';
    text += std::to_string(value);
    text += '\n';
    return *this;
  }
  Transcript& AddText(const char* what, const std::string& value) {
    text += what;
    text += "=[";
    text += value;
    text += "]\n";
    return *this;
  }
  const std::string& Text() const { return text; }

 private:
  std::string text;
};

// Runs the input once as framed and, when it is framed at all, once more
// with whole streams, and fails when the two transcripts differ.
template <class Run>
void CheckFramingIndependence(const Input& input, Run run) {
  const Transcript framed = run(input.framing);
  if (input.framing == 0) return;
  const Transcript whole = run(0);
  if (framed.Text() != whole.Text()) {
    std::fprintf(stderr, "framed run:\n%s\nwhole run:\n%s\n", framed.Text().c_str(),
                 whole.Text().c_str());
  }
  FUZZ_CHECK(framed.Text() == whole.Text());
}

// Retries do not sleep, and every trace line is read whole (so that the
// sanitizers check the text) and dropped; with ORVO_FUZZ_TRACE=1 in the
// environment the lines go to standard error instead. Cheap after the first
// call.
void QuietPlatform();

}  // namespace fuzzpeer
