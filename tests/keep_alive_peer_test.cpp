// Connections kept alive and reused, against real servers: nginx's log shows
// which connection served each request and how many that connection had
// served ($connection, $connection_requests).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/http_base.h"
#include "net/session.h"
#include "net/transfer.h"
#include "support/http_peers.h"
#include "support/http_router.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recorder.h"

namespace {

using testsupport::HttpRequest;
using testsupport::NginxLogEntry;
using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ReplyHead;
using testsupport::RoutedHttpServer;
using testsupport::ScriptedConn;

const std::string kFile = PatternBytes(100 * 1024 + 3, 5);

std::string ReadAll(TransferHandle handle) {
  std::string out;
  std::vector<char> block(16 * 1024);
  for (;;) {
    const std::int64_t n = ReadTransfer(handle, block.data(), static_cast<std::int32_t>(block.size()));
    if (n < 0) return out + "<failed>";
    if (n == 0) return out;
    out.append(block.data(), static_cast<std::size_t>(n));
  }
}

// Three files through the transfer API: every request rides one connection.
TEST(KeepAliveTest, ThreeFilesGoOverOneConnection) {
  std::string error;
  auto nginx = NginxPeer::Start("", &error);
  ASSERT_TRUE(nginx) << error;
  TransferSession session;
  TransferOptions* options = CreateTransferOptions();
  SetTransferRetries(options, 1);
  SetTransferSession(options, &session);
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(nginx->WriteRootFile(name, kFile));
    TransferHandle h = OpenTransfer(options, nginx->Url(std::string("/") + name).c_str());
    ASSERT_NE(h, nullptr) << GetOpenTransferError();
    EXPECT_TRUE(ReadAll(h) == kFile);
    CloseTransfer(h);
  }
  FreeTransferOptions(options);
  session.Close();
  const std::vector<NginxLogEntry> log = nginx->LogEntries();
  ASSERT_FALSE(log.empty());
  int gets = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(log[i].request);
    EXPECT_EQ(log[i].connection, log[0].connection);
    EXPECT_EQ(log[i].connectionRequests, static_cast<int>(i + 1));
    if (log[i].request.compare(0, 4, "GET ") == 0) ++gets;
  }
  EXPECT_EQ(gets, 3);
}

// A server that closes a kept connection when the next request arrives: the
// request goes again at once on a fresh connection, and the retry budget
// and the pauses stay untouched. A server that ends its answer with
// "Connection: close", or answers in HTTP/1.0, keeps nothing.
TEST(KeepAliveTest, AKeptConnectionClosedBeforeItsAnswerIsReplacedForFree) {
  testsupport::PlatformRecorder recorder;
  std::atomic<int> connections{0};
  RoutedHttpServer server([&](const HttpRequest& request, ScriptedConn& conn) {
    const int index = connections++;
    const std::string head =
        ReplyHead("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(kFile.size())});
    conn.Send(head + (request.method == "GET" ? kFile : ""));
    // The first connection takes the next request, then closes unanswered.
    if (index == 0) conn.ReadUntil("\r\n\r\n");
  });
  TransferSession session;
  COrvoHttpBase http(server.Url("/f.bin").c_str(), 3, 5, "");
  http.SetSession(&session);
  ASSERT_TRUE(http.Open());
  const std::int32_t budget = http.GetRetriesLeft();
  ASSERT_TRUE(http.StartAt(0));
  std::string body(kFile.size(), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    const std::int32_t n = http.ReadBody(&body[got], static_cast<std::int32_t>(body.size() - got));
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(body == kFile);
  EXPECT_EQ(http.GetRetriesLeft(), budget);
  EXPECT_TRUE(recorder.sleeps().empty());
  EXPECT_EQ(server.accepted(), 2);
  const std::vector<std::string> said = recorder.messagesAt(1);
  EXPECT_EQ(said, std::vector<std::string>{"kept connection closed by the server,asking on a new one"});
  session.Close();

  for (const char* statusLine : {"HTTP/1.1 200 OK", "HTTP/1.0 200 OK"}) {
    SCOPED_TRACE(statusLine);
    const bool http10 = statusLine[7] == '0';
    RoutedHttpServer closing([&](const HttpRequest&, ScriptedConn& conn) {
      std::vector<std::string> fields = {"Content-Length: 0"};
      if (!http10) fields.push_back("Connection: close");
      conn.Send(ReplyHead(statusLine, fields));
      conn.ReadUntil("\r\n\r\n");  // kept open: only the answer may tell
    });
    TransferSession kept;
    COrvoHttpBase probe(closing.Url("/f.bin").c_str(), 1, 0, "");
    probe.SetSession(&kept);
    ASSERT_TRUE(probe.Open());
    EXPECT_EQ(kept.IdleCount(), 0u);
  }
}

class OrvoFetchPairsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    nginx = NginxPeer::Start("", &error);
    ASSERT_TRUE(nginx) << error;
    for (const char* name : {"1.bin", "2.bin", "3.bin", "4.bin"})
      ASSERT_TRUE(nginx->WriteRootFile(name, kFile + name));
  }
  testsupport::ProgramResult Fetch(std::vector<std::string> args) {
    args.insert(args.begin(), ORVO_FETCH_BINARY);
    return testsupport::RunProgram(args, {});
  }
  std::unique_ptr<NginxPeer> nginx;
  testsupport::TempDir out;
};

// Several pairs in one run share one connection.
TEST_F(OrvoFetchPairsTest, SeveralPairsShareOneConnection) {
  const testsupport::ProgramResult run =
      Fetch({"--quiet", nginx->Url("/1.bin"), out.File("1"), nginx->Url("/2.bin"), out.File("2"),
             nginx->Url("/3.bin"), out.File("3")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const char* name : {"1", "2", "3"})
    EXPECT_TRUE(testsupport::ReadFile(out.File(name)) == kFile + name + ".bin") << name;
  const std::vector<NginxLogEntry> log = nginx->LogEntries();
  ASSERT_FALSE(log.empty());
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].connection, log[0].connection) << log[i].request;
    EXPECT_EQ(log[i].connectionRequests, static_cast<int>(i + 1)) << log[i].request;
  }
}

// Four files two at a time, one of them missing: the other three arrive,
// the missing one is named, and the exit code says that one failed.
TEST_F(OrvoFetchPairsTest, FourFilesSideBySideWithOneMissing) {
  const testsupport::ProgramResult run =
      Fetch({"--parallel", "2", "--retries", "1", nginx->Url("/1.bin"), out.File("1"),
             nginx->Url("/missing.bin"), out.File("missing"), nginx->Url("/3.bin"), out.File("3"),
             nginx->Url("/4.bin"), out.File("4")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot open " + nginx->Url("/missing.bin")), std::string::npos) << run.err;
  for (const char* name : {"1", "3", "4"})
    EXPECT_TRUE(testsupport::ReadFile(out.File(name)) == kFile + name + ".bin") << name;
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(out.File("missing")) ||
              std::filesystem::file_size(out.File("missing"), ec) == 0);
}

// Sixteen pairs four at a time: at most four connections, each carrying
// the next pairs (nginx's $connection names them).
TEST_F(OrvoFetchPairsTest, SixteenPairsFourAtATimeGoOverAtMostFourConnections) {
  std::vector<std::string> args = {"--quiet", "--parallel", "4"};
  for (int i = 0; i < 16; ++i) {
    const std::string name = "many" + std::to_string(i) + ".bin";
    ASSERT_TRUE(nginx->WriteRootFile(name, kFile + name));
    args.push_back(nginx->Url("/" + name));
    args.push_back(out.File(name));
  }
  const testsupport::ProgramResult run = Fetch(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "many" + std::to_string(i) + ".bin";
    EXPECT_TRUE(testsupport::ReadFile(out.File(name)) == kFile + name) << name;
  }
  const std::vector<NginxLogEntry> log = nginx->LogEntries();
  ASSERT_EQ(log.size(), 16u);
  std::set<std::string> connections;
  for (const NginxLogEntry& entry : log) connections.insert(entry.connection);
  EXPECT_LE(connections.size(), 4u);
}

TEST_F(OrvoFetchPairsTest, PairsAndParallelAreCheckedBeforeAnythingIsFetched) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{nginx->Url("/1.bin"), out.File("1"), nginx->Url("/2.bin")},
        std::vector<std::string>{"--parallel", "0", nginx->Url("/1.bin"), out.File("1")},
        std::vector<std::string>{"--parallel", "17", nginx->Url("/1.bin"), out.File("1")}}) {
    const testsupport::ProgramResult run = Fetch(args);
    EXPECT_EQ(run.exitCode, 2) << args.front();
    EXPECT_NE(run.err.find("usage: orvo-fetch"), std::string::npos);
  }
  EXPECT_TRUE(nginx->LogEntries().empty());
}

}  // namespace
