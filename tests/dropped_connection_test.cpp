// A server that drops the connection in the middle of the body: the bytes
// already delivered are kept and the rest is asked for with a ranged GET at
// exactly that byte, within the transfer's retry budget, so that an update
// survives a flaky line in one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "net/http_socket.h"
#include "net/transfer.h"
#include "support/http_router.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/update_folder.h"
#include "updater/update.h"

using testsupport::HttpRequest;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::ReplyHead;
using testsupport::RoutedHttpServer;
using testsupport::ScriptedConn;
using testsupport::TempDir;

namespace {

const std::string kFile = PatternBytes(400 * 1024 + 3, 31);

struct DropPlan {
  const char* what;
  bool chunked;
  // For the first GETs, one after another: how many body bytes each answer
  // delivers before the connection is dropped. Later GETs are answered whole.
  std::vector<std::size_t> cuts;
};

// Answers HEAD with the length and every GET from the byte its Range names,
// dropping the connection as the plan says.
class DroppingServer {
 public:
  explicit DroppingServer(DropPlan plan)
      : plan_(std::move(plan)),
        server_([this](const HttpRequest& r, ScriptedConn& c) { Handle(r, c); }) {}

  std::string Url(const std::string& path) const { return server_.Url(path); }
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  // The Range of every GET, "" for one without.
  std::vector<std::string> GetRanges() const {
    std::vector<std::string> ranges;
    for (const HttpRequest& r : server_.Requests())
      if (r.method == "GET") ranges.push_back(r.Header("Range"));
    return ranges;
  }

 private:
  static std::string Chunked(const std::string& data, std::size_t cut, bool whole) {
    // 8 KiB chunks; a cut falls inside a chunk whose size line promised more.
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += 8192) {
      const std::size_t size = std::min<std::size_t>(8192, data.size() - at);
      std::ostringstream line;
      line << std::hex << size << "\r\n";
      out += line.str();
      if (!whole && at + size > cut) return out + data.substr(at, cut - at);
      if (!whole && at + size == data.size() && cut == data.size())
        return out + data.substr(at, size) + "\r\n";  // the last chunk never comes
      out += data.substr(at, size) + "\r\n";
    }
    return out + "0\r\n\r\n";
  }

  void Handle(const HttpRequest& r, ScriptedConn& conn) {
    std::size_t from = 0;
    const std::string range = r.Header("Range");
    if (range.rfind("bytes=", 0) == 0) from = std::stoul(range.substr(6));
    if (from >= kFile.size()) {
      conn.Send(ReplyHead("HTTP/1.1 416 Range Not Satisfiable",
                          {"Content-Range: bytes */" + std::to_string(kFile.size()),
                           "Content-Length: 0"}));
      return;
    }
    std::vector<std::string> fields = {"Accept-Ranges: bytes"};
    if (plan_.chunked && r.method == "GET") {
      fields.push_back("Transfer-Encoding: chunked");
    } else {
      fields.push_back("Content-Length: " + std::to_string(kFile.size() - from));
    }
    std::string status = "HTTP/1.1 200 OK";
    if (from > 0) {
      status = "HTTP/1.1 206 Partial Content";
      fields.push_back("Content-Range: bytes " + std::to_string(from) + "-" +
                       std::to_string(kFile.size() - 1) + "/" + std::to_string(kFile.size()));
    }
    const std::string head = ReplyHead(status, fields);
    if (r.method != "GET") {
      conn.Send(head);
      return;
    }
    std::size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = gets_++;
    }
    const bool whole = index >= plan_.cuts.size();
    const std::size_t cut = whole ? kFile.size() - from : plan_.cuts[index];
    const std::string body = kFile.substr(from);
    conn.Send(head + (plan_.chunked ? Chunked(body, cut, whole) : body.substr(0, cut)));
    // Returning closes the connection: for a cut answer, mid-body.
  }

  DropPlan plan_;
  std::mutex mutex_;
  std::size_t gets_ = 0;
  RoutedHttpServer server_;  // last: its thread uses the members above
};

// The Range values that a client resuming after each cut sends.
std::vector<std::string> ExpectedRanges(const std::vector<std::size_t>& cuts, std::size_t resumes) {
  std::vector<std::string> ranges = {""};
  std::size_t at = 0;
  for (std::size_t i = 0; i < resumes; ++i) {
    at += cuts[i];
    ranges.push_back("bytes=" + std::to_string(at) + "-");
  }
  return ranges;
}

class DroppedConnectionUpdateTest : public ::testing::Test, protected testsupport::UpdateFolder {};

TEST_F(DroppedConnectionUpdateTest, DropsWithinTheBudgetStillInstallInOneRun) {
  const DropPlan plans[] = {
      {"length-framed body cut twice", false, {100000, 70001}},
      {"chunked body cut twice inside a chunk", true, {50000, 123457}},
      {"second answer dropped right after its head", false, {100000, 0}},
      {"drops after the first byte and on a block boundary", false, {1, 8192}},
  };
  for (const DropPlan& plan : plans) {
    SCOPED_TRACE(plan.what);
    DroppingServer server(plan);
    EXPECT_EQ(RunUpdater(server.Url("/QuovelCore.dll")), 0);
    EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == kFile);
    EXPECT_FALSE(testsupport::FileExists(Path("QuovelCore.dll.bak")));
    EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0.1\n"));
    EXPECT_EQ(server.GetRanges(), ExpectedRanges(plan.cuts, plan.cuts.size()));
    EXPECT_EQ(recorder.console().find(u8"下载未完成"), std::string::npos);
    std::remove(Path("QuovelCore.dll").c_str());
    std::remove(Path("quovel.ini").c_str());
  }
}

// Every byte came, only the chunked framing's last chunk is missing: the
// resume asks for what follows, and the server's 416 "bytes */LENGTH" says
// that nothing does. The file is whole.
TEST_F(DroppedConnectionUpdateTest, ChunkedBodyCutBeforeItsLastChunkIsWhole) {
  DroppingServer server({"chunked body dropped before its last chunk", true, {kFile.size()}});
  EXPECT_EQ(RunUpdater(server.Url("/QuovelCore.dll")), 0);
  EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == kFile);
  EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0.1\n"));
  EXPECT_EQ(recorder.console().find(u8"下载未完成"), std::string::npos) << recorder.console();
  EXPECT_EQ(server.GetRanges(),
            (std::vector<std::string>{"", "bytes=" + std::to_string(kFile.size()) + "-"}));
}

// The updater's budget of three attempts allows two resumes: a third drop
// ends the run incomplete, the staging file keeps exactly the bytes
// delivered for the next run, and the version is not written.
TEST_F(DroppedConnectionUpdateTest, DropsBeyondTheBudgetLeaveTheDeliveredPrefix) {
  const DropPlan plan = {"three drops", false, {100000, 1000, 2000}};
  DroppingServer server(plan);
  EXPECT_EQ(RunUpdater(server.Url("/QuovelCore.dll")), 0);
  EXPECT_FALSE(testsupport::FileExists(Path("QuovelCore.dll")));
  EXPECT_TRUE(ReadFile(Path("QuovelCore.dll.bak")) == kFile.substr(0, 103000));
  EXPECT_FALSE(testsupport::FileExists(Path("quovel.ini")));
  EXPECT_EQ(server.GetRanges(), ExpectedRanges(plan.cuts, 2));
  EXPECT_NE(recorder.console().find(u8"下载未完成，请稍候再试！"), std::string::npos)
      << recorder.console();
}

// The transfer API alone: each failed read is followed by a resume at the
// first byte not yet delivered, until the object's budget is spent (three
// attempts: two resumes); then reads fail without asking the server again.
TEST(DroppedConnectionTransferTest, EachFailedReadResumesWithinTheBudget) {
  testsupport::PlatformRecorder recorder;
  DroppingServer server({"always dropped", false, {1000, 1000, 1000, 1000, 1000}});
  TransferOptions* options = CreateTransferOptions();
  ASSERT_NE(options, nullptr);
  SetTransferRetries(options, 3);
  TransferHandle handle = OpenTransfer(options, server.Url("/f.bin").c_str());
  ASSERT_NE(handle, nullptr) << GetOpenTransferError();
  EXPECT_EQ(GetTransferLength(handle), static_cast<std::int64_t>(kFile.size()));
  // Read until two reads in a row fail: the second found no budget left.
  std::string got;
  bool lastFailed = false;
  char block[4096];
  for (int reads = 0; reads < 100; ++reads) {
    const std::int64_t n = ReadTransfer(handle, block, sizeof block);
    if (n < 0 && lastFailed) break;
    lastFailed = n < 0;
    if (n < 0) continue;
    ASSERT_GT(n, 0) << "the server never ends a body cleanly here";
    got.append(block, static_cast<std::size_t>(n));
  }
  // Three answers of 1000 bytes each: the first and two resumes.
  EXPECT_TRUE(got == kFile.substr(0, 3000));
  EXPECT_EQ(GetTransferError(handle), http_error::kBodyIncomplete);
  EXPECT_EQ(ReadTransfer(handle, block, sizeof block), -1);
  CloseTransfer(handle);
  FreeTransferOptions(options);
  EXPECT_EQ(server.GetRanges(), (std::vector<std::string>{"", "bytes=1000-", "bytes=2000-"}));
}

}  // namespace
