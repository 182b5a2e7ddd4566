// orvo-fetch as a user meets it: real servers and proxies on loopback, the
// tool run as a program, its exit code and its one-line errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/ftp_peers.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/socks_peers.h"
#include "support/transfer_fetch.h"

using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ProgramResult;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// 3 * 1024 * 1024 + 17 = 3145745 bytes: larger than both resume offsets used below (1000000 and
// 2000000), and the 17 extra bytes leave a tail shorter than any power-of-two block, so a transfer
// that stops at a block boundary fails the comparison.
const std::string kFile = PatternBytes(3 * 1024 * 1024 + 17, 11);

class OrvoFetchTest : public ::testing::Test {
 protected:
  // Starts every peer once for all tests in the suite; each ASSERT stops the setup at the first
  // peer that fails to start, and its error text says why.
  static void SetUpTestSuite() {
    std::string error;
    nginx_ = NginxPeer::Start("", &error);
    ASSERT_TRUE(nginx_) << error;
    ASSERT_TRUE(nginx_->WriteRootFile("pub/file.bin", kFile));
    tinyproxy_ = testsupport::TinyproxyPeer::Start(&error);
    ASSERT_TRUE(tinyproxy_) << error;
    dante_ = testsupport::StartDante(&error);
    ASSERT_TRUE(dante_) << error;
    microsocks_ = testsupport::StartMicrosocks("fetcher", "s3cret", &error);
    ASSERT_TRUE(microsocks_) << error;
    ftpRoot_ = std::make_unique<TempDir>();
    ASSERT_TRUE(WriteFile(ftpRoot_->File("file.bin"), kFile));
    std::filesystem::permissions(ftpRoot_->File("file.bin"), std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    vsftpd_ = testsupport::StartVsftpd(ftpRoot_->path(), false, &error);
    ASSERT_TRUE(vsftpd_) << error;
    // The FTP proxy is given vsftpd_'s port, so it can only start after vsftpd_ is running.
    ftpProxy_ = testsupport::StartFtpProxy(vsftpd_->port(), &error);
    ASSERT_TRUE(ftpProxy_) << error;
  }
  // ftpProxy_ goes before vsftpd_, which it forwards to, and ftpRoot_ goes last because vsftpd
  // serves from that folder.
  static void TearDownTestSuite() {
    nginx_.reset();
    tinyproxy_.reset();
    dante_.reset();
    microsocks_.reset();
    ftpProxy_.reset();
    vsftpd_.reset();
    ftpRoot_.reset();
  }

  // Each test gets a fresh folder, so a test starts with no file at `output`;
  // AnOutputNamedTwiceIsAUsageError relies on that.
  TempDir out;
  const std::string output = out.File("file.bin");

  // `args` is taken by value, so putting the binary path in front leaves the caller's vector as it
  // was; `env` is passed unchanged to RunProgram.
  ProgramResult Fetch(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), ORVO_FETCH_BINARY);
    return RunProgram(args, env);
  }
  // Gives the plain HOST:PORT form that every proxy option accepts.
  static std::string Proxy(const std::unique_ptr<testsupport::SocksPeer>& p) {
    return "127.0.0.1:" + std::to_string(p->port());
  }

  static std::unique_ptr<NginxPeer> nginx_;
  static std::unique_ptr<testsupport::TinyproxyPeer> tinyproxy_;
  static std::unique_ptr<testsupport::SocksPeer> dante_, microsocks_;
  static std::unique_ptr<TempDir> ftpRoot_;
  static std::unique_ptr<testsupport::FtpPeer> vsftpd_, ftpProxy_;
};
std::unique_ptr<NginxPeer> OrvoFetchTest::nginx_;
std::unique_ptr<testsupport::TinyproxyPeer> OrvoFetchTest::tinyproxy_;
std::unique_ptr<testsupport::SocksPeer> OrvoFetchTest::dante_, OrvoFetchTest::microsocks_;
std::unique_ptr<TempDir> OrvoFetchTest::ftpRoot_;
std::unique_ptr<testsupport::FtpPeer> OrvoFetchTest::vsftpd_, OrvoFetchTest::ftpProxy_;

TEST_F(OrvoFetchTest, DownloadsDirectlyAndThroughEveryKindOfProxy) {
  const std::string url = nginx_->Url("/pub/file.bin");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"direct", {}, {}},
      {"HTTP proxy", {"--http-proxy", "127.0.0.1:" + std::to_string(tinyproxy_->port())}, {}},
      {"SOCKS, automatic version", {"--socks", Proxy(dante_)}, {}},
      {"SOCKS5 with a password",
       {"--socks5", Proxy(microsocks_), "--proxy-user", "fetcher", "--proxy-password-env", "PW"},
       {"PW=s3cret"}},
  };
  // Every case writes the same `output`, so each run must replace the previous case's file for the
  // comparison to mean anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.push_back(url);
    args.push_back(output);
    ProgramResult run = Fetch(args, c.env);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");  // no progress display off a terminal
    EXPECT_TRUE(ReadFile(output) == kFile);
  }
}

// Options and variables read a proxy's place with one parser: an IPv6
// address in brackets reaches microsocks listening on ::1 alone.
TEST_F(OrvoFetchTest, ABracketedIPv6ProxyIsReachedFromOptionsAndVariables) {
  std::string error;
  std::unique_ptr<testsupport::SocksPeer> socks = testsupport::StartMicrosocksOnIPv6(&error);
  ASSERT_TRUE(socks) << error;
  const std::string at = "[::1]:" + std::to_string(socks->port());
  // The log line for a connection to nginx: it names nginx's IPv4 address even though the proxy
  // itself listens on ::1.
  const std::string connected = "connected to 127.0.0.1:" + std::to_string(nginx_->port());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {{"--socks", at}, {}},
      {{"--socks5", at}, {}},
      {{}, {"all_proxy=socks5h://" + at + "/"}},
  };
  // The SOCKS log accumulates across cases, so a case proves it used the proxy only if the count
  // grows past the previous total. For example, 2 lines after the first case means the second case
  // must leave more than 2.
  std::size_t connects = 0;
  for (const auto& c : cases) {
    // A case is labelled by its option when it has one, otherwise by its environment variable.
    SCOPED_TRACE(c.args.empty() ? c.env.front() : c.args.front());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {nginx_->Url("/pub/file.bin"), output});
    ProgramResult run = Fetch(args, c.env);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(ReadFile(output) == kFile);
    // The probe's connection and the retrieval's.
    const std::string log = socks->Log();
    std::size_t now = 0;
    for (std::size_t i = log.find(connected); i != std::string::npos;
         i = log.find(connected, i + 1))
      ++now;
    EXPECT_GT(now, connects) << log;
    connects = now;
  }
}

// Every proxy option takes "host:port", "[v6]:port" and "[v6]" (port 1080);
// anything else is a usage error before anything is sent. The run of an
// accepted one ends at the closed server (or proxy) port.
TEST_F(OrvoFetchTest, ProxyOptionsTakeHostAndPortOrABracketedIPv6Address) {
  // Nothing listens on this port. An accepted value therefore ends in a failed connect (exit 1),
  // while a rejected one stops at parsing (exit 2).
  const testsupport::ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  const std::string url = "http://127.0.0.1:" + port + "/file.bin";
  const struct Row {
    std::string value;
    bool accepted;
  } rows[] = {
      {"127.0.0.1:" + port, true},
      {"[::1]:" + port, true},
      {"[::1]", true},
      {"nohostport", false},
      {":" + port, false},
      {"127.0.0.1:", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:80x", false},
      {"::1:" + port, false},  // the port cannot be told from the address
      {"[::1", false},
      {"[::1]:", false},
      {"[::1]:0", false},
      {"[::1]" + port, false},
      {"[]:" + port, false},
      {"[127.0.0.1]:" + port, false},
      {"[example.org]:" + port, false},
  };
  // One parser serves them all: the rows take the options in turn.
  const std::string options[] = {"--socks", "--socks5", "--http-proxy", "--ftp-proxy"};
  // The 17 rows rotate over the 4 options: rows 0, 4, 8, 12 and 16 use --socks, and row 2
  // ("[::1]") uses --http-proxy.
  std::size_t turn = 0;
  for (const Row& row : rows) {
    const std::string& option = options[turn++ % 4];
    SCOPED_TRACE(option + " " + row.value);
    // A single attempt keeps each failing run to one connect.
    ProgramResult run = Fetch({"--retries", "1", option, row.value, url, output});
    EXPECT_EQ(run.exitCode, row.accepted ? 1 : 2) << run.err;
    // The parser's message must appear exactly when the row is rejected, and never for an accepted
    // row.
    EXPECT_EQ(run.err.find(option + " needs HOST:PORT or [IPv6]:PORT") != std::string::npos,
              !row.accepted)
        << run.err;
  }
}

TEST_F(OrvoFetchTest, DownloadsOverFtpDirectlyAndThroughProxies) {
  const std::string url = vsftpd_->Url("/file.bin");
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"direct", {}},
      {"FTP proxy", {"--ftp-proxy", "127.0.0.1:" + std::to_string(ftpProxy_->port())}},
      {"SOCKS5 for control and data", {"--socks5", Proxy(dante_)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.push_back(url);
    args.push_back(output);
    ProgramResult run = Fetch(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(ReadFile(output) == kFile);
  }
}

// An OUTPUT that an earlier run left, with its record, goes on at its
// size; one without a record (another tool's, a copy) proves nothing and is
// fetched again whole.
TEST_F(OrvoFetchTest, ContinuesFromTheSizeOfTheOutput) {
  // Leaves the first 1000000 bytes of the file together with the record of an earlier run, so
  // --continue may trust that size.
  ASSERT_TRUE(testsupport::KeepPartOf(nginx_->Url("/pub/file.bin"), output, 1000000));
  ProgramResult run = Fetch({"--continue", nginx_->Url("/pub/file.bin"), output});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(ReadFile(output) == kFile);
  const std::vector<testsupport::NginxLogEntry> log = nginx_->LogEntries();
  ASSERT_FALSE(log.empty());
  // An open-ended range starting at the kept size; the earlier bytes are not requested again.
  EXPECT_EQ(log.back().range, "bytes=1000000-");
  // Once the download is complete, the record beside the output is removed.
  EXPECT_FALSE(testsupport::FileExists(output + ".resume"));

  ASSERT_TRUE(testsupport::KeepPartOf(vsftpd_->Url("/file.bin"), output, 2000000));
  run = Fetch({"--continue", vsftpd_->Url("/file.bin"), output});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(ReadFile(output) == kFile);
  // Over FTP the resume offset is sent as REST before the retrieval.
  EXPECT_NE(vsftpd_->Log().find("REST 2000000"), std::string::npos);

  // Same size as the first case but with no record, so the file must be fetched again from the
  // start.
  ASSERT_TRUE(WriteFile(output, std::string(1000000, 'x')));
  run = Fetch({"--continue", nginx_->Url("/pub/file.bin"), output});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(ReadFile(output) == kFile);
  // nginx logs "-" when a request carries no Range header.
  EXPECT_EQ(nginx_->LogEntries().back().range, "-");
}

TEST_F(OrvoFetchTest, FailuresReadClearlyWithTheirCode) {
  const testsupport::ClosedPort closed;
  const std::uint16_t closedPort = closed.port();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string expected;  // part of the one error line
  } cases[] = {
      {"missing file", {nginx_->Url("/pub/missing.bin")}, {},
       "failure status (such as 404) (error code -203)"},
      {"refused port", {"http://127.0.0.1:" + std::to_string(closedPort) + "/f"}, {},
       "the server could not be reached: the connection was refused or timed out (connection refused) "
       "(error code -3001, cause 4)"},
      {"unknown host", {"http://nonexistent.invalid/f"}, {},
       "the server could not be reached: the host name did not resolve (name not found: "
       "nonexistent.invalid) (error code -3001, cause 2)"},
      {"wrong proxy password",
       {"--socks5", Proxy(microsocks_), "--proxy-user", "fetcher", "--proxy-password-env", "PW",
        nginx_->Url("/pub/file.bin")},
       {"PW=wrong"},
       "the proxy rejected the user name or password (error code -3001, cause 3072)"},
      {"unsupported scheme", {"gopher://127.0.0.1/f"}, {},
       "not an http://, https:// or ftp:// address (error code -4000)"},
      {"address too long", {"http://127.0.0.1/" + std::string(9000, 'a')}, {},
       "address too long (8192 bytes at most) (error code -4003)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One attempt, so that unreachable cases fail at once.
    std::vector<std::string> args = {"--retries", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(output);
    ProgramResult run = Fetch(args, c.env);
    // Every failure here is a run-time failure, exit 1, as opposed to a usage error's 2.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    // Exactly one newline, at the end. For example, "x\n" gives 1 == 2 - 1. An empty err would
    // also pass, because size() - 1 wraps to npos, but the find above rules that case out.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

TEST_F(OrvoFetchTest, UsageErrorsExitWithTwo) {
  // In order: no arguments, an address without an output, a non-numeric retry count, a proxy
  // without a port, and an unknown option.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"http://h/f"}, {"--retries", "x", "http://h/f", "o"},
        {"--socks", "nohostport", "http://h/f", "o"}, {"--bogus", "http://h/f", "o"}}) {
    ProgramResult run = Fetch(args);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("usage: orvo-fetch"), std::string::npos);
  }
  // --help is not an error: it exits 0 and prints the usage, including --proxy-password-env, on
  // standard output.
  ProgramResult help = Fetch({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--proxy-password-env"), std::string::npos);
  // A password variable that is not set is treated as a usage error, exit 2.
  ProgramResult unset = Fetch({"--proxy-password-env", "ORVO_UNSET_VARIABLE", "http://h/f", "o"});
  EXPECT_EQ(unset.exitCode, 2);
}

// Two pairs that would write one file would mix both downloads in it: such
// a command line is refused before anything is asked of a server, however
// the file is named the second time.
TEST_F(OrvoFetchTest, AnOutputNamedTwiceIsAUsageError) {
  const std::string url = nginx_->Url("/pub/file.bin");
  // The folder must exist so that "d/../file.bin" resolves back to `output`.
  std::filesystem::create_directory(out.File("d"));
  for (const std::string& again :
       {output, out.path() + "/./file.bin", out.File("d") + "/../file.bin"}) {
    SCOPED_TRACE(again);
    // The nginx log size before the run, so that the check below can show no request was made.
    const std::size_t before = nginx_->LogEntries().size();
    ProgramResult run = Fetch({"--parallel", "2", url, output, url, again});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("names the same file as"), std::string::npos) << run.err;
    EXPECT_EQ(nginx_->LogEntries().size(), before);
    // The run is refused before `output` is created.
    EXPECT_FALSE(testsupport::FileExists(output));
  }
  // Another name in the same folder is another file.
  ProgramResult run = Fetch({url, output, url, out.File("second.bin")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(ReadFile(output) == kFile);
  EXPECT_TRUE(ReadFile(out.File("second.bin")) == kFile);
}

}  // namespace
