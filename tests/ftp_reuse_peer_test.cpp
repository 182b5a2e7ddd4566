// FTP control connections kept between files, against real servers: the
// server's own log counts the control connections and the logins that
// several files through the transfer API cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/session.h"
#include "net/transfer.h"
#include "support/ftp_peers.h"
#include "support/loopback.h"

namespace {

using testsupport::FtpPeer;
using testsupport::PatternBytes;
using testsupport::TempDir;

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Opens url, starts at offset and reads as the fetch does (up to the length,
// leaving the end of the retrieval to the close); the bytes read.
std::string Fetch(TransferOptions* options, const std::string& url, std::int64_t offset) {
  TransferHandle h = OpenTransfer(options, url.c_str());
  if (!h) return "<open failed " + std::to_string(GetOpenTransferError()) + ">";
  std::string out;
  if (offset > 0 && StartTransferAt(h, offset) != 1) out = "<REST refused>";
  const std::int64_t length = GetTransferLength(h);
  std::vector<char> block(10240);
  while (offset + static_cast<std::int64_t>(out.size()) < length) {
    const std::int64_t n = ReadTransfer(h, block.data(), static_cast<std::int32_t>(block.size()));
    if (n <= 0) {
      out += "<read " + std::to_string(n) + ">";
      break;
    }
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  CloseTransfer(h);
  return out;
}

struct Server {
  const char* name;
  std::function<std::unique_ptr<FtpPeer>(const std::string& root, std::string* error)> start;
  std::string login;      // in the URL
  // One a login, in the server's log. Every control connection of ours
  // logs in; the starter's readiness probe connects and says nothing, so
  // the server's count of connections is one more.
  std::string loginMark;
};

// Four files, an empty one among them (no RETR) and the last one resumed:
// one control connection, one login; the connection stays kept for the next
// file until the run ends.
TEST(FtpReusePeerTest, FilesGoOverOneLoggedInConnectionAnEmptyOneToo) {
  TempDir root;
  const std::vector<std::string> files = {PatternBytes(100 * 1024 + 1, 1), std::string(),
                                          PatternBytes(70 * 1024, 2), PatternBytes(5000, 3)};
  for (std::size_t i = 0; i < files.size(); ++i)
    ASSERT_TRUE(testsupport::WriteFile(root.File("f" + std::to_string(i)), files[i]));
  const std::vector<Server> servers = {
      {"vsftpd",
       [](const std::string& folder, std::string* error) {
         return testsupport::StartVsftpd(folder, false, error);
       },
       "", "\"USER anonymous\""},
      {"pyftpdlib",
       [](const std::string& folder, std::string* error) {
         return testsupport::StartPyftpdlib(folder, "joe", "s3cret", error);
       },
       "joe:s3cret@", "<- USER joe"},
  };
  for (const Server& server : servers) {
    SCOPED_TRACE(server.name);
    std::string error;
    auto peer = server.start(root.path(), &error);
    ASSERT_TRUE(peer) << error;
    TransferSession session;
    TransferOptions* options = CreateTransferOptions();
    SetTransferRetries(options, 1);
    SetTransferSession(options, &session);
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(i);
      const std::int64_t offset = i == 3 ? 1234 : 0;
      const std::string got =
          Fetch(options, peer->Url("/f" + std::to_string(i), server.login), offset);
      EXPECT_TRUE(got == files[i].substr(static_cast<std::size_t>(offset))) << got.substr(0, 80);
    }
    EXPECT_EQ(session.IdleCount(), 1u);
    FreeTransferOptions(options);
    session.Close();
    const std::string log = peer->Log();
    EXPECT_EQ(Count(log, server.loginMark), 1u) << log;
    EXPECT_EQ(Count(log, "RETR /f"), 3u) << log;
  }
}

// One file served by vsftpd, and options with one attempt for each open.
class FtpReuseVsftpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::WriteFile(root.File("f"), file));
    std::string error;
    server = testsupport::StartVsftpd(root.path(), false, &error);
    ASSERT_TRUE(server) << error;
    SetTransferRetries(options, 1);
    SetTransferSession(options, &session);
  }
  void TearDown() override {
    FreeTransferOptions(options);
    session.Close();
  }
  void FetchExpectingTheFile(const std::string& url, std::int64_t offset = 0) {
    const std::string got = Fetch(options, url, offset);
    EXPECT_TRUE(got == file.substr(static_cast<std::size_t>(offset))) << got.substr(0, 80);
  }

  TempDir root;
  const std::string file = PatternBytes(30000, 5);
  std::unique_ptr<FtpPeer> server;
  TransferSession session;
  TransferOptions* options = CreateTransferOptions();
};

// A kept connection is logged in as its login: another user on the same
// server gets a connection of its own (vsftpd takes "ftp" as anonymous too).
TEST_F(FtpReuseVsftpdTest, AnotherLoginGetsItsOwnConnection) {
  FetchExpectingTheFile(server->Url("/f"));
  FetchExpectingTheFile(server->Url("/f", "ftp:x@"));
  FetchExpectingTheFile(server->Url("/f"));
  const std::string log = server->Log();
  EXPECT_EQ(Count(log, "\"USER anonymous\""), 1u) << log;
  EXPECT_EQ(Count(log, "\"USER ftp\""), 1u) << log;
}

// A kept connection is logged in with its password too: an address with the
// right user and a wrong password never gets the connection another address
// logged in with the right one, and the server refuses it.
TEST(FtpReusePeerTest, AWrongPasswordIsNeverServedOnAKeptConnection) {
  TempDir root;
  const std::string file = PatternBytes(20000, 7);
  ASSERT_TRUE(testsupport::WriteFile(root.File("f"), file));
  std::string error;
  auto peer = testsupport::StartPyftpdlib(root.path(), "joe", "s3cret", &error);
  ASSERT_TRUE(peer) << error;
  TransferSession session;
  TransferOptions* options = CreateTransferOptions();
  SetTransferRetries(options, 1);
  SetTransferSession(options, &session);
  EXPECT_EQ(Fetch(options, peer->Url("/f", "joe:s3cret@"), 0), file);
  EXPECT_EQ(Fetch(options, peer->Url("/f", "joe:wrong@"), 0).rfind("<open failed", 0), 0u);
  EXPECT_EQ(Fetch(options, peer->Url("/f", "joe:s3cret@"), 0), file);
  FreeTransferOptions(options);
  session.Close();
  const std::string log = peer->Log();
  EXPECT_EQ(Count(log, "<- USER joe"), 2u) << log;
  EXPECT_EQ(Count(log, "RETR /f"), 2u) << log;
}

// Through ftp-proxy the kept connection is the one to the proxy, logged in
// as "USER anonymous@host:port": the proxy keeps its session to the server
// open, so the server too sees one login for three files.
TEST_F(FtpReuseVsftpdTest, AConnectionThroughAnFtpProxyIsKeptToo) {
  std::string error;
  auto proxy = testsupport::StartFtpProxy(server->port(), &error);
  ASSERT_TRUE(proxy) << error;
  ASSERT_TRUE(SetTransferProxy(options, kProxyFtp, "127.0.0.1", "", "", proxy->port()));
  for (const std::int64_t offset : {0, 0, 777}) FetchExpectingTheFile(server->Url("/f"), offset);
  const std::string log = server->Log();
  EXPECT_EQ(Count(log, "\"USER anonymous\""), 1u) << log;
  EXPECT_EQ(Count(log, "RETR /f"), 3u) << log;
  EXPECT_EQ(Count(proxy->Log(), "'RETR /f' from"), 3u) << proxy->Log();
}

}  // namespace
