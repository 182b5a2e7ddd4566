// The FTP transfer against scripted control and data servers: the open flow
// with its shared retry budget, the size by SIZE or by listing, restart,
// passive retrieval, and the guards around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/ftp_base.h"
#include "net/session.h"
#include "net/transfer.h"
#include "net/url.h"
#include "support/ftp_script.h"
#include "support/loopback.h"
#include "support/recorder.h"

namespace {

using testsupport::PatternBytes;
using testsupport::PlatformRecorder;
using testsupport::ScriptedFtpServer;
using Lines = std::vector<std::string>;

constexpr char kListing[] = "-rw-r--r--   1 ftp ftp 10240 Jan 01 12:00 setup.exe\r\n";

bool Contains(const Lines& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The traces of the flow itself (levels 0 to 3), without commands and replies.
Lines FlowTraces(const PlatformRecorder& recorder) {
  Lines out;
  for (const auto& trace : recorder.traces())
    if (trace.level <= 3) out.push_back(trace.message);
  return out;
}

// Reads the whole file the way the transfer API does: StartRetrieve before
// every read, until the server closes the data connection.
std::string ReadAll(COrvoFtpBase& ftp) {
  std::string out;
  char buffer[4096];
  for (;;) {
    if (!ftp.StartRetrieve()) return out + "<StartRetrieve failed>";
    const std::int32_t got = ftp.ReadData(buffer, sizeof buffer);
    if (got < 0) return out + "<ReadData failed>";
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string ReplacePort(std::string text, std::uint16_t port) {
  const std::size_t at = text.find("PORT");
  if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
  return text;
}

// ------------------------------------------------------------ whole flow

TEST(FtpOpenTest, ResumesWithTheExactExchange) {
  PlatformRecorder recorder;
  const std::string file = PatternBytes(10240);
  ScriptedFtpServer server({{{"SIZE /pub/setup.exe", "213 10240\r\n"}}, {file.substr(4000)}, 1});
  COrvoFtpBase ftp(server.Url("/pub/setup.exe", "joe:s3cret@").c_str(), 3, 0);
  ASSERT_TRUE(ftp.Open());
  EXPECT_EQ(ftp.GetFileSize(), 10240);
  EXPECT_TRUE(ftp.SendRestart(4000));
  EXPECT_EQ(ReadAll(ftp), file.substr(4000));
  ftp.Close();
  server.Join();

  EXPECT_EQ(server.commands(), (Lines{"USER joe", "PASS s3cret", "TYPE I", "TYPE I",
                                      "SIZE /pub/setup.exe", "REST 4000", "EPSV",
                                      "RETR /pub/setup.exe"}));
  EXPECT_EQ(FlowTraces(recorder),
            (Lines{ReplacePort("connecting 127.0.0.1:PORT ...", server.port()),
                   "control connection ok", "213 10240", "file size=10240"}));
  EXPECT_EQ(recorder.messagesAt(4), (Lines{"USER joe", "PASS", "TYPE I", "TYPE I",
                                           "SIZE /pub/setup.exe", "REST 4000", "EPSV",
                                           "RETR /pub/setup.exe"}));
  for (const auto& trace : recorder.traces()) {
    EXPECT_EQ(trace.tag, "src\\orvonet\\orvoftpbase");
    EXPECT_EQ(trace.message.find("s3cret"), std::string::npos) << trace.message;
  }
  EXPECT_TRUE(recorder.sleeps().empty());
}

TEST(FtpOpenTest, ReadsEndWithZeroOnceThenFail) {
  ScriptedFtpServer server({{{"SIZE", "213 3\r\n"}}, {"abc"}, 1});
  COrvoFtpBase ftp(server.Url("/f").c_str(), 1, 0);
  ASSERT_TRUE(ftp.Open());
  char buffer[16];
  EXPECT_EQ(ftp.ReadData(buffer, 0), -1);
  EXPECT_EQ(ftp.GetErrorCode(), ftp_error::kReadArguments);
  EXPECT_EQ(ftp.ReadData(nullptr, 16), -1);
  EXPECT_EQ(ftp.ReadData(buffer, -5), -1);
  EXPECT_EQ(ReadAll(ftp), "abc");
  EXPECT_EQ(ftp.ReadData(buffer, sizeof buffer), -1);
  EXPECT_TRUE(ftp.StartRetrieve());  // started once: nothing is sent again
  EXPECT_EQ(ftp.ReadData(buffer, sizeof buffer), -1);
  ftp.Close();
  server.Join();
  const Lines commands = server.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR /f"), 1);
  EXPECT_EQ(server.dataAccepted(), 1);
}

// ---------------------------------------------------------------- retries

struct RetryRow {
  const char* name;
  std::map<std::string, std::string> replies;
  int connections;  // 0: nothing listens
  std::int32_t retryCount;
  std::int32_t retryWait;
  bool opened;
  Lines flow;  // "PORT" stands for the port tried
  std::vector<std::uint32_t> sleeps;
};

TEST(FtpOpenTest, RetriesShareOneBudget) {
  const std::string connecting = "connecting 127.0.0.1:PORT ...";
  const std::string busy = "init code wrong,maybe server too load";
  const std::vector<RetryRow> rows = {
      {"unreachable, three attempts", {}, 0, 3, 0, false,
       {connecting, "connect fail.", "Wait 0 seconds retry ...", connecting, "connect fail.",
        "Wait 0 seconds retry ...", connecting, "connect fail.", "no retry ,quit."},
       {0, 0}},
      {"unreachable, retry count 1", {}, 0, 1, 0, false,
       {connecting, "connect fail.", "no retry ,quit."}, {}},
      {"unreachable, retry count 0", {}, 0, 0, 5, false,
       {connecting, "connect fail.", "no retry ,quit."}, {}},
      {"unreachable, two seconds apart", {}, 0, 2, 2, false,
       {connecting, "connect fail.", "Wait 2 seconds retry ...", connecting, "connect fail.",
        "no retry ,quit."},
       {2000}},
      {"421 greeting, then ready", {{"0:greeting", "421 too many users\r\n"}, {"SIZE", "213 5\r\n"}},
       2, 3, 0, true,
       {connecting, busy, "connect fail.", "Wait 0 seconds retry ...", connecting,
        "control connection ok", "213 5", "file size=5"},
       {0}},
      {"530, then accepted", {{"0:PASS", "530 wrong password\r\n"}, {"SIZE", "213 5\r\n"}}, 2, 3,
       0, true,
       {connecting, "control connection ok", "login fail.", "Wait 0 seconds retry ...", connecting,
        "control connection ok", "213 5", "file size=5"},
       {0}},
      {"connection and login failures spend the same budget",
       {{"0:greeting", "421 busy\r\n"}, {"1:PASS", "530 wrong password\r\n"}}, 2, 2, 0, false,
       {connecting, busy, "connect fail.", "Wait 0 seconds retry ...", connecting,
        "control connection ok", "login fail.", "no retry,quit."},
       {0}},
  };
  for (const RetryRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    std::unique_ptr<ScriptedFtpServer> server;
    const testsupport::ClosedPort closed;
    std::uint16_t port = closed.port();
    if (row.connections > 0) {
      server = std::make_unique<ScriptedFtpServer>(
          ScriptedFtpServer::Options{row.replies, {}, row.connections});
      port = server->port();
    }
    auto ftp = std::make_unique<COrvoFtpBase>(
        ("ftp://joe:pw@127.0.0.1:" + std::to_string(port) + "/f").c_str(), row.retryCount,
        row.retryWait);
    EXPECT_EQ(ftp->Open(), row.opened);
    Lines expected;
    for (const std::string& line : row.flow) expected.push_back(ReplacePort(line, port));
    EXPECT_EQ(FlowTraces(recorder), expected);
    EXPECT_EQ(recorder.sleeps(), row.sleeps);
    if (row.connections == 0) {
      EXPECT_EQ(ftp->GetErrorCode(), ftp_error::kServerConnect);
    }
    ftp.reset();
    if (server) {
      EXPECT_EQ(server->controlAccepted(), row.connections);
    }
  }
}

// ------------------------------------------------------- size by listing

struct ListingRow {
  const char* name;
  std::string listReply;
  std::string retrReply;
};

TEST(FtpListingTest, TakesTheSizeFromTheListingAndReturnsToBinary) {
  const std::vector<ListingRow> rows = {
      {"226 after the data", "150 listing\r\n<data>226 done\r\n",
       "150 file\r\n<data>226 done\r\n"},
      // Both replies in one packet: the 226 must not be lost.
      {"150 and 226 in one packet", "150 listing\r\n226 done\r\n", "150 file\r\n226 done\r\n"},
      {"125 as pyftpdlib says", "125 already open\r\n<data>226 done\r\n",
       "125 already open\r\n<data>226 done\r\n"},
  };
  const std::string file = PatternBytes(10240, 7);
  for (const ListingRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedFtpServer server({{{"LIST", row.listReply}, {"RETR", row.retrReply}},
                              {kListing, file},
                              1});
    COrvoFtpBase ftp(server.Url("/setup.exe", "joe:pw@").c_str(), 1, 0);
    ASSERT_TRUE(ftp.Open());
    EXPECT_EQ(ftp.GetFileSize(), 10240);
    EXPECT_FALSE(ftp.IsAsciiType());
    EXPECT_TRUE(ftp.SendRestart(0));
    EXPECT_EQ(ReadAll(ftp), file);
    ftp.Close();
    server.Join();
    // The listing switched to TYPE A; TYPE I comes back before REST and RETR.
    EXPECT_EQ(server.commands(),
              (Lines{"USER joe", "PASS pw", "TYPE I", "TYPE I", "SIZE /setup.exe", "TYPE A",
                     "EPSV", "LIST /setup.exe", "TYPE I", "REST 0", "EPSV", "RETR /setup.exe"}));
    EXPECT_TRUE(Contains(recorder.messagesAt(2),
                         "-rw-r--r--   1 ftp ftp 10240 Jan 01 12:00 setup.exe"));
    EXPECT_TRUE(Contains(recorder.messagesAt(3), "file size=10240"));
  }
}

struct NoSizeRow {
  const char* name;
  std::string listing;
  std::string retrReply;
  bool opened;
  std::string last;  // the last flow trace
};

TEST(FtpListingTest, WithoutASizeTheRetrievalStartsInOpen) {
  const std::vector<NoSizeRow> rows = {
      {"empty listing, RETR accepted", "", "150 file\r\n<data>226 done\r\n", true, "file size=-1"},
      {"listing without a size field", "drwx 2 ftp ftp dir\r\n", "150 file\r\n<data>226 done\r\n",
       true, "file size=-1"},
      // More than the listing buffer without a line end: the client stops
      // reading, and still takes the transfer's closing reply off the wire.
      {"listing of 2000 bytes without CR LF", std::string(2000, 'x'),
       "150 file\r\n<data>226 done\r\n", true, "file size=-1"},
      {"empty listing, RETR refused", "", "550 no such file\r\n", false, "file NOT exists,quit"},
  };
  for (const NoSizeRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedFtpServer server({{{"RETR", row.retrReply}}, {row.listing, "0123456789"}, 1});
    COrvoFtpBase ftp(server.Url("/f", "joe:pw@").c_str(), 1, 0);
    EXPECT_EQ(ftp.Open(), row.opened);
    const Lines flow = FlowTraces(recorder);
    ASSERT_FALSE(flow.empty());
    EXPECT_EQ(flow.back(), row.last);
    if (row.opened) {
      EXPECT_EQ(ftp.GetFileSize(), -1);
      EXPECT_TRUE(ftp.IsRetrieving());
      EXPECT_EQ(ReadAll(ftp), "0123456789");
    }
    ftp.Close();
    server.Join();
    EXPECT_EQ(server.commands(),
              (Lines{"USER joe", "PASS pw", "TYPE I", "TYPE I", "SIZE /f", "TYPE A", "EPSV",
                     "LIST /f", "TYPE I", "EPSV", "RETR /f"}));
  }
}

// A server that refuses TYPE I: the size still comes from the listing, but
// no file is fetched in the ASCII type, which would alter its bytes.
TEST(FtpListingTest, NeverRetrievesInTheAsciiType) {
  PlatformRecorder recorder;
  ScriptedFtpServer server({{{"TYPE I", "504 binary not supported\r\n"}}, {kListing}, 1});
  COrvoFtpBase ftp(server.Url("/setup.exe", "joe:pw@").c_str(), 1, 0);
  ASSERT_TRUE(ftp.Open());
  EXPECT_EQ(ftp.GetFileSize(), 10240);
  const Lines flow = FlowTraces(recorder);
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "can't enter binary mode,ignore"), 2);
  EXPECT_FALSE(ftp.StartRetrieve());
  ftp.Close();
  server.Join();
  EXPECT_EQ(server.commands(),
            (Lines{"USER joe", "PASS pw", "TYPE I", "TYPE I", "TYPE A", "EPSV", "LIST /setup.exe",
                   "TYPE I", "TYPE I"}));
}

// ------------------------------------------------------------- retrieval

TEST(FtpRetrieveTest, ARefusedRestartLeavesTheRetrievalAtTheStart) {
  const std::string file = PatternBytes(5000, 3);
  ScriptedFtpServer server({{{"SIZE", "213 5000\r\n"}, {"REST", "502 REST not implemented\r\n"}},
                            {file},
                            1});
  COrvoFtpBase ftp(server.Url("/f").c_str(), 1, 0);
  ASSERT_TRUE(ftp.Open());
  EXPECT_FALSE(ftp.SendRestart(100));
  // Every byte the server sends is handed over: nothing is skipped for the
  // offset that was refused.
  EXPECT_EQ(ReadAll(ftp), file);
  EXPECT_EQ(ftp.GetFileSize(), 5000);
  ftp.Close();
  server.Join();
  const Lines commands = server.commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(Lines(commands.end() - 3, commands.end()), (Lines{"REST 100", "EPSV", "RETR /f"}));
}

// A 227 reply (to a server without EPSV) may name any address; the data
// connection still goes where the control connection went (the server, or
// the FTP proxy).
TEST(FtpRetrieveTest, DataGoesWhereTheControlConnectionWent) {
  const std::string file = PatternBytes(3000, 5);
  for (const bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "through an FTP proxy" : "direct");
    ScriptedFtpServer server({{{"SIZE", "213 3000\r\n"},
                               {"EPSV", "502 no EPSV here\r\n"},
                               {"PASV", "227 Entering Passive Mode (10,255,255,1,%P)\r\n"}},
                              {file},
                              1});
    const std::string url = viaProxy ? "ftp://joe:pw@ftp.example.invalid:2121/f"
                                     : server.Url("/f", "joe:pw@");
    COrvoFtpBase ftp(url.c_str(), 1, 0);
    if (viaProxy) ftp.SetFtpProxy("127.0.0.1", server.port());
    ASSERT_TRUE(ftp.Open());
    EXPECT_EQ(ReadAll(ftp), file);
    ftp.Close();
    server.Join();
    EXPECT_EQ(server.commands().at(0),
              viaProxy ? "USER joe@ftp.example.invalid:2121" : "USER joe");
  }
}

// Neither EPSV's port nor PASV's takes the data connection.
TEST(FtpRetrieveTest, AnUnreachableDataPortEndsWithQuit) {
  PlatformRecorder recorder;
  const testsupport::ClosedPort closedPort;
  const std::uint16_t closed = closedPort.port();
  const std::string epsv =
      "229 Entering Extended Passive Mode (|||" + std::to_string(closed) + "|)\r\n";
  const std::string pasv = "227 Entering Passive Mode (127,0,0,1," + std::to_string(closed / 256) +
                           "," + std::to_string(closed % 256) + ")\r\n";
  ScriptedFtpServer server({{{"EPSV", epsv}, {"PASV", pasv}}, {}, 1});
  COrvoFtpBase ftp(server.Url("/f").c_str(), 1, 0);
  EXPECT_FALSE(ftp.Open());
  const Lines flow = FlowTraces(recorder);
  EXPECT_TRUE(Contains(flow, "data connection fail"));
  ASSERT_FALSE(flow.empty());
  EXPECT_EQ(flow.back(), "file NOT exists,quit");
  // The handle reports why: the data connection's code and its cause.
  EXPECT_EQ(ftp.DataSocket().GetErrorCode(), ftp_error::kServerConnect);
  EXPECT_EQ(ftp.GetErrorCode(), ftp_error::kServerConnect);
  EXPECT_EQ(ftp.GetConnectCause(), socket_error::kConnect);
  ftp.Close();
  server.Join();
  const Lines commands = server.commands();
  // EPSV's port refused the connect: PASV once, then PASV alone on the login.
  ASSERT_GE(commands.size(), 6u);
  EXPECT_EQ(Lines(commands.end() - 6, commands.end()),
            (Lines{"TYPE A", "EPSV", "PASV", "TYPE I", "PASV", "QUIT"}));
}

// ---------------------------------------------------------- unsafe texts

// A CR LF decoded from the URL ("%0D%0A") would end a command early and start
// one of the URL's choosing; such a URL is refused before anything is sent.
// (The login and host are not decoded, and the URL parser refuses control
// bytes in them, so the path is the way in.)
TEST(FtpOpenTest, RefusesLineBreaksInTheUrlBeforeConnecting) {
  const std::vector<std::string> urls = {
      "ftp://127.0.0.1:PORT/a%0D%0ADELE%20b",
      "ftp://127.0.0.1:PORT/a%0Ab",
      "ftp://127.0.0.1:PORT/a%0db",
      "ftp://127.0.0.1:PORT/a%00b",
  };
  // Were anything sent, it would go nowhere: nothing listens on the port.
  const testsupport::ClosedPort closed;
  for (const std::string& pattern : urls) {
    const std::string url = ReplacePort(pattern, closed.port());
    SCOPED_TRACE(url);
    PlatformRecorder recorder;
    COrvoFtpBase ftp(url.c_str(), 3, 0);
    EXPECT_FALSE(ftp.Open());
    EXPECT_EQ(ftp.GetErrorCode(), ftp_error::kUnsafeText);
    EXPECT_EQ(recorder.messages(),
              Lines{"user, password, host or path holds CR, LF or NUL,quit."});
    EXPECT_EQ(recorder.traces().at(0).level, 0);
    EXPECT_TRUE(recorder.sleeps().empty());
  }
}

}  // namespace

namespace {

std::size_t CountOf(const Lines& list, const std::string& item) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

// An options record of the transfer API and the session of its transfers,
// freed with the test.
struct Options {
  Options() : options(CreateTransferOptions()) {
    SetTransferRetries(options, 1);
    SetTransferSession(options, &session);
  }
  ~Options() {
    FreeTransferOptions(options);
    session.Close();
  }
  TransferOptions* get() const { return options; }
  TransferSession session;
  TransferOptions* options;
};

// A resumed retrieval that the server refuses once is started again with
// REST before its RETR: without it the server would send from byte 0,
// behind the bytes already kept. A 425 or 426 (the server could not open
// the data connection) asks for passive mode again on the same login,
// spending one retry; another refusal fails the read, and the next logs in
// afresh.
TEST(FtpResumeTest, ARetryOfAResumedRetrieveSendsRestAgain) {
  const std::string file = PatternBytes(5000, 9);
  struct Row {
    const char* reply;
    int logins;
  } rows[] = {{"425 can't open data connection\r\n", 1},
              {"426 data connection closed\r\n", 1},
              {"450 file busy\r\n", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    PlatformRecorder recorder;
    ScriptedFtpServer server({{{"SIZE", "213 5000\r\n"}, {"0:RETR /f#1", row.reply}},
                              {"", file.substr(2000)},  // the refused RETR's data connection: nothing
                              row.logins});
    Options o;
    SetTransferRetries(o.get(), 2);
    TransferHandle h = OpenTransfer(o.get(), server.Url("/f").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(StartTransferAt(h, 2000), 1);
    char buffer[8192];
    std::string got;
    int failed = 0;
    for (std::int64_t n; (n = ReadTransfer(h, buffer, sizeof buffer)) != 0 && failed < 2;) {
      if (n < 0) {
        ++failed;
        EXPECT_EQ(GetTransferError(h), ftp_error::kRetrieveRefused);
      } else {
        got.append(buffer, static_cast<std::size_t>(n));
      }
    }
    EXPECT_TRUE(got == file.substr(2000));
    EXPECT_EQ(failed, row.logins - 1);
    CloseTransfer(h);
    o.session.CloseIdle();  // the kept control connection ends the script
    server.Join();
    EXPECT_EQ(server.controlAccepted(), row.logins);
    const Lines commands = server.commands();
    const auto retr = std::find(commands.begin(), commands.end(), "RETR /f");
    ASSERT_NE(retr, commands.end());
    const auto second = std::find(retr + 1, commands.end(), "RETR /f");
    ASSERT_NE(second, commands.end());
    EXPECT_NE(std::find(retr + 1, second, "REST 2000"), second) << "no REST before the second RETR";
    EXPECT_EQ(CountOf(commands, "EPSV"), 2u);
  }
}

// Without a size, only the reply after the data tells a whole file from one
// cut short: 426 is a failure, never the end of the file.
TEST(FtpResumeTest, A426AfterASizelessTransferIsAFailure) {
  PlatformRecorder recorder;
  ScriptedFtpServer server(
      {{{"RETR", "150 here it comes\r\n<data>426 connection closed; transfer aborted\r\n"}},
       {"", "half a fi"},
       1});
  Options o;
  TransferHandle h = OpenTransfer(o.get(), server.Url("/f").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetTransferLength(h), -1);
  char buffer[64];
  std::string got;
  std::int64_t n;
  while ((n = ReadTransfer(h, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(got, "half a fi");
  EXPECT_EQ(GetTransferError(h), ftp_error::kTransferFailed);
  CloseTransfer(h);
}

// ------------------------------------------------------------ kept control connections

// Reads as the fetch does: up to the length when one is known, so that the
// data connection's end and its 226 are left to the close; else to the end.
std::string ReadAsTheFetch(TransferHandle h, std::int64_t upTo = -1) {
  std::int64_t length = GetTransferLength(h);
  if (upTo >= 0) length = upTo;
  std::string out;
  char buffer[4096];
  while (length < 0 || static_cast<std::int64_t>(out.size()) < length) {
    std::int32_t ask = sizeof buffer;
    if (length >= 0) ask = static_cast<std::int32_t>(std::min<std::int64_t>(ask, length - out.size()));
    const std::int64_t n = ReadTransfer(h, buffer, ask);
    if (n < 0) return out + "<failed>";
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Opens url, reads it as the fetch does and closes it; what was read.
std::string FetchOnce(const Options& o, const std::string& url, std::int64_t upTo = -1) {
  TransferHandle h = OpenTransfer(o.get(), url.c_str());
  if (!h) return "<open failed>";
  std::string got = ReadAsTheFetch(h, upTo);
  if (GetTransferError(h) != 0) got += "<error " + std::to_string(GetTransferError(h)) + ">";
  CloseTransfer(h);
  return got;
}

// The session outlives the handles: its kept connections would hold the
// scripted server's thread until its wait runs out.
void EndScript(Options& o, ScriptedFtpServer& server) {
  o.session.CloseIdle();
  server.Join();
}

const std::map<std::string, std::string> kSizes = {{"SIZE /a", "213 3000\r\n"},
                                                   {"SIZE /b", "213 5000\r\n"}};
const std::string kFileA = PatternBytes(3000, 1);
const std::string kFileB = PatternBytes(5000, 2);

// The second file from the same server and login goes on the first one's
// control connection: no connect, no greeting, no login.
TEST(FtpKeptConnectionTest, TheNextFileSkipsTheConnectionAndTheLogin) {
  PlatformRecorder recorder;
  ScriptedFtpServer server({kSizes, {kFileA, kFileB}, 1});
  Options o;
  EXPECT_TRUE(FetchOnce(o, server.Url("/a", "joe:pw@")) == kFileA);
  EXPECT_EQ(o.session.IdleCount(), 1u);
  EXPECT_TRUE(FetchOnce(o, server.Url("/b", "joe:pw@")) == kFileB);
  EndScript(o, server);
  EXPECT_EQ(server.controlAccepted(), 1);
  EXPECT_EQ(server.commands(),
            (Lines{"USER joe", "PASS pw", "TYPE I", "TYPE I", "SIZE /a", "EPSV", "RETR /a",
                   "TYPE I", "TYPE I", "SIZE /b", "EPSV", "RETR /b"}));
  EXPECT_TRUE(Contains(recorder.messagesAt(2),
                       ReplacePort("reusing the control connection to 127.0.0.1:PORT", server.port())));
}

// A server that closes the kept connection between two files, while it is
// idle or once the next command comes: the second file comes on a fresh
// login at once. One attempt in all (retry count 1) suffices, so no retry
// was spent, and nothing sleeps.
TEST(FtpKeptConnectionTest, AConnectionClosedBetweenFilesIsReplacedForFree) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> replies;
    bool failsFirstCommand;  // the kept connection is handed out, then fails
  };
  const std::vector<Row> rows = {
      {"closed while idle", {{"0:RETR /a", "150 here\r\n<data>226 done\r\n<close>"}}, false},
      // The third TYPE I is the second file's first command.
      {"closed when the next command comes", {{"0:TYPE I#3", "<close>"}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    std::map<std::string, std::string> replies = kSizes;
    replies.insert(row.replies.begin(), row.replies.end());
    ScriptedFtpServer server({replies, {kFileA, kFileB}, 2});
    Options o;
    EXPECT_TRUE(FetchOnce(o, server.Url("/a")) == kFileA);
    EXPECT_TRUE(FetchOnce(o, server.Url("/b")) == kFileB);  // no error left behind either
    EndScript(o, server);
    EXPECT_EQ(server.controlAccepted(), 2);
    EXPECT_EQ(CountOf(server.commands(), "USER anonymous"), 2u);
    EXPECT_TRUE(recorder.sleeps().empty());
    if (row.failsFirstCommand) {
      EXPECT_EQ(recorder.messagesAt(1),
                Lines{"kept control connection closed by the server,logging in afresh"});
    }
  }
}

// Only a retrieval that ended cleanly leaves its connection to the next
// file.
TEST(FtpKeptConnectionTest, OnlyACleanlyEndedRetrievalIsKept) {
  const std::string cutShort = "150 here\r\n<data>426 aborted\r\n";
  struct Row {
    const char* name;
    std::map<std::string, std::string> replies;
    std::vector<std::string> data;  // the data connections, /b's last
    std::int64_t readUpTo;          // -1: as the fetch reads
    std::string firstGets;          // what the first file's reads begin with
  };
  const std::vector<Row> rows = {
      // The data connection is made before RETR, and gets nothing.
      {"RETR refused", {{"0:RETR /a", "550 no such file\r\n"}}, {"", kFileB}, -1, "<failed>"},
      // The fetch stops at the size: the 426 comes at the close.
      {"426 behind all its bytes", {{"0:RETR /a", cutShort}}, {kFileA, kFileB}, -1, kFileA},
      {"426 behind a file without a size",
       {{"SIZE /a", "550 no size\r\n"}, {"LIST /a", "550 no listing\r\n"}, {"0:RETR /a", cutShort}},
       {"", kFileA, kFileB}, -1, kFileA + "<failed>"},
      {"closed before its end", {}, {kFileA, kFileB}, 1000, kFileA.substr(0, 1000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> replies = kSizes;
    for (const auto& reply : row.replies) replies[reply.first] = reply.second;
    ScriptedFtpServer server({replies, row.data, 2});
    Options o;
    const std::string first = FetchOnce(o, server.Url("/a"), row.readUpTo);
    EXPECT_EQ(o.session.IdleCount(), 0u);
    EXPECT_TRUE(first.compare(0, row.firstGets.size(), row.firstGets) == 0);
    EXPECT_TRUE(FetchOnce(o, server.Url("/b")) == kFileB);
    EndScript(o, server);
    EXPECT_EQ(server.controlAccepted(), 2);
    const Lines commands = server.commands();
    const auto retrA = std::find(commands.begin(), commands.end(), "RETR /a");
    ASSERT_NE(retrA, commands.end());
    ASSERT_NE(retrA + 1, commands.end());
    EXPECT_EQ(retrA[1].compare(0, 5, "USER "), 0) << retrA[1];
  }
}

}  // namespace

namespace {

// What servers do around a retrieval, each row a scripted server and what
// the transfer API must make of it: a file whose length only the 150 reply
// names is whole only when that many bytes came, whatever the reply after
// them; an EPSV that fails in any way gets PASV on the same login; any 2xx
// sets the type; a long path goes to the server as it is.
TEST(FtpRetrieveTest, ServersQuirksEndInTheWholeFileOrAFailure) {
  const std::string big = PatternBytes(100000, 4);
  const std::string announced =
      "150 Opening BINARY mode data connection for /f (100000 bytes).\r\n<data>"
      "226 Transfer complete.\r\n";
  const std::string longPath = "/" + std::string(600, 'p');
  const Lines noSize = {"USER joe", "PASS pw", "TYPE I", "TYPE I", "SIZE /f", "TYPE A",
                        "EPSV", "LIST /f", "TYPE I", "EPSV", "RETR /f"};
  const Lines sized = {"USER joe", "PASS pw", "TYPE I", "TYPE I", "SIZE /f", "EPSV", "PASV",
                       "RETR /f"};
  struct Row {
    const char* name;
    std::map<std::string, std::string> replies;  // "%C": a port where nothing listens
    std::vector<std::string> data;
    std::string path;
    std::string got;  // the bytes read, then "<failed>" when a read failed
    std::int32_t error;
    std::int64_t length;
    Lines commands;
  };
  const std::vector<Row> rows = {
      {"no SIZE, no listing: the 150's count, and the data cut at half",
       {{"RETR", announced}}, {"total 0\r\n", big.substr(0, 50000)}, "/f",
       big.substr(0, 50000) + "<failed>", ftp_error::kTransferShort, 100000, noSize},
      {"no SIZE, no listing: the 150's count, all of it", {{"RETR", announced}},
       {"total 0\r\n", big}, "/f", big, 0, 100000, noSize},
      {"EPSV answered 314", {{"SIZE", "213 3000\r\n"}, {"EPSV", "314 odd\r\n"}}, {kFileA},
       "/f", kFileA, 0, 3000, sized},
      {"EPSV's port takes no connection",
       {{"SIZE", "213 3000\r\n"}, {"EPSV", "229 Extended Passive Mode (|||%C|)\r\n"}}, {kFileA},
       "/f", kFileA, 0, 3000, sized},
      {"TYPE I answered 202", {{"SIZE", "213 3000\r\n"}, {"TYPE I", "202 already\r\n"}},
       {kFileA}, "/f", kFileA, 0, 3000,
       {"USER joe", "PASS pw", "TYPE I", "TYPE I", "SIZE /f", "EPSV", "RETR /f"}},
      {"a path of 601 bytes", {{"SIZE", "213 3000\r\n"}}, {kFileA}, longPath, kFileA, 0, 3000,
       {"USER joe", "PASS pw", "TYPE I", "TYPE I", "SIZE " + longPath, "EPSV",
        "RETR " + longPath}},
  };
  const testsupport::ClosedPort closed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> replies;
    for (const auto& reply : row.replies) {
      std::string text = reply.second;
      const std::size_t at = text.find("%C");
      if (at != std::string::npos) text.replace(at, 2, std::to_string(closed.port()));
      replies[reply.first] = text;
    }
    ScriptedFtpServer server({replies, row.data, 1});
    Options o;
    TransferHandle h = OpenTransfer(o.get(), server.Url(row.path, "joe:pw@").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetTransferLength(h), row.length);
    const std::string got = ReadAsTheFetch(h);
    EXPECT_EQ(got.size(), row.got.size());
    EXPECT_TRUE(got == row.got);
    EXPECT_EQ(GetTransferError(h), row.error);
    CloseTransfer(h);
    EndScript(o, server);
    const Lines commands = server.commands();
    EXPECT_EQ(Lines(commands.begin(), commands.begin() + std::min(commands.size(), row.commands.size())),
              row.commands);
  }
}

// Without SIZE and a listing, the open starts the retrieval from byte 0 to
// learn the length from the 150 reply: kept bytes cannot be continued on
// it, even when that length is the recorded one, and no REST lands in the
// middle of the retrieval under way.
TEST(FtpResumeTest, AKeptFileOfAServerWithoutSizeStartsAfreshOnTheRetrievalUnderWay) {
  const std::string file = PatternBytes(5000, 6);
  ScriptedFtpServer server(
      {{{"RETR", "150 Opening BINARY mode data connection for /f (5000 bytes)\r\n<data>226 ok\r\n"}},
       {"total 0\r\n", file},
       1});
  Options o;
  ReleaseMarks marks;
  std::int64_t started = -1;
  TransferHandle h = OpenTransferAt(o.get(), ParsedUrl::Of(server.Url("/f")), 2000, marks, 5000,
                                    &started);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(started, 0);
  EXPECT_EQ(StartTransferAt(h, 0), 1);
  EXPECT_TRUE(ReadAsTheFetch(h) == file);
  EXPECT_EQ(GetTransferError(h), 0);
  CloseTransfer(h);
  EndScript(o, server);
  for (const std::string& command : server.commands()) EXPECT_NE(command.substr(0, 4), "REST");
}

}  // namespace
