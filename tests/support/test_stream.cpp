/*
 * Scripted in-memory connections: each Connect builds a fresh script and ConnectionLog from the
 * factory listening on that host and port and wraps them in a TestStream. The stream feeds every
 * send to its script and hands out the script's replies in receives capped by Limits and by any
 * StreamCut. The connector and all its streams share one FailCount, so connects, sends and
 * receives draw from a single count.
 */
#include "support/test_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace testsupport {

// With n_ 3, kOnce fails only the third call and kFromThenOn fails the third and every later one;
// n_ 0 keeps counting but never fails.
bool FailCount::Fail() {
  ++count_;
  if (n_ == 0) return false;
  return mode_ == Mode::kOnce ? count_ == n_ : count_ >= n_;
}

TestStream::TestStream(PeerScript peer, Limits limits, FailCount* fail,
                       std::shared_ptr<ConnectionLog> log, StreamCut cut)
    : peer_(std::move(peer)), limits_(limits), fail_(fail), log_(std::move(log)), cut_(cut) {
  // The peer may speak first (a greeting).
  inbound_ = peer_(unread_);
}

bool TestStream::StillIdle() const {
  if (cut_.kind != StreamCut::Kind::kClosedWhileIdle || delivered_ < cut_.at) return true;
  log_->cut = true;  // found closed: it fails here, never to be used again
  return false;
}

std::int64_t TestStream::Send(const char* data, std::size_t length) {
  // A reset or close shows on the next receive; a close while idle at once.
  if (cut_.kind != StreamCut::Kind::kNone && delivered_ >= cut_.at &&
      (cut_.kind == StreamCut::Kind::kClosedWhileIdle || log_->cut)) {
    if (log_->cut) log_->unexpected = true;  // used again after it failed
    log_->cut = true;
    return -1;
  }
  // Checked after the cut, so a send on a cut connection does not use up a FailCount operation.
  if (fail_ && fail_->Fail()) return -1;
  // A short write: with writeSize 4 and 10 bytes given, only 4 are logged, fed to the peer and
  // reported, and the caller must send the rest.
  const std::size_t n = std::min(length, limits_.writeSize);
  log_->sent.append(data, n);
  unread_.append(data, n);
  inbound_ += peer_(unread_);
  return static_cast<std::int64_t>(n);
}

std::int64_t TestStream::Receive(char* buffer, std::size_t size, std::uint32_t) {
  // Once `at` bytes have been delivered, every cut kind ends the receive: kReset gives -1, while
  // kClosed and kClosedWhileIdle give 0.
  if (cut_.kind != StreamCut::Kind::kNone && delivered_ >= cut_.at) {
    if (log_->cut) log_->unexpected = true;  // read again after it failed
    log_->cut = true;
    return cut_.kind == StreamCut::Kind::kReset ? -1 : 0;
  }
  if (fail_ && fail_->Fail()) return -1;
  std::size_t left = inbound_.size() - delivered_;
  if (left == 0) return 0;  // the peer said all it will: it closed
  // Caps the read so the cut falls exactly on byte `at`: with `at` 5 and 12 bytes waiting, this
  // receive gets 5 and the next one meets the cut.
  if (cut_.kind != StreamCut::Kind::kNone) left = std::min(left, cut_.at - delivered_);
  const std::size_t n = std::min({size, limits_.readSize, left});
  std::memcpy(buffer, inbound_.data() + delivered_, n);
  delivered_ += n;
  log_->received = delivered_;
  return static_cast<std::int64_t>(n);
}

PeerScript StepScript(std::vector<PeerStep> steps, std::shared_ptr<ConnectionLog> log) {
  auto next = std::make_shared<std::size_t>(0);
  auto stopped = std::make_shared<bool>(false);
  return [steps = std::move(steps), log, next, stopped](std::string& unread) {
    std::string out;
    while (!*stopped && *next < steps.size()) {
      const std::string& expect = steps[*next].expect;
      const std::size_t common = std::min(unread.size(), expect.size());
      // Compares only the bytes both have: unread "US" against expect "USER" matches so far, while
      // "UX" stops the script.
      if (unread.compare(0, common, expect, 0, common) != 0) {
        *stopped = true;
        break;
      }
      // Returns before the unexpected check below, because the unread bytes are a correct prefix
      // of this step.
      if (unread.size() < expect.size()) return out;  // the rest is still to come
      unread.erase(0, expect.size());
      out += steps[*next].reply;
      ++*next;
    }
    // Bytes that no step takes: a mismatch, or more than the script knows.
    if (!unread.empty()) {
      *stopped = true;
      log->unexpected = true;
    }
    return out;
  };
}

PeerScript RequestScript(std::function<std::string(const std::string& head)> answer) {
  return [answer = std::move(answer)](std::string& unread) {
    std::string out;
    // Each head keeps its terminating blank line (end + 4); a head without it stays in unread
    // until a later send completes it.
    for (std::size_t end; (end = unread.find("\r\n\r\n")) != std::string::npos;) {
      const std::string head = unread.substr(0, end + 4);
      unread.erase(0, end + 4);
      out += answer(head);
    }
    return out;
  };
}

PeerScript LineScript(std::string greeting,
                      std::function<std::string(const std::string& line)> answer) {
  auto greeted = std::make_shared<bool>(false);
  return [greeting = std::move(greeting), answer = std::move(answer), greeted](std::string& unread) {
    std::string out;
    if (!*greeted) {
      *greeted = true;
      out = greeting;
    }
    for (std::size_t end; (end = unread.find('\n')) != std::string::npos;) {
      std::string line = unread.substr(0, end);
      unread.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out += answer(line);
    }
    return out;
  };
}

void TestConnector::Listen(const std::string& host, std::uint16_t port, PeerFactory factory) {
  peers_[host + "|" + std::to_string(port)] = std::move(factory);
}

std::unique_ptr<Transport> TestConnector::Connect(const std::string& host, std::uint16_t port,
                                                  platform::SocketAddress* peer) {
  // The connect itself counts as one FailCount operation, drawn before the host is looked up.
  if (fail_ && fail_->Fail()) return nullptr;
  const auto found = peers_.find(host + "|" + std::to_string(port));
  if (found == peers_.end()) return nullptr;
  auto log = std::make_shared<ConnectionLog>();
  log->host = host;
  log->port = port;
  connections_.push_back(log);
  // A literal is the address reached; a name reaches no address we could name.
  if (platform::ParseAddressLiteral(host, peer)) peer->port = port;
  // connections_ already holds this log, so size() - 1 is this connection's index.
  const StreamCut cut = connections_.size() - 1 == cutIndex_ ? cut_ : StreamCut();
  return std::make_unique<TestStream>(found->second(log), limits_, fail_, log, cut);
}

bool TestConnector::AnyUnexpected() const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const std::shared_ptr<ConnectionLog>& c) { return c->unexpected; });
}

void TestConnector::Listen(const std::string& host, std::uint16_t port, AnswerQueue answers) {
  // All connections to this host and port pop from one queue, so answers follow request order
  // across connections; an empty queue answers "", and the next receive returns 0.
  Listen(host, port, [answers](const std::shared_ptr<ConnectionLog>&) {
    return RequestScript([answers](const std::string&) {
      if (answers->empty()) return std::string();
      std::string answer = std::move(answers->front());
      answers->pop_front();
      return answer;
    });
  });
}

}  // namespace testsupport
