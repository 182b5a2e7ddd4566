// In-memory peers for protocol flows: a Transport that plays the far end of
// one connection from a script, hands over at most a few bytes per receive,
// records what we sent, and fails on cue; and a Connector that gives every
// connect of a flow (redirect targets and FTP data connections included) such
// a stream. Nothing here blocks: a receive with nothing left to deliver is
// the peer's close (0), so a flow that waits for more than its peer says
// ends instead of hanging.
//
// FailCount counts the operations of a whole flow (connects, sends,
// receives) across all its connections, and makes the Nth fail: run a flow
// with 1, 2, 3, ... until it no longer reaches the failure, and every step
// of it has met a failure once. A StreamCut ends one connection at a byte
// of what its peer sends, as a kept connection ends between or inside its
// answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"

namespace testsupport {

class FailCount {
 public:
  // kOnce: only the Nth operation fails, so retries may recover.
  // kFromThenOn: the Nth and every later one fail, as a peer that went away.
  enum class Mode { kOnce, kFromThenOn };
  // n 0 never fails.
  explicit FailCount(std::size_t n = 0, Mode mode = Mode::kFromThenOn) : n_(n), mode_(mode) {}

  // Counts one operation; true when it must fail.
  bool Fail();
  // True once the Nth operation was reached.
  bool Fired() const { return n_ != 0 && count_ >= n_; }
  std::size_t Operations() const { return count_; }

 private:
  std::size_t n_;
  Mode mode_;
  std::size_t count_ = 0;
};

// The far end's behaviour: called when the connection opens (with nothing
// sent yet) and after each send, with the bytes we sent that it has not
// taken yet. It erases what it takes and returns what it sends back.
using PeerScript = std::function<std::string(std::string& unread)>;

// What one connection saw, kept after its stream is gone.
struct ConnectionLog {
  std::string host;
  std::uint16_t port = 0;
  std::string sent;         // every byte we sent, in order
  bool unexpected = false;  // we sent something the peer's script did not expect,
                            // or used the connection after it failed
  std::size_t received = 0;  // the peer's bytes we received
  bool cut = false;          // its StreamCut happened
};

// The end of one connection once `at` bytes of the peer's have been
// received: the peer closes it while it is idle (the session finds it
// closed before it hands it out; a send or receive fails at once), resets
// it or closes it (the next receive fails, or gets 0). Used again after
// that failure showed, the connection is marked unexpected: a connection
// that failed must never carry another request.
struct StreamCut {
  enum class Kind { kNone, kClosedWhileIdle, kReset, kClosed };
  Kind kind = Kind::kNone;
  std::size_t at = 0;
};

class TestStream : public Transport {
 public:
  struct Limits {
    std::size_t readSize = std::numeric_limits<std::size_t>::max();   // per receive
    std::size_t writeSize = std::numeric_limits<std::size_t>::max();  // per send
  };
  TestStream(PeerScript peer, Limits limits, FailCount* fail,
             std::shared_ptr<ConnectionLog> log = std::make_shared<ConnectionLog>(),
             StreamCut cut = StreamCut());

  std::int64_t Send(const char* data, std::size_t length) override;
  std::int64_t Receive(char* buffer, std::size_t size, std::uint32_t waitMs) override;
  bool StillIdle() const override;

  const ConnectionLog& Log() const { return *log_; }

 private:
  PeerScript peer_;
  Limits limits_;
  FailCount* fail_;
  std::shared_ptr<ConnectionLog> log_;
  StreamCut cut_;
  std::string unread_;   // sent, not yet taken by the peer
  std::string inbound_;  // the peer's bytes not yet received
  std::size_t delivered_ = 0;
};

// Scripts for the usual peers.
// One step of a fixed exchange: wait for exactly `expect` (nothing: at once),
// then send `reply`.
struct PeerStep {
  std::string expect;
  std::string reply;
};
// Plays the steps in order. Bytes that differ from the next step's expect
// mark the connection unexpected (through *log) and stop the script: the
// peer says nothing more, so the flow sees a close.
PeerScript StepScript(std::vector<PeerStep> steps, std::shared_ptr<ConnectionLog> log);
// Answers each request head (up to the empty line) with answer(head).
PeerScript RequestScript(std::function<std::string(const std::string& head)> answer);
// Sends greeting at once, then answers each line (without CR LF) with
// answer(line).
PeerScript LineScript(std::string greeting, std::function<std::string(const std::string& line)> answer);

// One server's answers in the order its requests come, whichever connection
// each arrives on: a HEAD probe, then the GETs of the starts and resumes. A
// request beyond the last answer gets none (the connection closes at once),
// as does an answer of "".
using AnswerQueue = std::shared_ptr<std::deque<std::string>>;

class TestConnector : public Connector {
 public:
  // Makes the script of one new connection; its log is the connection's.
  using PeerFactory = std::function<PeerScript(const std::shared_ptr<ConnectionLog>& log)>;

  TestConnector(TestStream::Limits limits, FailCount* fail) : limits_(limits), fail_(fail) {}

  // Connects to host:port reach a new peer of the factory; any other is refused.
  void Listen(const std::string& host, std::uint16_t port, PeerFactory factory);
  // The index-th connection made (0 the first) ends as cut says.
  void Cut(std::size_t index, StreamCut cut) {
    cutIndex_ = index;
    cut_ = cut;
  }
  // Connects to host:port reach peers that take their answers from answers.
  void Listen(const std::string& host, std::uint16_t port, AnswerQueue answers);

  std::unique_ptr<Transport> Connect(const std::string& host, std::uint16_t port,
                                     platform::SocketAddress* peer) override;

  // Every connection made, in order.
  const std::vector<std::shared_ptr<ConnectionLog>>& Connections() const { return connections_; }
  // True when any connection's peer saw bytes its script did not expect.
  bool AnyUnexpected() const;

 private:
  TestStream::Limits limits_;
  FailCount* fail_;
  std::map<std::string, PeerFactory> peers_;
  std::vector<std::shared_ptr<ConnectionLog>> connections_;
  std::size_t cutIndex_ = 0;
  StreamCut cut_;
};

}  // namespace testsupport
