// The FTP control channel against scripted servers: reply reading (multi-line,
// split, cut, too long, kept for the next reply), login, the PASV, SIZE and
// listing answers, and the command lines put on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/ftp_base.h"
#include "support/ftp_script.h"
#include "support/clock.h"
#include "support/loopback.h"
#include "support/recorder.h"

namespace {

using testsupport::PlatformRecorder;
using testsupport::ScriptedConn;
using testsupport::ScriptedFtpServer;
using testsupport::ScriptedServer;

constexpr char kTag[] = "src\\orvonet\\orvoftpbase";

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A client connected straight to a raw server (no greeting read).
std::unique_ptr<COrvoFtpBase> ConnectedTo(std::uint16_t port) {
  auto ftp = std::make_unique<COrvoFtpBase>(
      ("ftp://127.0.0.1:" + std::to_string(port) + "/f").c_str(), 1, 0);
  EXPECT_TRUE(ftp->Connect("127.0.0.1", port));
  return ftp;
}

// A client that has read the scripted server's greeting.
std::unique_ptr<COrvoFtpBase> Greeted(const ScriptedFtpServer& server,
                                      const std::string& login = "") {
  auto ftp = std::make_unique<COrvoFtpBase>(server.Url("/f", login).c_str(), 1, 0);
  EXPECT_TRUE(ftp->ConnectAndGreet("127.0.0.1", server.port()));
  return ftp;
}

// ------------------------------------------------------------- reply reader

struct ReplyRow {
  const char* name;
  std::vector<std::string> chunks;  // sent one after another
  std::int32_t code;
  std::vector<std::string> lines;   // traced at level 5, in order
};

TEST(FtpReplyTest, ReadsCompleteRepliesFromAnyFraming) {
  const std::string longText(296, 'x');
  const std::vector<ReplyRow> rows = {
      {"multi-line in one packet", {"220-Welcome\r\n to the server\r\n220 Ready\r\n"}, 220,
       {"220-Welcome", " to the server", "220 Ready"}},
      {"split inside a line", {"220 Re", "ady\r\n"}, 220, {"220 Ready"}},
      {"CR and LF split apart", {"220 Ready\r", "\n"}, 220, {"220 Ready"}},
      {"exactly three digits", {"230\r\n"}, 230, {"230"}},
      {"three letters", {"abc\r\n"}, 0, {"abc"}},
      {"short lines are skipped", {"\r\n1\r\n12\r\n200 ok\r\n"}, 200, {"", "1", "12", "200 ok"}},
      {"a lone CR does not end a line, a bare LF does", {"200 a\rb\nc\r\n"}, 200, {"200 a\rb"}},
      {"text lines inside a multi-line reply", {"211-Features\r\n SIZE\r\nREST x\r\n211 End\r\n"},
       211, {"211-Features", " SIZE", "REST x", "211 End"}},
      {"a multi-line reply ends at any final line", {"150-a\r\n226 b\r\n"}, 226,
       {"150-a", "226 b"}},
      {"a 300-character line is read whole", {"220 " + longText + "\r\n"}, 220,
       {"220 " + longText}},
      {"1000 bytes without a line end wait for more",
       {std::string(1000, 'x'), "\r\n220 ok\r\n"}, 220, {std::string(1000, 'x'), "220 ok"}},
  };
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedServer server([&](ScriptedConn& conn, int) {
      for (const std::string& chunk : row.chunks) conn.Send(chunk);
      conn.WaitForClose();
    });
    auto ftp = ConnectedTo(server.port());
    EXPECT_EQ(ftp->ReadReply(), row.code);
    EXPECT_EQ(recorder.messagesAt(5), row.lines);
    for (const auto& trace : recorder.traces()) EXPECT_EQ(trace.tag, kTag);
  }
}

TEST(FtpReplyTest, GivesUpOnGarbageAndOnAClosedConnection) {
  struct Row {
    const char* name;
    std::string bytes;
    std::int32_t code;
    std::int32_t errorCode;       // of the object afterwards
    std::vector<std::string> fatal;  // level 0 traces
  };
  const std::vector<Row> rows = {
      {"1001 bytes without a line end", std::string(1001, 'x'), ftp_reply::kLineTooLong,
       ftp_error::kReplyTooLong, {"server send too long msg,fail."}},
      {"closed in the middle of a reply", "220-Welcome\r\n", ftp_reply::kConnectionLost,
       socket_error::kReceiveClosed, {}},
      {"closed before a line end", "220 Rea", ftp_reply::kConnectionLost,
       socket_error::kReceiveClosed, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    const bool closes = row.code == ftp_reply::kConnectionLost;
    ScriptedServer server([&](ScriptedConn& conn, int) {
      conn.Send(row.bytes);
      if (closes) conn.Close(); else conn.WaitForClose();
    });
    auto ftp = ConnectedTo(server.port());
    EXPECT_EQ(ftp->ReadReply(), row.code);
    EXPECT_EQ(ftp->GetErrorCode(), row.errorCode);
    EXPECT_EQ(recorder.messagesAt(0), row.fatal);
    if (closes) {
      // The socket layer closed the connection: the next command fails at its send.
      EXPECT_FALSE(ftp->SendQuit());
      EXPECT_EQ(ftp->GetErrorCode(), socket_error::kSendNotConnected);
    }
  }
}

// Some servers send "226" in the same packet as "150"; the second reply must
// wait for the next read instead of being dropped (which would stall the
// session until the receive time-out).
TEST(FtpReplyTest, KeepsTheBytesBehindAReplyForTheNextOne) {
  ScriptedServer server([](ScriptedConn& conn, int) {
    conn.Send("150 Opening\r\n226 Done\r\n211-a\r\n");
    conn.ReadUntil("\r\n");  // the client's command in between
    conn.Send("211 b\r\n");
    conn.WaitForClose();
  });
  auto ftp = ConnectedTo(server.port());
  EXPECT_EQ(ftp->ReadReply(), 150);
  EXPECT_EQ(ftp->ReadReply(), 226);
  EXPECT_EQ(ftp->SendQuit(), false);  // "211-a" and "211 b" are one reply, not 221
}

// ------------------------------------------------------------------ login

struct LoginRow {
  const char* name;
  std::string userReply;
  std::string passReply;
  bool loggedIn;
  std::vector<std::string> commands;
};

TEST(FtpLoginTest, FollowsTheUserReply) {
  const std::vector<LoginRow> rows = {
      {"230 after USER: no password", "230 welcome\r\n", "", true, {"USER joe"}},
      {"331 then 230", "331 password\r\n", "230 ok\r\n", true, {"USER joe", "PASS s3cret"}},
      {"331 then 530", "331 password\r\n", "530 wrong\r\n", false, {"USER joe", "PASS s3cret"}},
      {"530 after USER: no password", "530 go away\r\n", "", false, {"USER joe"}},
      {"421 after USER: the password still goes", "421 busy\r\n", "230 ok\r\n", true,
       {"USER joe", "PASS s3cret"}},
      {"multi-line 230 after PASS", "331 password\r\n", "230-hello\r\n230 ok\r\n", true,
       {"USER joe", "PASS s3cret"}},
  };
  for (const LoginRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedFtpServer server({{{"USER", row.userReply}, {"PASS", row.passReply}}, {}, 1});
    auto ftp = Greeted(server, "joe:s3cret@");
    EXPECT_EQ(ftp->Login("joe", "s3cret"), row.loggedIn);
    EXPECT_EQ(server.commands(), row.commands);
    // The password is never traced: PASS goes out as the command word alone.
    EXPECT_EQ(Contains(recorder.messagesAt(4), "PASS"), row.commands.size() == 2);
    for (const std::string& message : recorder.messages())
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
}

TEST(FtpLoginTest, NamesTheRealServerToAnFtpProxy) {
  PlatformRecorder recorder;
  ScriptedFtpServer proxy({{{"USER", "230 ok\r\n"}}, {}, 1});
  COrvoFtpBase ftp("ftp://10.0.0.7/f", 1, 0);
  ftp.SetFtpProxy("127.0.0.1", proxy.port());
  // The arguments do not matter: the proxy is the peer.
  ASSERT_TRUE(ftp.ConnectAndGreet("10.0.0.7", 21));
  EXPECT_TRUE(ftp.Login("anonymous", "x@y"));
  EXPECT_EQ(proxy.commands(), std::vector<std::string>{"USER anonymous@10.0.0.7:21"});
  EXPECT_TRUE(Contains(recorder.messagesAt(4), "USER anonymous@10.0.0.7:21"));
}

TEST(FtpLoginTest, ConnectFailuresNameTheirTarget) {
  const testsupport::ClosedPort closed;
  {
    COrvoFtpBase direct("ftp://127.0.0.1/f", 1, 0);
    EXPECT_FALSE(direct.Connect("127.0.0.1", closed.port()));
    EXPECT_EQ(direct.GetErrorCode(), ftp_error::kServerConnect);
  }
  {
    COrvoFtpBase proxied("ftp://127.0.0.1/f", 1, 0);
    proxied.SetFtpProxy("127.0.0.1", closed.port());
    EXPECT_FALSE(proxied.Connect("127.0.0.1", closed.port()));
    EXPECT_EQ(proxied.GetErrorCode(), ftp_error::kProxyConnect);
  }
}

// ------------------------------------------------------------------- PASV

// The port of the PASV answer that follows a failed EPSV in the table below.
constexpr std::int32_t kPasvPort = 8000;

struct PassiveRow {
  std::string command;  // what row.reply answers: EPSV, or PASV once EPSV is refused
  std::string reply;    // without CR LF
  bool ok;
  std::int32_t port;
  std::string fatal;  // the level-0 trace, "" for none
  std::int32_t code;  // the last-error code after a refusal
};

// EPSV comes first (RFC 2428): its 229 reply gives the port alone, between
// delimiters that the server chooses. After a refused EPSV, PASV: the port
// of its 227 reply; its address is never used (the data connection goes
// where the control connection went).
TEST(FtpPassiveTest, TakesThePortFromTheReplyOrRefusesIt) {
  const std::string invalid = "invalid server data.";
  const std::int32_t bad = ftp_error::kBadPassiveReply;
  const std::int32_t refused = ftp_error::kPassiveRefused;
  const std::vector<PassiveRow> rows = {
      {"PASV", "227 Entering Passive Mode (10,0,0,5,8,0)", true, 2048, "", 0},
      {"PASV", "227 Entering Passive Mode (192,168,1,20,16,0)", true, 4096, "", 0},
      {"PASV", "227 ( 127, 0, 0, 1, 255, 255) trailing", true, 65535, "", 0},
      {"PASV", "227 (10,0,0,5,8,0,99)", true, 2048, "", 0},  // nothing behind the sixth is read
      {"PASV", "227 =10,0,0,5,8,0", false, 0, invalid, bad},
      {"PASV", "227 (10,0,0,5,8,0", false, 0, invalid, bad},
      {"PASV", "227 (10,0,0,5,8)", false, 0, invalid, bad},
      {"PASV", "227 (10 ,0,0,5,8,0)", false, 0, invalid, bad},  // no blank before a comma
      {"PASV", "227 Passive (mode) (10,0,0,5,8,0)", false, 0, invalid, bad},
      {"PASV", "228 (10,0,0,5,8,0)", false, 0, "can't enter PASV mode.", refused},
      {"PASV", "227", false, 0, "line shorter than 5,fail.", refused},
      {"PASV", "227 ", false, 0, "line shorter than 5,fail.", refused},
      // Numbers that are no address byte, signs, a bracket too long for a
      // reply of six numbers, and brackets in the wrong order are refused.
      {"PASV", "227 (256,0,0,1,8,0)", false, 0, invalid, bad},
      {"PASV", "227 (10,0,0,5,8,-1)", false, 0, invalid, bad},
      {"PASV", "227 (10,0,0,5,+8,0)", false, 0, invalid, bad},
      {"PASV", "227 (10,0,0,5,1000,0)", false, 0, invalid, bad},
      {"PASV", "227 (99999999999999999999,0,0,5,8,0)", false, 0, invalid, bad},
      {"PASV", "227 (10,0,0,5,8,0)                          )", false, 0, invalid, bad},
      {"PASV", "227 x) (10,0,0,5,8,0", false, 0, invalid, bad},
      {"EPSV", "229 Entering Extended Passive Mode (|||6446|)", true, 6446, "", 0},
      {"EPSV", "229 ok (!!!1!)", true, 1, "", 0},
      {"EPSV", "229 (|||65535|) trailing", true, 65535, "", 0},
      // A 229 without a usable port, or any other answer, is EPSV failing:
      // PASV answers then (port kPasvPort).
      {"EPSV", "229 (|||65536|)", true, kPasvPort, "", 0},
      {"EPSV", "229 (|||0|)", true, kPasvPort, "", 0},
      {"EPSV", "229 (||6446|)", true, kPasvPort, "", 0},
      {"EPSV", "229 (|||6446!)", true, kPasvPort, "", 0},
      {"EPSV", "229 (|||6446|", true, kPasvPort, "", 0},
      {"EPSV", "229 (|||x|)", true, kPasvPort, "", 0},
      {"EPSV", "229 Entering Extended Passive Mode", true, kPasvPort, "", 0},
      {"EPSV", "314 some other reply", true, kPasvPort, "", 0},
      {"EPSV", "421 closing", true, kPasvPort, "", 0},
  };
  for (const PassiveRow& row : rows) {
    SCOPED_TRACE(row.command + ": " + row.reply);
    PlatformRecorder recorder;
    ScriptedFtpServer::Options script{{{row.command, row.reply + "\r\n"}}, {}, 1};
    const bool pasvAnswers = row.command == "PASV" || row.port == kPasvPort;
    std::vector<std::string> commands{"EPSV"};
    if (row.command == "PASV") script.replies["EPSV"] = "502 EPSV not implemented\r\n";
    if (row.port == kPasvPort) script.replies["PASV"] = "227 (10,0,0,5,31,64)\r\n";
    if (pasvAnswers) commands.push_back("PASV");
    ScriptedFtpServer server(script);
    auto ftp = Greeted(server);
    std::int32_t port = -1;
    EXPECT_EQ(ftp->EnterPassive(&port), row.ok);
    if (row.ok) {
      EXPECT_EQ(port, row.port);
      EXPECT_EQ(recorder.messagesAt(1),
                pasvAnswers ? std::vector<std::string>{"EPSV refused, trying PASV"}
                            : std::vector<std::string>{});
    } else {
      EXPECT_EQ(ftp->GetErrorCode(), row.code);
    }
    EXPECT_EQ(recorder.messagesAt(0),
              row.fatal.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.fatal});
    EXPECT_TRUE(Contains(recorder.messagesAt(5), row.reply));
    EXPECT_EQ(server.commands(), commands);
  }
}

// A server that refuses EPSV (500 or 502) gets PASV, and from then on PASV
// alone on that connection; one that refuses PASV still works over EPSV.
TEST(FtpPassiveTest, FallsBackToPasvOnceEpsvIsRefused) {
  for (const char* refusal : {"500 unknown command\r\n", "502 not implemented\r\n"}) {
    SCOPED_TRACE(refusal);
    ScriptedFtpServer server({{{"EPSV", refusal}}, {}, 1});
    auto ftp = Greeted(server);
    std::int32_t port = -1;
    ASSERT_TRUE(ftp->EnterPassive(&port));
    EXPECT_EQ(port, server.dataPort());
    ASSERT_TRUE(ftp->EnterPassive(&port));
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"EPSV", "PASV", "PASV"}));
  }
  ScriptedFtpServer server({{{"PASV", "502 PASV is for IPv4 people\r\n"}}, {}, 1});
  auto ftp = Greeted(server);
  std::int32_t port = -1;
  ASSERT_TRUE(ftp->EnterPassive(&port));
  EXPECT_EQ(port, server.dataPort());
  ASSERT_TRUE(ftp->EnterPassive(&port));
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"EPSV", "EPSV"}));
}

// ------------------------------------------------------------------- SIZE

TEST(FtpSizeTest, ReadsTheSizeAnswer) {
  struct Row {
    std::string reply;
    bool ok;
    std::int64_t size;
  };
  const std::vector<Row> rows = {
      {"213 10240", true, 10240},
      {"213 5000000000", true, 5000000000LL},  // beyond 32 bits
      {"550 No such file", false, -1},
      // A reply without a number gives no size, never 0.
      {"213 ", false, -1},
      {"213", false, -1},
      {"213 unknown", false, -1},
      {"213 12 bytes", false, -1},
      {"213-size\r\n213 77", false, -1},  // the number is taken from the first line
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    PlatformRecorder recorder;
    ScriptedFtpServer server({{{"SIZE /pub/a b.bin", row.reply + "\r\n"}}, {}, 1});
    auto ftp = Greeted(server);
    std::int64_t size = -1;
    EXPECT_EQ(ftp->QuerySize("/pub/a b.bin", &size), row.ok);
    EXPECT_EQ(size, row.size);
    // SIZE counts bytes of the binary type, so TYPE I goes first.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"TYPE I", "SIZE /pub/a b.bin"}));
    const std::string firstLine = row.reply.substr(0, row.reply.find('\r'));
    EXPECT_TRUE(Contains(recorder.messagesAt(2), firstLine));
  }
}

TEST(FtpSizeTest, FailsWithoutTheBinaryTypeOrAReply) {
  {
    SCOPED_TRACE("TYPE I refused: no SIZE is sent");
    ScriptedFtpServer server({{{"TYPE I", "504 no binary\r\n"}}, {}, 1});
    auto ftp = Greeted(server);
    std::int64_t size = -1;
    EXPECT_FALSE(ftp->QuerySize("/f", &size));
    EXPECT_EQ(size, -1);
    EXPECT_EQ(server.commands(), std::vector<std::string>{"TYPE I"});
  }
  {
    SCOPED_TRACE("the server closes instead of answering SIZE");
    ScriptedFtpServer server({{{"SIZE", "<close>"}}, {}, 1});
    auto ftp = Greeted(server);
    std::int64_t size = -1;
    EXPECT_FALSE(ftp->QuerySize("/f", &size));
    EXPECT_EQ(size, -1);
    // The close ends the read at once: closed by the peer, not "not connected".
    EXPECT_EQ(ftp->GetErrorCode(), socket_error::kReceiveClosed);
  }
}

// ---------------------------------------------------------------- listing

TEST(FtpListLineTest, TakesTheFifthField) {
  struct Row {
    std::string text;
    bool ok;
    std::int64_t size;
  };
  const std::vector<Row> rows = {
      {"-rw-r--r--   1 ftp ftp 10240 Jan 01 12:00 setup.exe", true, 10240},
      {"-rw-r--r--\t1 ftp  ftp    5000000000 Jan 01 12:00 big.iso", true, 5000000000LL},
      {"-rw-r--r-- 1 ftp ftp 0 Jan 01 12:00 empty", true, 0},
      {"-rw-r--r-- 1 ftp ftp 123abc", true, 123},
      {"-rw-r--r-- 1 ftp ftp -1 Jan 01 12:00 odd", false, -1},
      {"-rw-r--r-- 1 ftp ftp Jan 01 12:00 nosize", false, -1},
      {"-rw-r--r-- 1 ftp ftp", false, -1},
      {"total 0", false, -1},
      {"", false, -1},
      {"-rw-r--r-- 1 ftp ftp 99999999999999999999 Jan 01 x", false, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::int64_t size = 42;
    EXPECT_EQ(COrvoFtpBase::ParseListLine(row.text.c_str(), &size), row.ok);
    EXPECT_EQ(size, row.size);
  }
}

// --------------------------------------------------------------- commands

TEST(FtpCommandTest, SendsTheSimpleCommandsAndChecksTheirReplies) {
  struct Row {
    const char* name;
    std::function<bool(COrvoFtpBase&)> run;
    std::string line;
    std::string reply;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"REST 0", [](COrvoFtpBase& f) { return f.SendRestart(0); }, "REST 0", "350 ok", true},
      {"REST beyond 32 bits", [](COrvoFtpBase& f) { return f.SendRestart(5000000000LL); },
       "REST 5000000000", "350 ok", true},
      {"REST refused", [](COrvoFtpBase& f) { return f.SendRestart(100); }, "REST 100",
       "502 no restart", false},
      {"no neighbouring code: 351", [](COrvoFtpBase& f) { return f.SendRestart(1); }, "REST 1",
       "351 hm", false},
      {"TYPE A", [](COrvoFtpBase& f) { return f.SetAsciiType(); }, "TYPE A", "200 ok", true},
      // Any completion reply sets the type: some servers say 202 for one set already.
      {"TYPE I answered 202", [](COrvoFtpBase& f) { return f.SetBinaryType(); }, "TYPE I",
       "202 superfluous", true},
      {"TYPE A answered 250", [](COrvoFtpBase& f) { return f.SetAsciiType(); }, "TYPE A",
       "250 ok", true},
      {"TYPE I answered 504", [](COrvoFtpBase& f) { return f.SetBinaryType(); }, "TYPE I",
       "504 no such type", false},
      {"QUIT", [](COrvoFtpBase& f) { return f.SendQuit(); }, "QUIT", "221 bye", true},
      {"LIST reads no reply", [](COrvoFtpBase& f) { return f.SendList("/pub/x y"); },
       "LIST /pub/x y", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedFtpServer server({{{row.line, row.reply + "\r\n"}}, {}, 1});
    auto ftp = Greeted(server);
    EXPECT_EQ(row.run(*ftp), row.ok);
    ftp->Close();
    server.Join();
    EXPECT_EQ(server.commands(), std::vector<std::string>{row.line});
    EXPECT_EQ(recorder.messagesAt(4), std::vector<std::string>{row.line});
  }
}

// USER and PASS lines hold at most 256 bytes with their CR LF and a
// terminating zero; a path goes as long as it is, and the server says
// whether it takes it.
TEST(FtpCommandTest, BoundsTheLoginButNotThePath) {
  const std::string path600 = "/" + std::string(599, 'p');
  const std::string path5000 = "/" + std::string(4999, 'p');
  const std::string user300(300, 'u');
  const std::string password300(300, 'w');
  struct Row {
    const char* name;
    std::function<bool(COrvoFtpBase&)> run;
    bool ok;
    std::vector<std::string> commands;  // what reached the server
  };
  const std::vector<Row> rows = {
      {"LIST of 600", [&](COrvoFtpBase& f) { return f.SendList(path600.c_str()); }, true,
       {"LIST " + path600}},
      {"LIST of 5000", [&](COrvoFtpBase& f) { return f.SendList(path5000.c_str()); }, true,
       {"LIST " + path5000}},
      {"SIZE of 5000, answered",
       [&](COrvoFtpBase& f) {
         std::int64_t size = 0;
         return f.QuerySize(path5000.c_str(), &size) && size == 7;
       },
       true, {"TYPE I", "SIZE " + path5000}},
      {"USER of 300", [&](COrvoFtpBase& f) { return f.Login(user300.c_str(), "pw"); }, false, {}},
      {"PASS of 300", [&](COrvoFtpBase& f) { return f.Login("joe", password300.c_str()); }, false,
       {"USER joe"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedFtpServer server({{{"LIST", "450 not now\r\n"}, {"SIZE", "213 7\r\n"}}, {}, 1});
    auto ftp = Greeted(server);
    EXPECT_EQ(row.run(*ftp), row.ok);
    if (!row.ok) {
      EXPECT_EQ(ftp->GetErrorCode(), ftp_error::kCommandRefused);
      EXPECT_TRUE(Contains(recorder.messagesAt(0), "command line too long,refused."));
    }
    ftp->Close();
    server.Join();
    EXPECT_EQ(server.commands(), row.commands);
  }
}

// A line break inside an argument would end the command early and run the
// rest as a command of its own.
TEST(FtpCommandTest, RefusesArgumentsWithLineBreaks) {
  for (const std::string path : {"/a\r\nDELE b", "/a\nDELE b", "/a\rb"}) {
    SCOPED_TRACE(path);
    PlatformRecorder recorder;
    ScriptedFtpServer server({{}, {}, 1});
    auto ftp = Greeted(server);
    EXPECT_FALSE(ftp->SendList(path.c_str()));
    EXPECT_EQ(ftp->GetErrorCode(), ftp_error::kCommandRefused);
    EXPECT_TRUE(Contains(recorder.messagesAt(0), "command line holds CR or LF,refused."));
    ftp->Close();
    server.Join();
    EXPECT_TRUE(server.commands().empty());
  }
}

}  // namespace

namespace {

// One reply, all its lines, within one receive time-out as a whole, and of
// at most 1000 lines: a server that never ends its reply is cut off.
TEST(FtpReplyTest, EndlessRepliesAreCutOff) {
  {
    SCOPED_TRACE("1001 lines");
    PlatformRecorder recorder;
    std::string lines = "220-Welcome\r\n";
    for (int i = 0; i < 1000; ++i) lines += " line\r\n";
    ScriptedServer server([&](ScriptedConn& conn, int) {
      conn.Send(lines);
      conn.WaitForClose();
    });
    auto ftp = ConnectedTo(server.port());
    EXPECT_EQ(ftp->ReadReply(), ftp_reply::kLineTooLong);
    EXPECT_EQ(ftp->GetErrorCode(), ftp_error::kReplyTooLong);
  }
  {
    SCOPED_TRACE("continued for longer than the time-out");
    PlatformRecorder recorder;
    std::int64_t now = 0;
    std::optional<testsupport::ScriptedClock> clock;
    clock.emplace([&] { return now += 5000; });
    // Each receive moves the clock on; long lines keep the reply far below
    // its line limit however the bytes are grouped into receives.
    ScriptedServer server([&](ScriptedConn& conn, int) {
      if (!conn.Send("220-Welcome\r\n")) return;
      for (int i = 0; i < 100000 && conn.Send(" " + std::string(900, 'x') + "\r\n"); ++i) {
      }
    });
    auto ftp = ConnectedTo(server.port());
    EXPECT_EQ(ftp->ReadReply(), ftp_reply::kConnectionLost);
    clock.reset();
    EXPECT_EQ(ftp->GetErrorCode(), socket_error::kReceiveFailed);
    EXPECT_LE(now, 60000);  // the whole reply's time-out, not each receive's
    ftp->Close();
  }
}

}  // namespace
