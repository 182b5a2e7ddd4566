// Whole flows on in-memory peers, through every failure point: each flow runs
// with the peer handing over 1 to 8 bytes per receive (and taking as few per
// send), and with its 1st, 2nd, 3rd, ... connect, send or receive failing
// (that one alone, or that one and every later one) until a run no longer
// reaches the failure. Every run must end: with the served bytes exactly,
// or with a code the library defines. The run that reaches no failure must
// give the known outcome.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/error_text.h"
#include "net/fetch.h"
#include "net/http_socket.h"
#include "net/proxy_socket.h"
#include "net/session.h"
#include "net/socket.h"
#include "net/transfer.h"
#include "platform/crypto.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/resolver.h"
#include "support/test_stream.h"

using namespace std::string_literals;
using testsupport::ConnectionLog;
using testsupport::FailCount;
using testsupport::LineScript;
using testsupport::PeerStep;
using testsupport::RequestScript;
using testsupport::StepScript;
using testsupport::StreamCut;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestConnector;
using testsupport::WriteFile;

namespace {

// How a flow ended.
struct Outcome {
  bool ok = false;
  std::int32_t code = 0;  // the last-error code, when not ok
  std::string bytes;      // what the flow delivered
  std::int64_t length = -1;
  ReleaseMarks marks;
};

// What the run without a failure must give.
struct Expected {
  bool ok;
  std::int32_t code;  // checked when not ok
  std::string bytes;
};

using Listen = std::function<void(TestConnector&)>;
using Flow = std::function<Outcome()>;
// Further checks of the run without a failure.
using CleanCheck = std::function<void(const Outcome&, const TestConnector&)>;

constexpr std::size_t kMostOperations = 100000;  // a flow that never stops reaching failures

void RunEveryFailurePoint(const Listen& listen, const Flow& flow, const Expected& expected,
                          const CleanCheck& check = nullptr) {
  testsupport::PlatformRecorder recorder;  // retry sleeps and traces, none real
  testsupport::LocalhostOfBothFamilies resolver;  // SOCKS4 resolves names itself: no DNS
  for (const FailCount::Mode mode : {FailCount::Mode::kFromThenOn, FailCount::Mode::kOnce}) {
    for (std::size_t size = 1; size <= 8; ++size) {
      for (std::size_t n = 1;; ++n) {
        SCOPED_TRACE((mode == FailCount::Mode::kOnce ? "once, " : "from then on, ") +
                     ("size " + std::to_string(size)) + ", failing operation " + std::to_string(n));
        ASSERT_LT(n, kMostOperations);
        recorder.clear();
        FailCount fail(n, mode);
        TestConnector connector({size, size}, &fail);
        listen(connector);
        Outcome outcome;
        {
          ScopedConnector scope(connector);
          outcome = flow();
        }
        if (!fail.Fired()) {
          EXPECT_EQ(outcome.ok, expected.ok) << DescribeTransferError(outcome.code);
          if (!expected.ok) {
            EXPECT_EQ(outcome.code, expected.code);
          }
          EXPECT_EQ(outcome.bytes, expected.bytes);
          EXPECT_FALSE(connector.AnyUnexpected());
          if (check) check(outcome, connector);
          break;
        }
        // Despite a failure: the whole file and nothing else, or a code of ours.
        if (outcome.ok) {
          EXPECT_EQ(outcome.bytes, expected.bytes);
        } else {
          EXPECT_NE(DescribeTransferError(outcome.code), "unknown error") << outcome.code;
        }
        if (::testing::Test::HasFailure()) return;  // one broken run says enough
      }
    }
  }
}

// ---------------------------------------------------------------- SOCKS

constexpr std::uint16_t kProxyPort = 1080;

// Connects through the proxy, then sends "PING" through the tunnel and
// reads to the end: the tunnel carries both ways, the handshake took no
// byte of the target's.
Outcome TunnelThroughSocks(const char* user, const char* password, std::int32_t mode,
                           const char* target) {
  COrvoProxySocket socket;
  socket.SetProxy("127.0.0.1", kProxyPort, user, password, mode);
  Outcome outcome;
  if (socket.Connect(target, 80) && socket.SendAll("PING", 4)) {
    char block[16];
    std::int32_t got;
    while ((got = socket.Receive(block, sizeof block)) > 0)
      outcome.bytes.append(block, static_cast<std::size_t>(got));
    outcome.ok = got == 0;
  }
  outcome.code = socket.GetErrorCode();
  return outcome;
}

TEST(FlowTest, SocksHandshakes) {
  const std::string method = "\x05\x02\x00\x02"s;
  const std::string ipv4Reply = "\x05\x00\x00\x01\xc0\x00\x02\x07\x1f\x90"s;
  const std::string socks4Granted = "\x00\x5a\x00\x00\x00\x00\x00\x00"s;
  const PeerStep tunnel{"PING", "PONG"};
  struct Case {
    const char* name;
    std::int32_t mode;
    const char* user;
    const char* password;
    const char* target;
    std::vector<PeerStep> steps;
  } cases[] = {
      {"SOCKS5 without login", kSocks5, "", "", "files.test",
       {{method, "\x05\x00"s},
        {"\x05\x01\x00\x03\x0a" "files.test\x00\x50"s, ipv4Reply},
        tunnel}},
      {"SOCKS5 with user and password, a named bound address", kSocks5, "user", "secret",
       "files.test",
       {{method, "\x05\x02"s},
        {"\x01\x04user\x06secret"s, "\x01\x00"s},
        {"\x05\x01\x00\x03\x0a" "files.test\x00\x50"s, "\x05\x00\x00\x03\x05proxy\x1f\x90"s},
        tunnel}},
      {"SOCKS5 to an IPv6 target, an IPv6 bound address", kSocks5, "", "", "2001:db8::7",
       {{method, "\x05\x00"s},
        {"\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x07\x00\x50"s,
         "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x1f\x90"s},
        tunnel}},
      {"SOCKS4a", kSocks4a, "user", "", "files.test",
       {{"\x04\x01\x00\x50\x00\x00\x00\x01user\x00" "files.test\x00"s, socks4Granted}, tunnel}},
      {"SOCKS4", kSocks4, "user", "", "192.0.2.7",
       {{"\x04\x01\x00\x50\xc0\x00\x02\x07user\x00"s, socks4Granted}, tunnel}},
      // A SOCKS4 proxy that answers the SOCKS5 greeting with a version of 0:
      // the automatic mode goes on with SOCKS4a on the same connection.
      {"automatic, falling back to SOCKS4a", kSocksAuto, "", "", "files.test",
       {{method, "\x00\x5b"s},
        {"\x04\x01\x00\x50\x00\x00\x00\x01\x00" "files.test\x00"s, socks4Granted},
        tunnel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEveryFailurePoint(
        [&](TestConnector& connector) {
          connector.Listen("127.0.0.1", kProxyPort, [&](const std::shared_ptr<ConnectionLog>& log) {
            return StepScript(c.steps, log);
          });
        },
        [&] { return TunnelThroughSocks(c.user, c.password, c.mode, c.target); },
        {true, 0, "PONG"});
  }
}

// ---------------------------------------------------------------- transfers

const std::string kFile = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes

// One download through the transfer API as the updater runs it: open, ask
// length and marks, start at offset, read to the end in small blocks,
// going on after a failed read as long as the library keeps trying.
Outcome Transfer(const std::string& url, std::int64_t offset,
                 const std::function<void(TransferOptions*)>& configure = nullptr) {
  Outcome outcome;
  TransferOptions* options = CreateTransferOptions();
  SetTransferRetries(options, 3);
  if (configure) configure(options);
  TransferHandle handle = OpenTransfer(options, url.c_str());
  FreeTransferOptions(options);
  if (!handle) {
    outcome.code = GetOpenTransferError();
    return outcome;
  }
  outcome.length = GetTransferLength(handle);
  outcome.marks = GetTransferMarks(handle);
  if (StartTransferAt(handle, offset) == 1) {
    char block[7];
    for (int failures = 0; failures < 4;) {
      const std::int64_t got = ReadTransfer(handle, block, sizeof block);
      if (got == 0) {
        outcome.ok = true;
        break;
      }
      if (got < 0)
        ++failures;
      else
        outcome.bytes.append(block, static_cast<std::size_t>(got));
    }
  }
  if (!outcome.ok) outcome.code = GetTransferError(handle);
  CloseTransfer(handle);
  return outcome;
}

// The value of a request head's field, "" when it has none.
std::string Field(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

struct HttpServer {
  bool interim = false;  // a 100 head before every answer
  bool chunked = false;  // the GET bodies in chunks of 10 bytes

  std::string Answer(const std::string& request) const {
    std::string answer = interim ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
    const std::string etag = "ETag: \"v1\"\r\n";
    if (request.compare(0, 5, "HEAD ") == 0)
      return answer + "HTTP/1.1 200 OK\r\nContent-Length: 32\r\n" + etag + "\r\n";
    const std::string range = Field(request, "Range");
    std::size_t from = 0;
    if (!range.empty()) {
      from = std::stoul(range.substr(6));  // "bytes=N-"
      answer += "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                "-31/32\r\n";
    } else {
      answer += "HTTP/1.1 200 OK\r\n";
    }
    const std::string body = kFile.substr(from);
    answer += etag;
    if (!chunked) return answer + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    answer += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 10) {
      const std::string chunk = body.substr(at, 10);
      answer += (chunk.size() == 10 ? "a" : std::to_string(chunk.size())) + "\r\n" + chunk + "\r\n";
    }
    return answer + "0\r\n\r\n";
  }
};

void ListenHttp(TestConnector& connector, const std::string& host, std::uint16_t port,
                const HttpServer& server) {
  connector.Listen(host, port, [server](const std::shared_ptr<ConnectionLog>&) {
    return RequestScript([server](const std::string& head) { return server.Answer(head); });
  });
}

TEST(FlowTest, HttpTransfers) {
  struct Case {
    const char* name;
    HttpServer server;
    bool redirect;  // 127.0.0.1:8080 sends every request to the server on mirror.test:8081
    std::int64_t offset;
  } cases[] = {
      {"a plain download", {}, false, 0},
      {"a redirect to another host", {}, true, 0},
      {"a 100 head before each answer", {true, false}, false, 0},
      {"a chunked body", {false, true}, false, 0},
      {"a ranged start", {}, false, 10},
      {"a ranged start, chunked, after a redirect", {false, true}, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEveryFailurePoint(
        [&](TestConnector& connector) {
          if (c.redirect) {
            connector.Listen("127.0.0.1", 8080, [](const std::shared_ptr<ConnectionLog>&) {
              return RequestScript([](const std::string&) {
                return "HTTP/1.1 302 Found\r\nLocation: http://mirror.test:8081/file.bin\r\n"
                       "Content-Length: 0\r\n\r\n"s;
              });
            });
            ListenHttp(connector, "mirror.test", 8081, c.server);
          } else {
            ListenHttp(connector, "127.0.0.1", 8080, c.server);
          }
        },
        [&] { return Transfer("http://127.0.0.1:8080/file.bin", c.offset); },
        {true, 0, kFile.substr(static_cast<std::size_t>(c.offset))},
        [&](const Outcome& outcome, const TestConnector& connector) {
          EXPECT_EQ(outcome.length, 32);
          EXPECT_EQ(outcome.marks.etag, "\"v1\"");
          const std::string& last = connector.Connections().back()->sent;
          EXPECT_EQ(last.compare(0, 14, "GET /file.bin "), 0) << last;
          EXPECT_EQ(Field(last, "Range"),
                    c.offset == 0 ? "" : "bytes=" + std::to_string(c.offset) + "-");
          EXPECT_EQ(Field(last, "Host"), c.redirect ? "mirror.test:8081" : "127.0.0.1:8080");
        });
  }
}

TEST(FlowTest, HttpsThroughHttpProxyTunnel) {
  // TLS cannot run on an in-memory stream: a CA file that cannot be read
  // ends the run without a failure right after the proxy granted CONNECT.
  struct Case {
    const char* name;
    std::string answer;
    std::int32_t code;
  } cases[] = {
      {"granted", "HTTP/1.1 200 Connection established\r\n\r\n", http_error::kTlsSetup},
      {"refused", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       http_error::kTunnelRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEveryFailurePoint(
        [&](TestConnector& connector) {
          connector.Listen("127.0.0.1", 3128, [&](const std::shared_ptr<ConnectionLog>&) {
            return RequestScript([&](const std::string&) { return c.answer; });
          });
        },
        [&] {
          return Transfer("https://files.test/file.bin", 0, [](TransferOptions* options) {
            SetTransferProxy(options, kProxyHttp, "127.0.0.1", "", "", 3128);
            SetTransferCaFile(options, "no-such-folder/ca.pem");
          });
        },
        {false, c.code, ""},
        [](const Outcome&, const TestConnector& connector) {
          for (const auto& connection : connector.Connections())
            EXPECT_EQ(connection->sent.rfind("CONNECT files.test:443 HTTP/1.1\r\nHost: files.test:443\r\n", 0), 0u)
                << connection->sent;
        });
  }
}

// ---------------------------------------------------------------- kept connections

// Transfers one after the other, each with its offset, over one session: the
// later ones take the connection that the earlier ones kept.
using Runs = std::vector<std::pair<std::string, std::int64_t>>;

std::vector<Outcome> TransfersInOneSession(const Runs& runs, TransferSession& session) {
  std::vector<Outcome> outcomes;
  for (const auto& run : runs)
    outcomes.push_back(Transfer(run.first, run.second, [&](TransferOptions* options) {
      SetTransferSession(options, &session);
    }));
  return outcomes;
}

// Runs the transfers with the first connection, the one kept and taken
// again, ending at each byte of what its peer sends: closed while idle,
// reset, closed. Every transfer ends with the served bytes or a code of
// ours, a connection that failed never carries another request, and the
// run in which the cut lies beyond the connection's last byte gives every
// file.
void RunEveryCutOfTheKeptConnection(const Listen& listen, const Runs& runs,
                                    const std::vector<std::string>& served) {
  testsupport::PlatformRecorder recorder;
  for (const StreamCut::Kind kind :
       {StreamCut::Kind::kClosedWhileIdle, StreamCut::Kind::kReset, StreamCut::Kind::kClosed}) {
    for (std::size_t at = 0;; ++at) {
      SCOPED_TRACE((kind == StreamCut::Kind::kClosedWhileIdle ? "closed while idle"
                    : kind == StreamCut::Kind::kReset          ? "reset"
                                                               : "closed") +
                   (" after byte " + std::to_string(at)));
      ASSERT_LT(at, kMostOperations);
      TestConnector connector({4, 4}, nullptr);
      connector.Cut(0, {kind, at});
      listen(connector);
      std::vector<Outcome> outcomes;
      {
        ScopedConnector scope(connector);
        TransferSession session;
        outcomes = TransfersInOneSession(runs, session);
      }
      ASSERT_EQ(outcomes.size(), served.size());
      const bool cut = connector.Connections().front()->cut;
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE("transfer " + std::to_string(i));
        if (outcomes[i].ok || !cut) {
          EXPECT_TRUE(outcomes[i].ok) << DescribeTransferError(outcomes[i].code);
          EXPECT_EQ(outcomes[i].bytes, served[i]);
        } else {
          EXPECT_NE(DescribeTransferError(outcomes[i].code), "unknown error") << outcomes[i].code;
        }
      }
      EXPECT_FALSE(connector.AnyUnexpected());
      if (!cut) {
        // Without the cut, every request rode the one connection.
        const std::uint16_t port = connector.Connections().front()->port;
        std::size_t toServer = 0;
        for (const auto& connection : connector.Connections())
          if (connection->port == port) ++toServer;
        EXPECT_EQ(toServer, 1u);
        break;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(KeptConnectionFlowTest, HttpAtEveryByteOfAKeptConnection) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    const std::string url = "http://127.0.0.1:8080/file.bin";
    RunEveryCutOfTheKeptConnection(
        [&](TestConnector& connector) {
          ListenHttp(connector, "127.0.0.1", 8080, HttpServer{false, chunked});
        },
        {{url, 0}, {url, 10}, {url, 0}}, {kFile, kFile.substr(10), kFile});
  }
}

// An answer read only in part leaves its connection closed: the next
// request would read the rest of the old body as its answer.
TEST(KeptConnectionFlowTest, ATransferClosedMidBodyKeepsNothing) {
  testsupport::PlatformRecorder recorder;
  TestConnector connector({7, 7}, nullptr);
  ListenHttp(connector, "127.0.0.1", 8080, HttpServer{});
  const std::string url = "http://127.0.0.1:8080/file.bin";
  Outcome second;
  {
    ScopedConnector scope(connector);
    TransferSession session;
    TransferOptions* options = CreateTransferOptions();
    SetTransferRetries(options, 1);
    SetTransferSession(options, &session);
    TransferHandle handle = OpenTransfer(options, url.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(StartTransferAt(handle, 0), 1);
    char block[7];
    ASSERT_GT(ReadTransfer(handle, block, sizeof block), 0);
    CloseTransfer(handle);
    EXPECT_EQ(session.IdleCount(), 0u);
    FreeTransferOptions(options);
    second = TransfersInOneSession({{url, 0}}, session).front();
  }
  EXPECT_TRUE(second.ok) << DescribeTransferError(second.code);
  EXPECT_EQ(second.bytes, kFile);
  EXPECT_EQ(connector.Connections().size(), 2u);
}

// ---------------------------------------------------------------- the fetch

// Whole fetches into a staging file, the server's answers in the order its
// requests come (the HEAD probe first), once as orvo-fetch runs them (its
// first read starts the transfer) and once as the updater does (it starts
// the transfer itself, three attempts).

std::string Answer(const std::string& status, const std::string& fields,
                   const std::string& body = "") {
  return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n" + body;
}

std::string Length(std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

std::string Part(std::size_t first, std::size_t last, const std::string& total) {
  return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         total + "\r\n" + Length(last - first + 1);
}

const std::string kChunked = "Transfer-Encoding: chunked\r\n";

std::string InChunks(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size + "\r\n"s + data + "\r\n0\r\n\r\n";
}

FetchRhythm RhythmOf(std::int32_t retries, int startAttempts = 3) {
  FetchRhythm rhythm;
  rhythm.retries = retries;
  rhythm.startAttempts = startAttempts;
  rhythm.blockSize = 7;
  return rhythm;
}

struct FetchRun {
  FetchResult result;
  std::string file;
  std::string record;
  std::vector<std::uint32_t> sleeps;
  std::vector<std::string> ranges;  // the Range of each GET, "" for none
  std::vector<std::string> ifRanges;  // the If-Range of each GET, "" for none
};

// A staging file of kept bytes gets the record of the release they began,
// when one is given.
FetchRun RunFetch(const std::vector<std::string>& answers, const FetchRhythm& rhythm,
                  const std::string& kept = "", const std::string& record = "") {
  testsupport::PlatformRecorder recorder;
  TempDir dir;
  const std::string path = dir.File("file.bin");
  if (!kept.empty()) {
    EXPECT_TRUE(WriteFile(path, kept));
    if (!record.empty()) {
      EXPECT_TRUE(WriteFile(ResumeRecordPath(path), record));
    }
  }
  TestConnector connector({}, nullptr);
  connector.Listen("127.0.0.1", 8080,
                   std::make_shared<std::deque<std::string>>(answers.begin(), answers.end()));
  FetchObserver observer;
  FetchRun run;
  {
    ScopedConnector scope(connector);
    run.result =
        FetchToFile(RealTransferApi(), "http://127.0.0.1:8080/file.bin", path, rhythm, observer);
  }
  run.file = ReadFile(path);
  run.record = ReadFile(ResumeRecordPath(path));
  run.sleeps = recorder.sleeps();
  for (const auto& connection : connector.Connections())
    if (connection->sent.compare(0, 4, "GET ") == 0) {
      run.ranges.push_back(Field(connection->sent, "Range"));
      run.ifRanges.push_back(Field(connection->sent, "If-Range"));
    }
  return run;
}

// Where the file ends is the retrieval's to say: its chunked framing or its
// Content-Length, and a part is followed by the rest. No probe goes before.
TEST(FetchTest, TheRetrievalsFramingDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string file;
    std::int64_t length;  // the retrieval's, kept in the record
    std::vector<std::string> ranges;
  } cases[] = {
      {"Content-Length 6", {Answer("200 OK", Length(6), kFile.substr(0, 6))}, kFile.substr(0, 6), 6,
       {""}},
      {"Content-Length 5 with a chunked body of 16",
       {Answer("200 OK", Length(5) + kChunked, InChunks(kFile.substr(0, 16)))},
       kFile.substr(0, 16), -1, {""}},
      {"Content-Length 123456 with a chunked body of 16",
       {Answer("200 OK", Length(123456) + kChunked, InChunks(kFile.substr(0, 16)))},
       kFile.substr(0, 16), -1, {""}},
      {"a part of a known total to a GET that asked no range",
       {Answer("206 Partial Content", Part(0, 9, "32"), kFile.substr(0, 10)),
        Answer("206 Partial Content", Part(10, 31, "32"), kFile.substr(10))},
       kFile, 32, {"", "bytes=10-"}},
      {"a busy server first, then another release",
       {Answer("503 Service Unavailable", "Retry-After: 2\r\n" + Length(0)),
        Answer("200 OK", Length(32), kFile)},
       kFile, 32, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FetchRun run = RunFetch(c.answers, RhythmOf(3));
    EXPECT_EQ(run.result.end, FetchEnd::kComplete) << DescribeTransferError(run.result.error);
    EXPECT_EQ(run.file, c.file);
    EXPECT_EQ(run.result.length, c.length);
    EXPECT_EQ(run.record, "length=" + std::to_string(c.length) + "\n");
    EXPECT_EQ(run.ranges, c.ranges);
  }
}

// A part that is not the file is never reported whole: of an unknown total,
// or when the rest comes from another release.
TEST(FetchTest, APartIsNoFile) {
  const std::vector<std::vector<std::string>> cases = {
      {Answer("206 Partial Content", Part(0, 9, "*"), kFile.substr(0, 10)),
       Answer("206 Partial Content", Part(0, 9, "*"), kFile.substr(0, 10)),
       Answer("206 Partial Content", Part(0, 9, "*"), kFile.substr(0, 10)),
       Answer("206 Partial Content", Part(0, 9, "*"), kFile.substr(0, 10))},
      {Answer("206 Partial Content", Part(0, 9, "32") + "ETag: \"v1\"\r\n", kFile.substr(0, 10)),
       Answer("200 OK", Length(32) + "ETag: \"v2\"\r\n", kFile)},
  };
  for (const auto& answers : cases) {
    SCOPED_TRACE(answers[0].substr(0, 60));
    const FetchRun run = RunFetch(answers, RhythmOf(1));
    EXPECT_EQ(run.result.end, FetchEnd::kIncomplete);
    EXPECT_EQ(run.result.error, http_error::kRangeNotHonoured);
    EXPECT_LE(run.file.size(), 10u);
  }
}

// A resume starts afresh only when the server proves it cannot continue the
// kept release; a busy server or a dropped connection leaves the kept bytes
// and their record for the next run, and the words name what it answered.
// A whole file to the range is that proof and the new file at once.
TEST(FetchTest, OnlyProofStartsAKeptFileAfresh) {
  const std::string kept = kFile.substr(0, 10);
  const std::string record = "length=32\netag=\"v1\"\n";
  const std::string whole = Answer("200 OK", Length(32) + "ETag: \"v2\"\r\n", kFile);
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // to the ranged GET, then to a GET from 0
    bool afresh;
    std::int32_t error;  // when kept
    std::string words;   // when kept
    std::size_t requests;
    FetchEnd end = FetchEnd::kIncomplete;  // when kept
  } cases[] = {
      {"503", {Answer("503 Service Unavailable", Length(0))}, false, http_error::kRetrievalStatus,
       "HTTP: the server answered the download with a failure status, answering 503", 1},
      {"429", {Answer("429 Too Many Requests", "Retry-After: 1\r\n" + Length(0))}, false,
       http_error::kRetrievalStatus, "HTTP: the server answered the download with a failure status, answering 429", 1},
      // Nothing answered: the address could not be opened.
      {"closed at once", {""}, false, socket_error::kReceiveClosed, "", 1, FetchEnd::kOpenFailed},
      {"a 206 that starts elsewhere",
       {Answer("206 Partial Content", Part(0, 31, "32"), kFile), whole}, true, 0, "", 2},
      {"200: the file changed, and comes whole", {whole}, true, 0, "", 1},
      {"206 of another total",
       {Answer("206 Partial Content", Part(10, 39, "40"), std::string(30, 'x')), whole}, true, 0, "", 2},
      {"206 of another version",
       {Answer("206 Partial Content", Part(10, 31, "32") + "ETag: \"v2\"\r\n", kFile.substr(10)),
        whole},
       true, 0, "", 2},
      {"416 of another length", {Answer("416 Range Not Satisfiable", "Content-Range: bytes */8\r\n" + Length(0)), whole},
       true, 0, "", 2},
      // A 416 whose length is not the kept size leaves a prefix a prefix.
      {"416 of the whole length at a prefix's end",
       {Answer("416 Range Not Satisfiable",
               "Content-Range: bytes */32\r\nETag: \"v1\"\r\n" + Length(0)),
        whole},
       true, 0, "", 2},
      {"416 of an unknown length",
       {Answer("416 Range Not Satisfiable", "Content-Range: bytes */*\r\nETag: \"v1\"\r\n" + Length(0)),
        whole},
       true, 0, "", 2},
      // The kept size is no proof of a whole file: the record's length is.
      {"416 at the kept size, not the recorded length",
       {Answer("416 Range Not Satisfiable", "Content-Range: bytes */10\r\nETag: \"v1\"\r\n" + Length(0)),
        whole},
       true, 0, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FetchRun run = RunFetch(c.answers, RhythmOf(1, 1), kept, record);
    EXPECT_EQ(run.ranges.front(), "bytes=10-");
    EXPECT_EQ(run.ranges.size(), c.requests);
    if (c.afresh) {
      EXPECT_EQ(run.result.end, FetchEnd::kComplete);
      EXPECT_EQ(run.file, kFile);
      EXPECT_EQ(run.record, "length=32\netag=\"v2\"\n");
    } else {
      EXPECT_EQ(run.result.end, c.end);
      EXPECT_EQ(run.file, kept);
      EXPECT_EQ(run.record, record);
      EXPECT_EQ(run.result.error, c.error) << DescribeTransferError(run.result.error);
      if (!c.words.empty()) {
        EXPECT_EQ(DescribeTransferError(run.result.error, run.result.cause), c.words);
      }
    }
  }
}

// A whole kept file is taken only when the server answers its range with
// "nothing left" of the recorded release: one request, no body.
TEST(FetchTest, AWholeKeptFileIsTakenOnTheServersWord) {
  const std::string record = "length=32\netag=\"v1\"\n";
  const std::string whole = Answer("200 OK", Length(32) + "ETag: \"v2\"\r\n", kFile);
  const std::string stale(32, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string file;
    std::size_t requests;
  } cases[] = {
      {"416 of its length, same release",
       {Answer("416 Range Not Satisfiable", "Content-Range: bytes */32\r\nETag: \"v1\"\r\n" + Length(0))},
       stale, 1},
      {"416 of its length, another release",
       {Answer("416 Range Not Satisfiable", "Content-Range: bytes */32\r\nETag: \"v2\"\r\n" + Length(0)),
        whole},
       kFile, 2},
      {"the whole file to the range: another release", {whole}, kFile, 1},
      // webfs answers a range at a file's end so: it cannot continue
      // anything, and a whole new download is all that can complete.
      {"a backwards range", {Answer("206 Partial Content", "Content-Range: bytes 32-31/32\r\n" + Length(0)), whole},
       kFile, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FetchRun run = RunFetch(c.answers, RhythmOf(1, 1), stale, record);
    EXPECT_EQ(run.result.end, FetchEnd::kComplete) << DescribeTransferError(run.result.error);
    EXPECT_EQ(run.file, c.file);
    EXPECT_EQ(run.ranges.front(), "bytes=32-");
    EXPECT_EQ(run.ranges.size(), c.requests);
    EXPECT_TRUE(run.sleeps.empty());
  }
}

// Some CDNs and object stores ignore If-Range and answer a range of the
// release they hold now. Every mark the record keeps is compared with the
// answer's: any that differs proves another release, and the file starts
// afresh in the same fetch, never spliced and never taken whole. Bytes
// without a record prove nothing and are fetched again too.
TEST(FetchTest, AServerThatIgnoresIfRangeCannotSpliceReleases) {
  const std::string d1 = "Wed, 21 Oct 2026 07:28:00 GMT";
  const std::string d2 = "Thu, 22 Oct 2026 09:00:00 GMT";
  const std::string next(32, 'n');  // the new release, of the old one's length
  const std::string nextWhole = Answer("200 OK", Length(32) + "Last-Modified: " + d2 + "\r\n", next);
  const auto rest = [](const std::string& release, const std::string& marks) {
    return Answer("206 Partial Content", Part(10, 31, "32") + marks, release.substr(10));
  };
  const std::string prefix = kFile.substr(0, 10);
  struct Case {
    const char* name;
    std::string kept;
    std::string record;
    std::vector<std::string> answers;
    std::string ifRange;  // what the first GET sent
    std::string file;
  } cases[] = {
      {"a new date", prefix, "length=32\nmodified=" + d1 + "\n",
       {rest(next, "Last-Modified: " + d2 + "\r\n"), nextWhole}, d1, next},
      {"the same date", prefix, "length=32\nmodified=" + d1 + "\n",
       {rest(kFile, "Last-Modified: " + d1 + "\r\n")}, d1, kFile},
      // RFC 9110, 13.1.5: a weak tag never goes into If-Range.
      {"a new weak tag", prefix, "length=32\netag=W/\"v1\"\n",
       {rest(next, "ETag: W/\"v2\"\r\n"), nextWhole}, "", next},
      {"the same tag, weak or strong", prefix, "length=32\netag=W/\"v1\"\n",
       {rest(kFile, "ETag: \"v1\"\r\n")}, "", kFile},
      {"the same weak tag, a new date", prefix,
       "length=32\netag=W/\"v1\"\nmodified=" + d1 + "\n",
       {rest(next, "ETag: W/\"v1\"\r\nLast-Modified: " + d2 + "\r\n"), nextWhole}, d1, next},
      {"an older run's record of a date", prefix, "length=32\nvalidator=" + d1 + "\n",
       {rest(next, "Last-Modified: " + d2 + "\r\n"), nextWhole}, d1, next},
      {"a 416 of the same length with a new date", kFile, "length=32\nmodified=" + d1 + "\n",
       {Answer("416 Range Not Satisfiable",
               "Content-Range: bytes */32\r\nLast-Modified: " + d2 + "\r\n" + Length(0)),
        nextWhole},
       d1, next},
      {"no record", prefix, "", {nextWhole}, "", next},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FetchRun run = RunFetch(c.answers, RhythmOf(1, 1), c.kept, c.record);
    EXPECT_EQ(run.result.end, FetchEnd::kComplete) << DescribeTransferError(run.result.error);
    EXPECT_EQ(run.file, c.file);
    EXPECT_EQ(run.ranges.size(), c.answers.size());
    EXPECT_EQ(run.ranges.front(),
              c.record.empty() ? "" : "bytes=" + std::to_string(c.kept.size()) + "-");
    EXPECT_EQ(run.ifRanges.front(), c.ifRange);
    if (c.file == next) {
      EXPECT_EQ(run.record, "length=32\nmodified=" + d2 + "\n");
    }
  }
}

std::string Sha256Of(const std::string& bytes) {
  std::unique_ptr<platform::Sha256> digest = platform::CreateSha256();
  digest->Update(bytes.data(), bytes.size());
  return digest->FinishHex();
}

// A server without validators changed the file at the same length: nothing
// shows that the rest it sends is of the kept bytes' release. Without a pin
// the kept bytes go (before anything is asked when the record holds no
// mark; when the answer carries none, on its word); with a pin the
// continuation is tried, and one that misses the pin is fetched again from
// byte 0 in the same fetch.
TEST(FetchTest, AResumeWithoutValidators) {
  const std::string next(32, 'n');
  const auto rest = [](const std::string& release) {
    return Answer("206 Partial Content", Part(10, 31, "32"), release.substr(10));
  };
  const std::string nextWhole = Answer("200 OK", Length(32), next);
  const std::string unmarked = "length=32\n";
  const std::string marked = "length=32\netag=\"v1\"\n";
  struct Case {
    const char* name;
    std::string record;
    std::vector<std::string> answers;
    std::string pin;
    std::vector<std::string> ranges;
    std::string file;
  } cases[] = {
      {"no mark kept, no pin", unmarked, {nextWhole}, "", {""}, next},
      {"no mark answered, no pin", marked, {rest(next), nextWhole}, "", {"bytes=10-", ""}, next},
      {"no mark kept, pinned: the pin refuses the splice", unmarked, {rest(next), nextWhole},
       Sha256Of(next), {"bytes=10-", ""}, next},
      {"no mark kept, pinned: the same file", unmarked, {rest(kFile)}, Sha256Of(kFile),
       {"bytes=10-"}, kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchRhythm rhythm = RhythmOf(1, 1);
    rhythm.sha256 = c.pin;
    const FetchRun run = RunFetch(c.answers, rhythm, kFile.substr(0, 10), c.record);
    EXPECT_EQ(run.result.end, FetchEnd::kComplete) << DescribeTransferError(run.result.error);
    EXPECT_EQ(run.file, c.file);
    EXPECT_EQ(run.ranges, c.ranges);
  }
}

struct FtpServer {
  bool epsv = true;  // false: EPSV refused, PASV answers
  bool size = true;  // false: SIZE refused, the size comes from a listing
  std::shared_ptr<std::size_t> rest = std::make_shared<std::size_t>(0);
  // TYPE A comes before a listing, TYPE I before a retrieval: what the next
  // data connection carries (it connects before LIST or RETR is sent).
  std::shared_ptr<bool> listing = std::make_shared<bool>(false);

  std::string Answer(const std::string& line) const {
    const std::string verb = line.substr(0, line.find(' '));
    if (verb == "USER") return "331 Password required\r\n";
    if (verb == "PASS") return "230 Logged in\r\n";
    if (verb == "TYPE") {
      *listing = line == "TYPE A";
      return "200 Type set\r\n";
    }
    if (verb == "SIZE") return size ? "213 32\r\n" : "550 No SIZE here\r\n";
    if (verb == "MDTM") return "213 20240101120000\r\n";
    if (verb == "REST") {
      *rest = std::stoul(line.substr(5));
      return "350 Restarting\r\n";
    }
    if (verb == "EPSV") return epsv ? "229 Extended Passive Mode (|||2020|)\r\n" : "500 No EPSV\r\n";
    if (verb == "PASV") return "227 Entering Passive Mode (127,0,0,1,7,228)\r\n";
    if (verb == "LIST") return "150 Listing\r\n226 Done\r\n";
    if (verb == "RETR") {
      *rest = 0;  // the data connection took its offset already
      return "150 Sending\r\n226 Done\r\n";
    }
    if (verb == "QUIT") return "221 Bye\r\n";
    return "502 Not here\r\n";
  }
};

void ListenFtp(TestConnector& connector, const FtpServer& server) {
  connector.Listen("127.0.0.1", 2121, [server](const std::shared_ptr<ConnectionLog>&) {
    *server.rest = 0;  // a new control connection forgets REST
    return LineScript("220 Ready\r\n",
                      [server](const std::string& line) { return server.Answer(line); });
  });
  // The data port sends the file from the REST offset, or one listing
  // line, at once, then closes.
  connector.Listen("127.0.0.1", 2020, [server](const std::shared_ptr<ConnectionLog>&) {
    return LineScript(*server.listing ? "-rw-r--r-- 1 ftp ftp 32 Jan 01 12:00 file.bin\r\n"
                                      : kFile.substr(*server.rest),
                      [](const std::string&) { return std::string(); });
  });
}

TEST(FlowTest, FtpTransfers) {
  struct Case {
    const char* name;
    bool epsv;
    bool size;
    std::int64_t offset;
  } cases[] = {
      {"EPSV, from the start", true, true, 0},
      {"PASV after a refused EPSV, at an offset", false, true, 10},
      {"the size from a listing", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEveryFailurePoint(
        [&](TestConnector& connector) { ListenFtp(connector, FtpServer{c.epsv, c.size}); },
        [&] { return Transfer("ftp://user:secret@127.0.0.1:2121/pub/file.bin", c.offset); },
        {true, 0, kFile.substr(static_cast<std::size_t>(c.offset))},
        [](const Outcome& outcome, const TestConnector& connector) {
          EXPECT_EQ(outcome.length, 32);
          EXPECT_EQ(outcome.marks.modified, "20240101120000");
          EXPECT_NE(connector.Connections().front()->sent.find("RETR "), std::string::npos);
        });
  }
}

// The kept control connection, its logins and replies, at every byte.
TEST(KeptConnectionFlowTest, FtpAtEveryByteOfAKeptControlConnection) {
  const std::string url = "ftp://user:secret@127.0.0.1:2121/pub/file.bin";
  RunEveryCutOfTheKeptConnection(
      [&](TestConnector& connector) { ListenFtp(connector, FtpServer{}); },
      {{url, 0}, {url, 10}, {url, 0}}, {kFile, kFile.substr(10), kFile});
}

// ---------------------------------------------------------------- the seam

TEST(ConnectorTest, RefusedConnectReportsWhatARealRefusalReports) {
  testsupport::ClosedPort closed;
  COrvoSocket real;
  ASSERT_FALSE(real.Connect("127.0.0.1", closed.port()));

  TestConnector connector({}, nullptr);  // nothing listens
  ScopedConnector scope(connector);
  COrvoSocket fake;
  EXPECT_FALSE(fake.Connect("127.0.0.1", closed.port()));
  EXPECT_EQ(fake.GetErrorCode(), real.GetErrorCode());
  EXPECT_EQ(fake.GetErrorCode(), socket_error::kConnect);
  EXPECT_FALSE(fake.IsConnected());

  // Above it, the protocol socket's own code with the socket's as the cause.
  COrvoHttpSocket http;
  EXPECT_FALSE(http.Connect("127.0.0.1", closed.port()));
  EXPECT_EQ(http.GetErrorCode(), protocol_error::kServerConnect);
  EXPECT_EQ(http.GetConnectCause(), socket_error::kConnect);
}

}  // namespace
