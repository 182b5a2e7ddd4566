// The HTTP client against real servers on loopback: nginx serving files
// (plain, ranged, with cookies, ignoring ranges, chunked), reached directly,
// through tinyproxy, and through the SOCKS proxies dante and microsocks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/http_base.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/socks_peers.h"

namespace {

using testsupport::NginxLogEntry;
using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::PlatformRecorder;
using testsupport::SocksPeer;
using testsupport::TinyproxyPeer;

// 300 KiB, 307200 bytes: thirty full 10240-byte blocks in ReadAll, and larger than both resume
// offsets used below (100000 and 123457).
constexpr std::size_t kFileSize = 300 * 1024;

// Extra server configuration for NginxPeer::Start, one location for each special test. `always`
// adds the Set-Cookie header whatever the status, `max_ranges 0` makes nginx ignore Range, and SSI
// processing makes it send the file chunked.
const char kServerText[] =
    "location /cookie/ { add_header Set-Cookie \"sid=abc; Path=/\" always; }\n"
    "location /norange/ { max_ranges 0; }\n"
    "location /chunked/ { ssi on; ssi_types *; }\n";

// Each test gets its own nginx with the same file under four paths, so the access log starts empty
// and the index checks below count from the test's first request.
class HttpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    nginx_ = NginxPeer::Start(kServerText, &error);
    ASSERT_TRUE(nginx_) << error;
    file_ = PatternBytes(kFileSize, 5);
    for (const char* path : {"f.bin", "cookie/f.bin", "norange/f.bin", "chunked/f.bin"})
      ASSERT_TRUE(nginx_->WriteRootFile(path, file_));
  }

  // Everything ReadBody delivers; *last is the result that ended it.
  static std::string ReadAll(COrvoHttpBase& http, std::int32_t* last) {
    std::string bytes;
    char block[10240];
    for (;;) {
      const std::int32_t got = http.ReadBody(block, sizeof block);
      // ReadBody ends the stream with 0 on a clean end and with a negative value on failure.
      // Either way the bytes gathered so far are returned, and the caller judges *last.
      if (got <= 0) {
        *last = got;
        return bytes;
      }
      bytes.append(block, static_cast<std::size_t>(got));
    }
  }

  // Opens, starts at offset and reads to the end; the bytes delivered.
  std::string Fetch(COrvoHttpBase& http, std::int64_t offset) {
    // EXPECT rather than ASSERT: a failed step still reads and returns what arrived, so the
    // caller's byte comparison reports too.
    EXPECT_TRUE(http.Open()) << http.GetErrorCode();
    EXPECT_FALSE(http.IsRedirect());
    EXPECT_TRUE(http.StartAt(offset)) << http.GetErrorCode();
    std::int32_t last = -1;
    const std::string bytes = ReadAll(http, &last);
    EXPECT_EQ(last, 0);
    return bytes;
  }

  std::unique_ptr<NginxPeer> nginx_;
  std::string file_;
};

TEST_F(HttpPeerTest, FreshDownload) {
  PlatformRecorder recorder;
  // Retry count 3, no wait, empty referer; the Referer logged for the GET below is then the URL's
  // directory, here the server root.
  COrvoHttpBase http(nginx_->Url("/f.bin").c_str(), 3, 0, "");
  const std::string bytes = Fetch(http, 0);
  EXPECT_EQ(http.GetFileLength(), static_cast<std::int64_t>(kFileSize));
  EXPECT_TRUE(bytes == file_);
  const std::vector<NginxLogEntry> log = nginx_->LogEntries();
  // One HEAD probe, then one GET without Range; "-" is nginx's log value for an absent header.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request, "HEAD /f.bin HTTP/1.1");
  EXPECT_EQ(log[1].request, "GET /f.bin HTTP/1.1");
  EXPECT_EQ(log[1].range, "-");
  EXPECT_EQ(log[1].referer, nginx_->Url(""));
  EXPECT_TRUE(recorder.sleeps().empty());
}

// The first part as an interrupted run left it, the rest by a ranged GET.
TEST_F(HttpPeerTest, ResumeIsByteIdentical) {
  const std::int64_t offset = 100000;
  COrvoHttpBase http(nginx_->Url("/f.bin").c_str(), 3, 0, "");
  const std::string rest = Fetch(http, offset);
  // Splicing the kept 100000 bytes onto the 207200 that arrived must rebuild the file exactly.
  EXPECT_TRUE(file_.substr(0, offset) + rest == file_);
  const std::vector<NginxLogEntry> log = nginx_->LogEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].range, "bytes=100000-");
  EXPECT_EQ(log[1].status, 206);
}

TEST_F(HttpPeerTest, CookieOfTheHeadAnswerComesBackOnTheGet) {
  COrvoHttpBase http(nginx_->Url("/cookie/f.bin").c_str(), 3, 0, "");
  EXPECT_TRUE(Fetch(http, 0) == file_);
  // Only name and value are kept, without "; Path=/". The list holds one entry although nginx sets
  // the header on the GET answer too.
  EXPECT_EQ(http.GetCookies(), std::vector<std::string>{"sid=abc"});
  const std::vector<NginxLogEntry> log = nginx_->LogEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].cookie, "-");
  EXPECT_EQ(log[1].cookie, "sid=abc");
}

// max_ranges 0: nginx answers the ranged GET with 200 and the whole file.
// That answer is refused, and a start from 0 then gives the file whole.
TEST_F(HttpPeerTest, ServerThatIgnoresRangeIsNotSpliced) {
  PlatformRecorder recorder;
  COrvoHttpBase http(nginx_->Url("/norange/f.bin").c_str(), 3, 0, "");
  ASSERT_TRUE(http.Open());
  // nginx logs this ranged GET with status 200; a whole-file answer to a range is refused, so none
  // of it lands after bytes 0 to 999.
  EXPECT_FALSE(http.StartAt(1000));
  EXPECT_EQ(http.GetErrorCode(), http_error::kRangeNotHonoured);
  char c;
  EXPECT_EQ(http.ReadBody(&c, 1), -1);  // not one byte of that answer
  // The same object can start again from 0, which makes a third request with no Range.
  ASSERT_TRUE(http.StartAt(0));
  std::int32_t last = -1;
  EXPECT_TRUE(ReadAll(http, &last) == file_);
  EXPECT_EQ(last, 0);
  const std::vector<NginxLogEntry> log = nginx_->LogEntries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].range, "bytes=1000-");
  EXPECT_EQ(log[1].status, 200);
  EXPECT_EQ(log[2].range, "-");
}

// ssi on: nginx sends the static file chunked, without Content-Length.
TEST_F(HttpPeerTest, ChunkedBodyIsDecoded) {
  PlatformRecorder recorder;
  COrvoHttpBase http(nginx_->Url("/chunked/f.bin").c_str(), 3, 0, "");
  const std::string bytes = Fetch(http, 0);
  // -1: with no Content-Length the file's length stays unknown.
  EXPECT_EQ(http.GetFileLength(), -1);
  EXPECT_EQ(bytes.size(), file_.size());
  EXPECT_TRUE(bytes == file_);
  bool sawChunked = false;
  // Level-5 traces carry the answer's head lines; this one shows the body really was chunked.
  for (const std::string& m : recorder.messagesAt(5))
    sawChunked |= m == "Transfer-Encoding: chunked";
  EXPECT_TRUE(sawChunked);
}

// ---------------------------------------------------------------- proxies

struct ProxyRow {
  const char* name;
  std::unique_ptr<SocksPeer> (*startSocks)(std::string*);
  std::int32_t socksMode;
  // Also start tinyproxy; with a SOCKS starter as well, the client is given both proxies at once.
  bool httpProxy;
};

std::unique_ptr<SocksPeer> Dante(std::string* error) { return testsupport::StartDante(error); }
// Adapter giving microsocks the same signature as Dante, with empty strings for its two leading
// arguments.
std::unique_ptr<SocksPeer> Microsocks(std::string* error) {
  return testsupport::StartMicrosocks("", "", error);
}

TEST_F(HttpPeerTest, DownloadThroughProxies) {
  const std::vector<ProxyRow> rows = {
      {"tinyproxy", nullptr, 0, true},
      {"dante, SOCKS5", Dante, kSocks5, false},
      {"dante, SOCKS4", Dante, kSocks4, false},
      {"dante, automatic", Dante, kSocksAuto, false},
      {"microsocks, SOCKS5", Microsocks, kSocks5, false},
      {"microsocks to tinyproxy", Microsocks, kSocks5, true},
  };
  for (const ProxyRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::string error;
    std::unique_ptr<SocksPeer> socks;
    // Both proxies live for this row only and stop when the pointers leave scope.
    std::unique_ptr<TinyproxyPeer> tinyproxy;
    if (row.startSocks) {
      socks = row.startSocks(&error);
      ASSERT_TRUE(socks) << error;
    }
    if (row.httpProxy) {
      tinyproxy = TinyproxyPeer::Start(&error);
      ASSERT_TRUE(tinyproxy) << error;
    }
    // The fixture's nginx serves every row, so its log is counted from where this row began.
    const std::size_t logBefore = nginx_->LogEntries().size();
    for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{123457}}) {
      SCOPED_TRACE(offset);
      // A fresh object for each offset, so each download makes its own HEAD and GET.
      COrvoHttpBase http(nginx_->Url("/f.bin").c_str(), 3, 0, "");
      if (socks) http.SetProxy("127.0.0.1", socks->port(), "", "", row.socksMode);
      if (tinyproxy) http.SetHttpProxy("127.0.0.1", tinyproxy->port());
      const std::string bytes = Fetch(http, offset);
      // On failure the proxy's own log is printed; every row has at least one proxy, so the one
      // chosen exists.
      EXPECT_TRUE(file_.substr(0, static_cast<std::size_t>(offset)) + bytes == file_)
          << (socks ? socks->Log() : tinyproxy->Log());
    }
    // Both downloads reached nginx: HEAD and GET each.
    const std::vector<NginxLogEntry> log = nginx_->LogEntries();
    ASSERT_EQ(log.size(), logBefore + 4);
    // Entry 3 of the four is the second download's GET, resumed at 123457.
    EXPECT_EQ(log[logBefore + 3].range, "bytes=123457-");
    EXPECT_EQ(log[logBefore + 3].status, 206);
  }
}

}  // namespace
