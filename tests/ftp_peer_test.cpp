// The FTP client against real servers: vsftpd, pyftpdlib, ftp-proxy in front
// of vsftpd, and dante carrying both the control and the data connection.
// Each download runs the way the transfer API drives it: Open, the size,
// REST with the start offset, then StartRetrieve and ReadData until the end.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/ftp_base.h"
#include "support/ftp_peers.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/socks_peers.h"

namespace {

using testsupport::FtpPeer;
using testsupport::PatternBytes;
using testsupport::PlatformRecorder;
using testsupport::TempDir;

constexpr std::size_t kFileSize = 300 * 1024 + 17;

// A served folder with one binary file (every byte value, CR LF pairs
// included, so that an ASCII-type transfer would show).
struct ServedFolder {
  TempDir root;
  std::string content = PatternBytes(kFileSize, 11) + "\r\n\n\r";
  ServedFolder() { EXPECT_TRUE(testsupport::WriteFile(root.File("setup.bin"), content)); }
};

struct Download {
  bool opened = false;
  std::int64_t size = -1;
  bool restarted = false;
  std::string bytes;
  std::int32_t error = 0;
};

// Open, REST offset, read to the end; configure() sets proxies first.
template <typename Configure>
Download Fetch(const std::string& url, std::int64_t offset, Configure configure,
               std::int32_t retryCount = 3) {
  Download result;
  COrvoFtpBase ftp(url.c_str(), retryCount, 0);
  configure(ftp);
  result.opened = ftp.Open();
  result.error = ftp.GetErrorCode();
  if (!result.opened) return result;
  result.size = ftp.GetFileSize();
  result.restarted = ftp.SendRestart(offset);
  char buffer[10240];
  for (;;) {
    if (!ftp.StartRetrieve()) {
      result.bytes += "<StartRetrieve failed>";
      break;
    }
    const std::int32_t got = ftp.ReadData(buffer, sizeof buffer);
    if (got <= 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ftp.Close();
  return result;
}

Download Fetch(const std::string& url, std::int64_t offset, std::int32_t retryCount = 3) {
  return Fetch(url, offset, [](COrvoFtpBase&) {}, retryCount);
}

void ExpectTail(const Download& got, const std::string& content, std::int64_t offset) {
  ASSERT_TRUE(got.opened) << "error " << got.error;
  EXPECT_EQ(got.size, static_cast<std::int64_t>(content.size()));
  EXPECT_TRUE(got.restarted);
  // Byte-identical, compared without printing 300 KB on failure.
  EXPECT_EQ(got.bytes.size(), content.size() - static_cast<std::size_t>(offset));
  EXPECT_TRUE(got.bytes == content.substr(static_cast<std::size_t>(offset)));
}

TEST(FtpVsftpdTest, DownloadsAndResumesAnonymously) {
  ServedFolder folder;
  for (const bool askPassword : {false, true}) {
    SCOPED_TRACE(askPassword ? "USER answered 331" : "USER answered 230");
    std::string error;
    auto server = testsupport::StartVsftpd(folder.root.path(), askPassword, &error);
    ASSERT_TRUE(server) << error;
    for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{123457}}) {
      SCOPED_TRACE("offset " + std::to_string(offset));
      ExpectTail(Fetch(server->Url("/setup.bin"), offset), folder.content, offset);
    }
    const std::string log = server->Log();
    EXPECT_NE(log.find("\"REST 123457\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"350 Restart position accepted (123457).\""), std::string::npos);
  }
}

TEST(FtpVsftpdTest, AMissingFileDoesNotOpen) {
  ServedFolder folder;
  std::string error;
  auto server = testsupport::StartVsftpd(folder.root.path(), false, &error);
  ASSERT_TRUE(server) << error;
  PlatformRecorder recorder;
  const Download got = Fetch(server->Url("/missing.bin"), 0);
  EXPECT_FALSE(got.opened);
  const std::vector<std::string> givenUp = recorder.messagesAt(0);
  ASSERT_FALSE(givenUp.empty());
  EXPECT_EQ(givenUp.back(), "file NOT exists,quit");
}

// pyftpdlib answers RETR with 125 when it has taken the data connection
// before the command, otherwise with 150 (it depends on the order its event
// loop sees the two; the scripted tests pin 125 down).
TEST(FtpPyftpdlibTest, DownloadsWithUserAndPassword) {
  ServedFolder folder;
  std::string error;
  auto server = testsupport::StartPyftpdlib(folder.root.path(), "joe", "s3cret", &error);
  ASSERT_TRUE(server) << error;
  for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{200000}}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    ExpectTail(Fetch(server->Url("/setup.bin", "joe:s3cret@"), offset), folder.content, offset);
  }
  // pyftpdlib answers a wrong password after about 3 seconds: one attempt.
  PlatformRecorder recorder;
  EXPECT_FALSE(Fetch(server->Url("/setup.bin", "joe:wrong@"), 0, 1).opened);
  const std::vector<std::string> givenUp = recorder.messagesAt(0);
  ASSERT_FALSE(givenUp.empty());
  EXPECT_EQ(givenUp.back(), "no retry,quit.");
}

// ftp-proxy: the login names the real server; the proxy's 227 names its own
// address, and the data connection goes to the proxy like the control one.
TEST(FtpProxyTest, DownloadsFromVsftpdThroughTheProxy) {
  ServedFolder folder;
  std::string error;
  auto server = testsupport::StartVsftpd(folder.root.path(), true, &error);
  ASSERT_TRUE(server) << error;
  auto proxy = testsupport::StartFtpProxy(server->port(), &error);
  ASSERT_TRUE(proxy) << error;
  for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{4096}}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    PlatformRecorder recorder;
    const Download got = Fetch(server->Url("/setup.bin"), offset, [&](COrvoFtpBase& ftp) {
      ftp.SetFtpProxy("127.0.0.1", proxy->port());
    });
    ExpectTail(got, folder.content, offset);
    EXPECT_EQ(recorder.messagesAt(4).at(0),
              "USER anonymous@127.0.0.1:" + std::to_string(server->port()));
  }
  PlatformRecorder recorder;
  const testsupport::ClosedPort closed;
  const Download unreachable = Fetch(server->Url("/setup.bin"), 0, [&](COrvoFtpBase& ftp) {
    ftp.SetFtpProxy("127.0.0.1", closed.port());
  });
  EXPECT_FALSE(unreachable.opened);
  EXPECT_EQ(unreachable.error, ftp_error::kProxyConnect);
}

// Both connections go through the SOCKS proxy: the data connection takes
// over the control connection's settings.
TEST(FtpSocksTest, DownloadsThroughDante) {
  ServedFolder folder;
  std::string error;
  auto server = testsupport::StartVsftpd(folder.root.path(), false, &error);
  ASSERT_TRUE(server) << error;
  auto dante = testsupport::StartDante(&error);
  ASSERT_TRUE(dante) << error;
  struct Row {
    const char* name;
    std::int32_t mode;
  };
  for (const Row& row : {Row{"SOCKS5", kSocks5}, Row{"SOCKS4", kSocks4}, Row{"automatic", kSocksAuto}}) {
    SCOPED_TRACE(row.name);
    const std::int64_t offset = 77777;
    const Download got = Fetch(server->Url("/setup.bin"), offset, [&](COrvoFtpBase& ftp) {
      ftp.SetProxy("127.0.0.1", dante->port(), "", "", row.mode);
    });
    ExpectTail(got, folder.content, offset);
  }
  // dante opened a control and a data connection for every download
  // ("tcp/connect [: client proxy -> proxy target").
  int controls = 0;
  int data = 0;
  std::istringstream lines(dante->Log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("tcp/connect [:") == std::string::npos) continue;
    const int target = std::stoi(line.substr(line.rfind('.') + 1));
    if (target == server->port()) ++controls;
    if (target >= server->passivePorts().first && target <= server->passivePorts().last) ++data;
  }
  EXPECT_EQ(controls, 3) << dante->Log();
  EXPECT_EQ(data, 3) << dante->Log();
}

}  // namespace
