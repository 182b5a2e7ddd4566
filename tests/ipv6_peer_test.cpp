// IPv6 against real servers on ::1: nginx listening on [::1] alone (reached by
// the literal and by the name localhost, whose 127.0.0.1 is refused, and by
// its redirects), through the transfer API and the updater's whole run;
// vsftpd and pyftpdlib on ::1 over EPSV, with the data connection going where
// the control connection went; a pyftpdlib without PASV or without EPSV;
// microsocks and dante in front of IPv6 targets (a relay shows the request
// bytes they get); tinyproxy forwarding to [::1].
//
// The name localhost: the in-process tests play a resolver that answers
// 127.0.0.1 first and ::1 second (support/resolver.h); one test runs
// orvo-fetch with the system's own resolver in a namespace whose hosts file
// says the same (support/with_dual_localhost.sh).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/proxy_socket.h"
#include "net/transfer.h"
#include "support/ftp_peers.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/transfer_fetch.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/resolver.h"
#include "support/socks_peers.h"
#include "updater/update.h"

namespace {

using testsupport::Fetched;
using testsupport::FetchAt;
using testsupport::FtpPeer;
using testsupport::LocalhostOfBothFamilies;
using testsupport::Loopback;
using testsupport::NginxLogEntry;
using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::PlatformRecorder;
using testsupport::ReadFile;
using testsupport::RecordingRelay;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr std::size_t kFileSize = 300 * 1024 + 11;
constexpr std::int64_t kResumeAt = 100000;

bool Ipv6LoopbackUsable() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool usable = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  return usable;
}

#define SKIP_WITHOUT_IPV6()                                            \
  do {                                                                 \
    if (!Ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback here"; \
  } while (false)

// ------------------------------------------------------------ the transfer API

void ExpectWhole(const Fetched& got, const std::string& content, std::int64_t offset) {
  ASSERT_TRUE(got.opened) << "open error " << got.openError << " cause " << got.openCause;
  EXPECT_EQ(got.length, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(got.started, 1);
  EXPECT_EQ(got.last, 0);
  // Byte-identical, without printing 300 KB on failure.
  EXPECT_EQ(got.bytes.size(), content.size() - static_cast<std::size_t>(offset));
  EXPECT_TRUE(got.bytes == content.substr(static_cast<std::size_t>(offset)));
}

// ------------------------------------------------------------ nginx on [::1]

class Ipv6HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IPV6();
    testsupport::NginxOptions options;
    options.ipv6Only = true;
    // The Host line as nginx received it, for the brackets; redirects whose
    // Location nginx makes absolute from that line, or leaves relative.
    options.serverText =
        "location = /host { return 200 \"$http_host\"; }\n"
        "location = /moved { return 302 /f.bin; }\n"
        "location = /relative { absolute_redirect off; return 302 /f.bin; }\n";
    std::string error;
    nginx_ = NginxPeer::Start(options, &error);
    ASSERT_TRUE(nginx_) << error;
    file_ = PatternBytes(kFileSize, 21);
    ASSERT_TRUE(nginx_->WriteRootFile("f.bin", file_));
    ASSERT_TRUE(nginx_->WriteRootFile("QuovelCore.dll", file_));
  }

  std::string Port() const { return std::to_string(nginx_->port()); }
  std::string LiteralUrl(const std::string& path) const { return nginx_->Url(path); }
  std::string LocalhostUrl(const std::string& path) const {
    return "http://localhost:" + Port() + path;
  }
  // The entries nginx logged after its first `from` ones.
  std::vector<NginxLogEntry> LoggedSince(std::size_t from) const {
    const std::vector<NginxLogEntry> all = nginx_->LogEntries();
    return std::vector<NginxLogEntry>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                      all.end());
  }

  std::unique_ptr<NginxPeer> nginx_;
  std::string file_;
};

// Fresh and resumed, by the literal and by the name: every byte arrives, over
// ::1, and the resumed GET carries its Range.
TEST_F(Ipv6HttpTest, LiteralAndLocalhostDownloadFreshAndResumed) {
  LocalhostOfBothFamilies resolver;
  PlatformRecorder recorder;
  struct Case {
    const char* name;
    std::string url;
    std::int64_t offset;
  } cases[] = {
      {"[::1] fresh", LiteralUrl("/f.bin"), 0},
      {"[::1] resumed", LiteralUrl("/f.bin"), kResumeAt},
      {"localhost fresh", LocalhostUrl("/f.bin"), 0},
      {"localhost resumed", LocalhostUrl("/f.bin"), kResumeAt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = nginx_->LogEntries().size();
    const Fetched got = FetchAt(c.url, c.offset);
    ExpectWhole(got, file_, c.offset);
    EXPECT_EQ(got.peer, "::1");
    const std::vector<NginxLogEntry> log = LoggedSince(before);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, "HEAD /f.bin HTTP/1.1");
    EXPECT_EQ(log[1].request, "GET /f.bin HTTP/1.1");
    EXPECT_EQ(log[1].range, c.offset ? "bytes=" + std::to_string(c.offset) + "-" : "-");
    EXPECT_EQ(log[1].status, c.offset ? 206 : 200);
  }
  EXPECT_TRUE(recorder.sleeps().empty());
}

// The Host line names the literal in brackets, and the name as it was given.
TEST_F(Ipv6HttpTest, HostLineCarriesTheBrackets) {
  LocalhostOfBothFamilies resolver;
  const Fetched literal = FetchAt(LiteralUrl("/host"), 0);
  ASSERT_TRUE(literal.opened) << literal.openError;
  EXPECT_EQ(literal.bytes, "[::1]:" + Port());
  const Fetched name = FetchAt(LocalhostUrl("/host"), 0);
  ASSERT_TRUE(name.opened) << name.openError;
  EXPECT_EQ(name.bytes, "localhost:" + Port());
}

// A redirect on the server at [::1], absolute (the host taken from the Host
// line) or relative (resolved against the literal), lands on the file there.
TEST_F(Ipv6HttpTest, RedirectsStayOnTheIpv6Server) {
  LocalhostOfBothFamilies resolver;
  for (const std::string& url :
       {LiteralUrl("/moved"), LiteralUrl("/relative"), LocalhostUrl("/moved")}) {
    SCOPED_TRACE(url);
    const std::size_t before = nginx_->LogEntries().size();
    const Fetched got = FetchAt(url, kResumeAt);
    ExpectWhole(got, file_, kResumeAt);
    EXPECT_EQ(got.peer, "::1");
    const std::vector<NginxLogEntry> log = LoggedSince(before);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, 302);
    EXPECT_EQ(log[2].request, "GET /f.bin HTTP/1.1");
    EXPECT_EQ(log[2].range, "bytes=100000-");
  }
}

// An IPv6 address without brackets is refused before anything is sent.
TEST_F(Ipv6HttpTest, BareIpv6AddressIsRefusedUnsent) {
  const Fetched got = FetchAt("http://::1:" + Port() + "/f.bin", 0);
  EXPECT_FALSE(got.opened);
  EXPECT_EQ(got.openError, transfer_error::kBadHost);
  EXPECT_TRUE(nginx_->LogEntries().empty());
}

// 127.0.0.1 of the port is refused, so the name's second address follows at
// once: well inside the 250 ms that a silent first address would cost.
TEST_F(Ipv6HttpTest, LocalhostFallsBackToIpv6AtOnceWhenIpv4IsRefused) {
  LocalhostOfBothFamilies resolver;
  using Clock = std::chrono::steady_clock;
  std::vector<double> viaName, direct;
  for (int round = 0; round < 5; ++round) {
    for (const char* host : {"localhost", "::1"}) {
      COrvoSocket socket;
      const Clock::time_point start = Clock::now();
      ASSERT_TRUE(socket.Connect(host, nginx_->port())) << host << ": " << socket.GetErrorCode();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      EXPECT_EQ(platform::AddressText(socket.GetPeerAddress()), "::1");
      (std::string(host) == "localhost" ? viaName : direct).push_back(ms);
    }
  }
  EXPECT_EQ(resolver.lookups(), 10);
  std::sort(viaName.begin(), viaName.end());
  std::sort(direct.begin(), direct.end());
  EXPECT_LT(viaName.back(), static_cast<double>(COrvoSocket::kStaggerMs));
  char text[160];
  std::snprintf(text, sizeof text,
                "localhost (127.0.0.1 refused, then ::1): median %.2f ms, max %.2f ms; "
                "[::1] alone: median %.2f ms",
                viaName[2], viaName.back(), direct[2]);
  std::printf("%s\n", text);
  RecordProperty("connect_times", text);
}

// ------------------------------------------------------------ the updater

class Ipv6UpdaterTest : public Ipv6HttpTest {
 protected:
  int Run(const std::string& list) {
    const char* argv[] = {"quovel-updater", list.c_str(), "2.0.1"};
    return update::RunUpdate(3, argv, RealTransferApi());
  }
};

TEST_F(Ipv6UpdaterTest, InstallsByLiteralAndByLocalhostFreshAndResumed) {
  LocalhostOfBothFamilies resolver;
  struct Case {
    const char* name;
    std::string url;
    std::int64_t kept;  // bytes an earlier run left in the staging file
  } cases[] = {
      {"[::1] fresh", LiteralUrl("/QuovelCore.dll"), 0},
      {"[::1] resumed", LiteralUrl("/QuovelCore.dll"), kResumeAt},
      {"localhost fresh", LocalhostUrl("/QuovelCore.dll"), 0},
      {"localhost resumed", LocalhostUrl("/QuovelCore.dll"), kResumeAt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    testsupport::ScopedCurrentDir cwd(folder.path());
    PlatformRecorder recorder;
    if (c.kept) {
      ASSERT_TRUE(testsupport::KeepPartOf(c.url, folder.File("QuovelCore.dll.bak"), c.kept));
    }
    const std::size_t before = nginx_->LogEntries().size();
    EXPECT_EQ(Run(c.url), 0);
    EXPECT_TRUE(ReadFile(folder.File("QuovelCore.dll")) == file_);
    EXPECT_FALSE(testsupport::FileExists(folder.File("QuovelCore.dll.bak")));
    EXPECT_EQ(ReadFile(folder.File("quovel.ini")), "[Version]\nVersion=2.0.1\n");
    const std::vector<NginxLogEntry> log = LoggedSince(before);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().request, "GET /QuovelCore.dll HTTP/1.1");
    EXPECT_EQ(log.back().range, c.kept ? "bytes=" + std::to_string(c.kept) + "-" : "-");
    EXPECT_EQ(log.back().bytesSent, static_cast<std::int64_t>(file_.size()) - c.kept);
  }
}

// ------------------------------------------------------------ FTP on ::1

struct ServedFolder {
  TempDir root;
  // Every byte value, CR LF pairs included, so that an ASCII transfer would show.
  std::string content = PatternBytes(kFileSize, 13) + "\r\n\n\r";
  ServedFolder() { EXPECT_TRUE(WriteFile(root.File("setup.bin"), content)); }
};

// How often needle stands in a log (a command arriving is `"EPSV"` in
// vsftpd's, `<- EPSV` in pyftpdlib's).
int Count(const std::string& log, const std::string& needle) {
  int count = 0;
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

TEST(Ipv6FtpTest, VsftpdAndPyftpdlibOnIpv6DownloadAndResumeOverEpsv) {
  SKIP_WITHOUT_IPV6();
  ServedFolder folder;
  struct Server {
    const char* name;
    std::unique_ptr<FtpPeer> peer;
    std::string login;
    std::string epsvSent, epsvAnswered, pasvSent, restSent;
  } servers[] = {
      {"vsftpd", nullptr, "", "\"EPSV\"", "\"229 Entering Extended Passive Mode (|||", "\"PASV\"",
       "\"REST 123457\""},
      {"pyftpdlib", nullptr, "joe:s3cret@", "<- EPSV", "-> 229 Entering extended passive mode (|||",
       "<- PASV", "<- REST 123457"},
  };
  std::string error;
  servers[0].peer = testsupport::StartVsftpdOnIpv6(folder.root.path(), &error);
  ASSERT_TRUE(servers[0].peer) << error;
  testsupport::PyftpdlibOptions onIpv6;
  onIpv6.loopback = Loopback::kIPv6;
  servers[1].peer = testsupport::StartPyftpdlib(folder.root.path(), "joe", "s3cret", onIpv6, &error);
  ASSERT_TRUE(servers[1].peer) << error;

  for (Server& server : servers) {
    SCOPED_TRACE(server.name);
    for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{123457}}) {
      SCOPED_TRACE("offset " + std::to_string(offset));
      PlatformRecorder recorder;
      const Fetched got = FetchAt(server.peer->Url("/setup.bin", server.login), offset);
      ExpectWhole(got, folder.content, offset);
      EXPECT_EQ(got.peer, "::1");
      const std::vector<std::string> sent = recorder.messagesAt(4);  // the commands
      EXPECT_EQ(std::count(sent.begin(), sent.end(), "EPSV"), 1);
      EXPECT_EQ(std::count(sent.begin(), sent.end(), "PASV"), 0);
    }
    const std::string log = server.peer->Log();
    EXPECT_EQ(Count(log, server.epsvSent), 2) << log;
    EXPECT_EQ(Count(log, server.epsvAnswered), 2) << log;
    EXPECT_EQ(Count(log, server.pasvSent), 0);
    EXPECT_EQ(Count(log, server.restSent), 1);
  }
  // The control connections came over IPv6.
  EXPECT_NE(servers[0].peer->Log().find("Client \"::1\""), std::string::npos);
}

// Listeners on 127.0.0.1 at every port of a range that take each
// connection and close it at once: a client that goes there fails fast, and
// is counted.
class Decoys {
 public:
  explicit Decoys(testsupport::PortRange ports) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    for (int port = ports.first; port != 0 && port <= ports.last; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd, 8) == 0) {
        fds_.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    thread_ = std::thread([this] {
      for (;;) {
        std::vector<pollfd> polled{{stop_[0], POLLIN, 0}};
        for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0 || polled[0].revents) return;
        for (std::size_t i = 1; i < polled.size(); ++i) {
          if (!polled[i].revents) continue;
          const int taken = ::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (taken >= 0) {
            ++taken_;
            ::close(taken);
          }
        }
      }
    });
  }
  ~Decoys() {
    if (thread_.joinable()) {
      if (::write(stop_[1], "x", 1) < 0) {
      }
      thread_.join();
    }
    for (int fd : fds_) ::close(fd);
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }
  std::size_t listening() const { return fds_.size(); }
  int taken() const { return taken_.load(); }

 private:
  std::vector<int> fds_;
  int stop_[2] = {-1, -1};
  std::atomic<int> taken_{0};
  std::thread thread_;
};

// By the name localhost (127.0.0.1 refused, ::1 served) the data connection
// goes to ::1, where the control connection went, not to the name's first
// address again: there, decoys take it and hang up.
TEST(Ipv6FtpTest, DataConnectionGoesWhereTheControlConnectionWent) {
  SKIP_WITHOUT_IPV6();
  ServedFolder folder;
  testsupport::PyftpdlibOptions onIpv6;
  onIpv6.loopback = Loopback::kIPv6;
  std::string error;
  auto server = testsupport::StartPyftpdlib(folder.root.path(), "joe", "s3cret", onIpv6, &error);
  ASSERT_TRUE(server) << error;
  Decoys decoys(server->passivePorts());
  ASSERT_EQ(decoys.listening(),
            static_cast<std::size_t>(server->passivePorts().last - server->passivePorts().first + 1));
  LocalhostOfBothFamilies resolver;
  PlatformRecorder recorder;
  const std::string url =
      "ftp://joe:s3cret@localhost:" + std::to_string(server->port()) + "/setup.bin";
  for (const std::int64_t offset : {std::int64_t{0}, kResumeAt}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const Fetched got = FetchAt(url, offset);
    ExpectWhole(got, folder.content, offset);
    EXPECT_EQ(got.peer, "::1");
  }
  EXPECT_EQ(decoys.taken(), 0);
}

// A server without PASV (IPv6-only and NAT set-ups): EPSV serves over IPv4 as
// well as over IPv6, and PASV is never asked for.
TEST(Ipv6FtpTest, ServerWithoutPasvServesOverEpsvOnBothFamilies) {
  SKIP_WITHOUT_IPV6();
  ServedFolder folder;
  for (const Loopback loopback : {Loopback::kIPv4, Loopback::kIPv6}) {
    const bool six = loopback == Loopback::kIPv6;
    SCOPED_TRACE(six ? "::1" : "127.0.0.1");
    testsupport::PyftpdlibOptions options;
    options.loopback = loopback;
    options.refused = {"PASV"};
    std::string error;
    auto server = testsupport::StartPyftpdlib(folder.root.path(), "joe", "s3cret", options, &error);
    ASSERT_TRUE(server) << error;
    for (const std::int64_t offset : {std::int64_t{0}, kResumeAt}) {
      SCOPED_TRACE("offset " + std::to_string(offset));
      const Fetched got = FetchAt(server->Url("/setup.bin", "joe:s3cret@"), offset);
      ExpectWhole(got, folder.content, offset);
      EXPECT_EQ(got.peer, six ? "::1" : "127.0.0.1");
    }
    const std::string log = server->Log();
    EXPECT_EQ(Count(log, "<- EPSV"), 2) << log;
    EXPECT_EQ(Count(log, "<- PASV"), 0) << log;
  }
}

// A server without EPSV, nor SIZE (so that the size comes from a listing and
// one control connection opens two data connections): EPSV is asked once,
// PASV serves both, the file arrives whole, fresh and resumed.
TEST(Ipv6FtpTest, ServerWithoutEpsvIsAskedOnceThenPasvServesTheConnection) {
  ServedFolder folder;
  testsupport::PyftpdlibOptions options;
  options.refused = {"EPSV", "SIZE"};
  std::string error;
  auto server = testsupport::StartPyftpdlib(folder.root.path(), "joe", "s3cret", options, &error);
  ASSERT_TRUE(server) << error;
  for (const std::int64_t offset : {std::int64_t{0}, kResumeAt}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const std::string before = server->Log();
    const Fetched got = FetchAt(server->Url("/setup.bin", "joe:s3cret@"), offset);
    ExpectWhole(got, folder.content, offset);
    const std::string log = server->Log().substr(before.size());
    EXPECT_EQ(Count(log, "<- EPSV"), 1) << log;
    EXPECT_EQ(Count(log, "-> 502 Command not implemented here."), 2) << log;  // EPSV, SIZE
    EXPECT_EQ(Count(log, "<- PASV"), 2) << log;  // LIST, RETR
    EXPECT_EQ(Count(log, "<- LIST"), 1) << log;
    EXPECT_EQ(Count(log, "<- RETR"), 1) << log;
    EXPECT_LT(log.find("<- EPSV"), log.find("<- PASV"));
  }
}

// ------------------------------------------------------------ SOCKS

// The CONNECT request of one SOCKS5 conversation: what follows the greeting.
struct Socks5Request {
  bool found = false;
  int command = -1;
  int addressType = -1;
  std::string address;  // the raw address bytes (16 for IPv6)
  int port = -1;
};

Socks5Request ParseSocks5(const std::string& sent) {
  Socks5Request r;
  if (sent.size() < 2 || sent[0] != 5) return r;
  const std::size_t at = 2 + static_cast<unsigned char>(sent[1]);  // behind the methods
  if (sent.size() < at + 4 || sent[at] != 5) return r;
  r.command = static_cast<unsigned char>(sent[at + 1]);
  r.addressType = static_cast<unsigned char>(sent[at + 3]);
  std::size_t length = r.addressType == 1 ? 4 : r.addressType == 4 ? 16 : 0;
  std::size_t from = at + 4;
  if (r.addressType == 3 && sent.size() > from) length = static_cast<unsigned char>(sent[from++]);
  if (length == 0 || sent.size() < from + length + 2) return r;
  r.address = sent.substr(from, length);
  r.port = static_cast<unsigned char>(sent[from + length]) * 256 +
           static_cast<unsigned char>(sent[from + length + 1]);
  r.found = true;
  return r;
}

const std::string kLoopbackBytes = std::string(15, '\0') + '\1';  // ::1

void ViaSocks5(TransferOptions* options, std::uint16_t port) {
  SetTransferProxy(options, kProxySocks5, "127.0.0.1", "", "", port);
}
void ViaSocksAuto(TransferOptions* options, std::uint16_t port) {
  SetTransferProxy(options, kProxySocksAuto, "127.0.0.1", "", "", port);
}
void ViaSocks4(TransferOptions* options, std::uint16_t port) {
  SetTransferProxy(options, kProxySocks4, "127.0.0.1", "", "", port);
}
void ViaHttpProxy(TransferOptions* options, std::uint16_t port) {
  SetTransferProxy(options, kProxyHttp, "127.0.0.1", "", "", port);
}

// microsocks and dante reach nginx on [::1]: the request names ::1 as its
// 16 bytes (address type 4), for the HEAD and the GET alike. dante's reply
// names an IPv6 address too (22 bytes, the answer right behind them), and
// the automatic mode gets there by its first choice, SOCKS5.
TEST(Ipv6SocksTest, Socks5CarriesTheIpv6TargetAsAddressType4) {
  SKIP_WITHOUT_IPV6();
  testsupport::NginxOptions options;
  options.ipv6Only = true;
  std::string error;
  auto nginx = NginxPeer::Start(options, &error);
  ASSERT_TRUE(nginx) << error;
  const std::string file = PatternBytes(kFileSize, 31);
  ASSERT_TRUE(nginx->WriteRootFile("f.bin", file));
  auto microsocks = testsupport::StartMicrosocks("", "", &error);
  ASSERT_TRUE(microsocks) << error;
  auto dante = testsupport::StartDanteToBothFamilies(&error);
  ASSERT_TRUE(dante) << error;

  struct Route {
    const char* name;
    const testsupport::SocksPeer* proxy;
    void (*configure)(TransferOptions*, std::uint16_t);
  } routes[] = {
      {"microsocks SOCKS5", microsocks.get(), ViaSocks5},
      {"dante SOCKS5", dante.get(), ViaSocks5},
      {"dante automatic", dante.get(), ViaSocksAuto},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    RecordingRelay relay(route.proxy->port());
    ExpectWhole(FetchAt(nginx->Url("/f.bin"), kResumeAt, route.configure, relay.port()), file,
                kResumeAt);
    const std::vector<std::string> sent = relay.Sent();
    ASSERT_FALSE(sent.empty()) << route.proxy->Log();
    for (const std::string& conversation : sent) {
      const Socks5Request request = ParseSocks5(conversation);
      ASSERT_TRUE(request.found);
      EXPECT_EQ(request.command, 1);  // CONNECT
      EXPECT_EQ(request.addressType, 4);
      EXPECT_TRUE(request.address == kLoopbackBytes);
      EXPECT_EQ(request.port, nginx->port());
    }
    EXPECT_EQ(nginx->LogEntries().back().range, "bytes=100000-");
  }
  // dante went to the target from ::1 ("-> ::1.ITS-PORT ::1.TARGET-PORT").
  EXPECT_NE(dante->Log().find(" ::1." + std::to_string(nginx->port())), std::string::npos)
      << dante->Log();
}

// FTP through microsocks: the control connection and the data connection
// both go by the URL's host, never by an address the client looked up: the
// IPv6 literal as its 16 bytes (address type 4), a name as the name (type 3).
TEST(Ipv6SocksTest, Socks5CarriesBothFtpConnectionsByTheUrlsHost) {
  SKIP_WITHOUT_IPV6();
  ServedFolder folder;
  std::string error;
  auto microsocks = testsupport::StartMicrosocks("", "", &error);
  ASSERT_TRUE(microsocks) << error;
  struct Case {
    const char* name;
    Loopback loopback;
    int addressType;
    std::string address;
  } cases[] = {
      {"[::1]", Loopback::kIPv6, 4, kLoopbackBytes},
      // microsocks resolves the name itself: a server on 127.0.0.1 that this
      // machine's hosts file surely names localhost.
      {"localhost", Loopback::kIPv4, 3, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PyftpdlibOptions options;
    options.loopback = c.loopback;
    auto server = testsupport::StartPyftpdlib(folder.root.path(), "joe", "s3cret", options, &error);
    ASSERT_TRUE(server) << error;
    const std::string url =
        "ftp://joe:s3cret@" + std::string(c.name) + ":" + std::to_string(server->port()) + "/setup.bin";
    RecordingRelay relay(microsocks->port());
    ExpectWhole(FetchAt(url, kResumeAt, ViaSocks5, relay.port()), folder.content, kResumeAt);
    const std::vector<std::string> sent = relay.Sent();
    ASSERT_EQ(sent.size(), 2u) << microsocks->Log();
    const Socks5Request control = ParseSocks5(sent[0]);
    const Socks5Request data = ParseSocks5(sent[1]);
    for (const Socks5Request* request : {&control, &data}) {
      ASSERT_TRUE(request->found);
      EXPECT_EQ(request->addressType, c.addressType);
      EXPECT_TRUE(request->address == c.address);
    }
    EXPECT_EQ(control.port, server->port());
    EXPECT_GE(data.port, server->passivePorts().first);
    EXPECT_LE(data.port, server->passivePorts().last);
  }
}

// SOCKS4 carries four address bytes: an IPv6 target fails with 8192 before
// one byte reaches the proxy, even one that could reach IPv6 by SOCKS5.
TEST(Ipv6SocksTest, Socks4RefusesAnIpv6LiteralAndSendsNothing) {
  SKIP_WITHOUT_IPV6();
  std::string error;
  auto dante = testsupport::StartDanteToBothFamilies(&error);
  ASSERT_TRUE(dante) << error;
  const testsupport::ClosedPort target;  // nothing may be reached there anyway

  {
    RecordingRelay relay(dante->port());
    COrvoProxySocket socket;
    socket.SetProxy("127.0.0.1", relay.port(), "", "", kSocks4);
    EXPECT_FALSE(socket.Connect("::1", target.port()));
    EXPECT_EQ(socket.GetErrorCode(), socks_error::kSocks4NoIPv6);
    socket.Close();
    const std::vector<std::string> sent = relay.Sent();
    for (const std::string& conversation : sent) EXPECT_EQ(conversation.size(), 0u);
  }
  {
    RecordingRelay relay(dante->port());
    PlatformRecorder recorder;
    const Fetched got =
        FetchAt("http://[::1]:" + std::to_string(target.port()) + "/f.bin", 0, ViaSocks4,
                relay.port());
    EXPECT_FALSE(got.opened);
    EXPECT_EQ(got.openError, protocol_error::kServerConnect);
    EXPECT_EQ(got.openCause, socks_error::kSocks4NoIPv6);
    const std::vector<std::string> sent = relay.Sent();
    for (const std::string& conversation : sent) EXPECT_EQ(conversation.size(), 0u);
  }
  EXPECT_EQ(dante->Log().find("tcp/connect"), std::string::npos) << dante->Log();
}

// ------------------------------------------------------------ HTTP proxy

// tinyproxy gets the absolute form with the literal in brackets and its port,
// and forwards to nginx on [::1].
TEST(Ipv6HttpProxyTest, TinyproxyGetsTheBracketedAbsoluteForm) {
  SKIP_WITHOUT_IPV6();
  testsupport::NginxOptions options;
  options.ipv6Only = true;
  std::string error;
  auto nginx = NginxPeer::Start(options, &error);
  ASSERT_TRUE(nginx) << error;
  const std::string file = PatternBytes(kFileSize, 41);
  ASSERT_TRUE(nginx->WriteRootFile("f.bin", file));
  auto tinyproxy = testsupport::TinyproxyPeer::Start(&error);
  ASSERT_TRUE(tinyproxy) << error;

  for (const std::int64_t offset : {std::int64_t{0}, kResumeAt}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    ExpectWhole(FetchAt(nginx->Url("/f.bin"), offset, ViaHttpProxy, tinyproxy->port()), file,
                offset);
  }
  const std::string log = tinyproxy->Log();
  const std::string target = "HTTP://[::1]:" + std::to_string(nginx->port()) + "/f.bin HTTP/1.1";
  EXPECT_EQ(Count(log, "): HEAD " + target), 2) << log;
  EXPECT_EQ(Count(log, "): GET " + target), 2) << log;
  const std::vector<NginxLogEntry> served = nginx->LogEntries();
  ASSERT_EQ(served.size(), 4u);
  EXPECT_EQ(served[3].range, "bytes=100000-");
  EXPECT_EQ(served[3].status, 206);
}

// ------------------------------------------------------------ the system resolver

// orvo-fetch, the transfer API alone, with glibc's getaddrinfo answering
// localhost with 127.0.0.1 first and ::1 second (a namespace's own hosts
// file): the name reaches nginx on [::1].
TEST(Ipv6ResolverTest, OrvoFetchReachesIpv6OnlyNginxByLocalhost) {
  SKIP_WITHOUT_IPV6();
  const std::string script = std::string(ORVO_TESTS_DIR) + "/support/with_dual_localhost.sh";
  const std::string bash = testsupport::FindProgram("bash");
  const testsupport::ProgramResult order = testsupport::RunProgram({bash, script, "getent", "ahosts", "localhost"});
  if (order.exitCode == 125) GTEST_SKIP() << order.err;
  ASSERT_EQ(order.exitCode, 0) << order.err;
  // The client has to go past a refused 127.0.0.1.
  ASSERT_EQ(order.out.compare(0, 10, "127.0.0.1 "), 0) << order.out;
  ASSERT_NE(order.out.find("::1 "), std::string::npos) << order.out;

  testsupport::NginxOptions options;
  options.ipv6Only = true;
  std::string error;
  auto nginx = NginxPeer::Start(options, &error);
  ASSERT_TRUE(nginx) << error;
  const std::string file = PatternBytes(kFileSize, 51);
  ASSERT_TRUE(nginx->WriteRootFile("f.bin", file));
  TempDir out;
  const std::string url = "http://localhost:" + std::to_string(nginx->port()) + "/f.bin";
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const testsupport::ProgramResult run = testsupport::RunProgram(
      {bash, script, ORVO_FETCH_BINARY, "--quiet", url, out.File("f.bin")});
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(ReadFile(out.File("f.bin")) == file);
  const std::vector<NginxLogEntry> log = nginx->LogEntries();
  ASSERT_EQ(log.size(), 1u);  // one request per file
  EXPECT_EQ(log[0].request, "GET /f.bin HTTP/1.1");
  RecordProperty("orvo_fetch_ms", std::to_string(ms));
  std::printf("orvo-fetch by localhost, namespace included: %.1f ms\n", ms);
}

}  // namespace
