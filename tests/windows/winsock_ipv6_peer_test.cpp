// The transfer API under Wine, with Winsock's own getaddrinfo, against a
// native nginx listening on [::1] alone (tests/windows/peers.sh; 127.0.0.1
// of that port has no listener): by the literal [::1] and by the name
// localhost, fresh and resumed, byte for byte.
//
// CTest runs this program through tests/support/with_dual_localhost.sh, in a
// namespace whose hosts file names localhost 127.0.0.1 first and ::1 second,
// so that the client must go past a refused 127.0.0.1. Where no such
// namespace can be made the program runs as it is, and the localhost test
// skips unless the machine's resolver gives ::1 for the name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/transfer.h"
#include "support/host_win32.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/transfer_fetch.h"
#include "support/win_peers.h"

using testsupport::Fetched;
using testsupport::FetchAt;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::WindowsPath;
using testsupport::WriteFile;

namespace {

// One line of the [::1] server's access log: request, status, Range, bytes.
std::vector<std::vector<std::string>> LogLines(const testsupport::WinPeers& peers) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream log(ReadFile(peers.logs + "\\v6_access.log"));
  std::string line;
  while (std::getline(log, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '\t')) fields.push_back(field);
    if (fields.size() == 4) lines.push_back(fields);
  }
  return lines;
}

class WinsockIpv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(testsupport::LoadWinPeers(&peers_, &error)) << error;
    if (peers_.v6Port == 0) GTEST_SKIP() << "no IPv6 loopback on the host: no nginx on [::1]";
    file_ = PatternBytes(200 * 1024 + 5, 61);
    ASSERT_TRUE(WriteFile(peers_.root + "\\v6.bin", file_));
  }

  std::string Url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(peers_.v6Port) + "/v6.bin";
  }

  // Fresh and resumed downloads of url; every one over ::1, byte for byte,
  // the resumed GET with its Range in nginx's log.
  void ExpectFreshAndResumed(const std::string& url) {
    testsupport::PlatformRecorder recorder;  // a retry's pause is recorded, not slept
    for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{100000}}) {
      SCOPED_TRACE(url + " from " + std::to_string(offset));
      const std::size_t before = LogLines(peers_).size();
      const Fetched got = FetchAt(url, offset);
      ASSERT_TRUE(got.opened) << "open error " << got.openError;
      EXPECT_EQ(got.length, static_cast<std::int64_t>(file_.size()));
      EXPECT_EQ(got.started, 1);
      EXPECT_EQ(got.last, 0);
      EXPECT_EQ(got.peer, "::1");
      EXPECT_EQ(got.bytes.size(), file_.size() - static_cast<std::size_t>(offset));
      EXPECT_TRUE(got.bytes == file_.substr(static_cast<std::size_t>(offset)));
      const auto log = LogLines(peers_);
      ASSERT_EQ(log.size(), before + 2);
      EXPECT_EQ(log[before][0], "HEAD /v6.bin HTTP/1.1");
      EXPECT_EQ(log[before + 1][0], "GET /v6.bin HTTP/1.1");
      EXPECT_EQ(log[before + 1][2], offset ? "bytes=100000-" : "-");
      EXPECT_EQ(log[before + 1][1], offset ? "206" : "200");
    }
  }

  testsupport::WinPeers peers_;
  std::string file_;
};

TEST_F(WinsockIpv6, LiteralDownloadsFreshAndResumed) { ExpectFreshAndResumed(Url("[::1]")); }

TEST_F(WinsockIpv6, LocalhostFallsBackFromARefusedIpv4ToIpv6) {
  std::vector<platform::SocketAddress> addresses;
  ASSERT_TRUE(platform::ResolveHost("localhost", 80, &addresses));
  std::string answer;
  bool hasIpv6 = false;
  for (const platform::SocketAddress& a : addresses) {
    answer += platform::AddressText(a) + " ";
    hasIpv6 = hasIpv6 || platform::AddressText(a) == "::1";
  }
  if (!hasIpv6) GTEST_SKIP() << "Winsock gives localhost as " << answer << "only: no ::1 to reach";
  std::printf("Winsock's localhost: %s\n", answer.c_str());

  ExpectFreshAndResumed(Url("localhost"));

  // How long the name's connect takes when 127.0.0.1 comes first and is refused.
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    COrvoSocket socket;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(socket.Connect("localhost", peers_.v6Port)) << socket.GetErrorCode();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(platform::AddressText(socket.GetPeerAddress()), "::1");
  }
  std::sort(times.begin(), times.end());
  std::printf("connect by localhost (%s): median %.2f ms, max %.2f ms\n", answer.c_str(), times[2],
              times.back());
  if (platform::AddressText(addresses.front()) == "127.0.0.1") {
    EXPECT_LT(times.back(), static_cast<double>(COrvoSocket::kStaggerMs));
  }
}

}  // namespace
