// A login in an http:// address (user:password@host) answers the server's
// Basic challenge: against nginx with auth_basic and a password file of the
// test's own, and against scripted servers that show the exact bytes. The
// login goes out only after a Basic challenge, only to the host it was
// written for, and never into a trace in clear.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/error_text.h"
#include "net/fetch.h"
#include "net/http_socket.h"
#include "support/http_peers.h"
#include "support/http_router.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/transfer_fetch.h"
#include "support/web_peers.h"
#include "updater/update.h"

using testsupport::HttpRequest;
using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::ReplyHead;
using testsupport::RoutedHttpServer;
using testsupport::ScriptedConn;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const std::string kFile = PatternBytes(200 * 1024 + 11, 71);
const char kUser[] = "fetcher";
const char kPassword[] = "s3cret";
// Base64 of "fetcher:s3cret".
const char kCredentials[] = "ZmV0Y2hlcjpzM2NyZXQ=";

// "http://USER:PASSWORD@" in place of "http://".
std::string WithLogin(const std::string& url, const std::string& login) {
  return "http://" + login + "@" + url.substr(7);
}

FetchResult Fetch(const std::string& url, const std::string& path) {
  FetchObserver observer;
  return FetchToFile(RealTransferApi(), url, path, FetchRhythm(), observer);
}

// Nothing the library traced holds the password or the encoded login.
void ExpectNoSecretTraced(const testsupport::PlatformRecorder& recorder) {
  bool hidden = false;
  for (const std::string& m : recorder.messages()) {
    EXPECT_EQ(m.find(kPassword), std::string::npos) << m;
    EXPECT_EQ(m.find(kCredentials), std::string::npos) << m;
    hidden |= m == "Authorization: Basic <hidden>";
  }
  EXPECT_TRUE(hidden) << "the request with the login is traced, its secret hidden";
}

class HttpLoginNginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    passwords_ = std::make_unique<TempDir>();
    const std::string openssl = testsupport::FindProgram("openssl");
    ASSERT_FALSE(openssl.empty()) << "openssl is not installed";
    const testsupport::ProgramResult hash =
        testsupport::RunProgram({openssl, "passwd", "-apr1", kPassword});
    ASSERT_EQ(hash.exitCode, 0) << hash.err;
    const std::string file = passwords_->File("htpasswd");
    ASSERT_TRUE(WriteFile(file, std::string(kUser) + ":" + hash.out));
    std::string error;
    nginx_ = NginxPeer::Start("location /private/ {\n"
                              "  auth_basic \"Quovel releases\";\n"
                              "  auth_basic_user_file " + file + ";\n"
                              "}\n"
                              // Answered before the login is asked for.
                              "location = /private/latest/QuovelCore.dll {\n"
                              "  absolute_redirect off;\n"
                              "  return 302 ../QuovelCore.dll;\n"
                              "}\n",
                              &error);
    ASSERT_TRUE(nginx_) << error;
    ASSERT_TRUE(nginx_->WriteRootFile("private/QuovelCore.dll", kFile));
  }
  static void TearDownTestSuite() {
    nginx_.reset();
    passwords_.reset();
  }

  // nginx's log since `skip` entries, as "METHOD STATUS RANGE", once it
  // holds at least `count` of them.
  static std::vector<std::string> LoggedSince(std::size_t skip, std::size_t count) {
    testsupport::WaitUntil([&] { return nginx_->LogEntries().size() >= skip + count; });
    std::vector<std::string> out;
    const auto log = nginx_->LogEntries();
    for (std::size_t i = skip; i < log.size(); ++i)
      out.push_back(log[i].request.substr(0, log[i].request.find(' ')) + " " +
                    std::to_string(log[i].status) + " " + log[i].range);
    return out;
  }

  static std::unique_ptr<TempDir> passwords_;
  static std::unique_ptr<NginxPeer> nginx_;
};
std::unique_ptr<TempDir> HttpLoginNginxTest::passwords_;
std::unique_ptr<NginxPeer> HttpLoginNginxTest::nginx_;

// The first GET goes without the login and is challenged; the second
// carries it (nginx lets it through only when it is right) and brings the
// file.
TEST_F(HttpLoginNginxTest, LoginAnswersTheChallengeOnce) {
  testsupport::PlatformRecorder recorder;
  TempDir dir;
  const std::size_t before = nginx_->LogEntries().size();
  const std::string url =
      WithLogin(nginx_->Url("/private/QuovelCore.dll"), std::string(kUser) + ":" + kPassword);
  const FetchResult result = Fetch(url, dir.File("QuovelCore.dll"));
  EXPECT_EQ(result.end, FetchEnd::kComplete) << result.error;
  EXPECT_TRUE(ReadFile(dir.File("QuovelCore.dll")) == kFile);
  EXPECT_EQ(LoggedSince(before, 3),
            (std::vector<std::string>{"GET 401 -", "GET 200 -"}));
  ExpectNoSecretTraced(recorder);
}

// A redirect on the same host keeps the address's login (RFC 3986 keeps
// the authority of a relative reference), so the file behind it is reached.
TEST_F(HttpLoginNginxTest, RedirectOnTheSameHostKeepsTheLogin) {
  testsupport::PlatformRecorder recorder;
  TempDir dir;
  const std::size_t before = nginx_->LogEntries().size();
  const std::string url = WithLogin(nginx_->Url("/private/latest/QuovelCore.dll"),
                                    std::string(kUser) + ":" + kPassword);
  const FetchResult result = Fetch(url, dir.File("QuovelCore.dll"));
  EXPECT_EQ(result.end, FetchEnd::kComplete) << result.error;
  EXPECT_TRUE(ReadFile(dir.File("QuovelCore.dll")) == kFile);
  EXPECT_EQ(LoggedSince(before, 4),
            (std::vector<std::string>{"GET 302 -", "GET 401 -", "GET 200 -"}));
  ExpectNoSecretTraced(recorder);
}

TEST_F(HttpLoginNginxTest, UpdateRunResumesBehindTheLogin) {
  TempDir folder;
  testsupport::ScopedCurrentDir cwd(folder.path());
  testsupport::PlatformRecorder recorder;
  const std::string list =
      WithLogin(nginx_->Url("/private/QuovelCore.dll"), std::string(kUser) + ":" + kPassword);
  ASSERT_TRUE(testsupport::KeepPartOf(list, folder.File("QuovelCore.dll.bak"), 70000));
  const std::size_t before = nginx_->LogEntries().size();
  const char* argv[] = {"quovel-updater", list.c_str(), "2.0.1"};
  EXPECT_EQ(update::RunUpdate(3, argv, RealTransferApi()), 0);
  EXPECT_TRUE(ReadFile(folder.File("QuovelCore.dll")) == kFile);
  EXPECT_EQ(ReadFile(folder.File("quovel.ini")), "[Version]\nVersion=2.0.1\n");
  EXPECT_EQ(LoggedSince(before, 3),
            (std::vector<std::string>{"GET 401 bytes=70000-", "GET 206 bytes=70000-"}));
  ExpectNoSecretTraced(recorder);
}

TEST_F(HttpLoginNginxTest, MissingOrWrongLoginFailsTheOpen) {
  const struct Case {
    const char* what;
    std::string login;  // "" for none
    std::size_t requests;  // at least: the challenge, and the answer to it
    std::int32_t error;
  } cases[] = {{"no login", "", 1, http_error::kStatusFailed},
               {"wrong password", std::string(kUser) + ":wrong", 2, http_error::kLoginRefused}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::PlatformRecorder recorder;
    TempDir dir;
    const std::string plain = nginx_->Url("/private/QuovelCore.dll");
    const std::size_t before = nginx_->LogEntries().size();
    const FetchResult result =
        Fetch(c.login.empty() ? plain : WithLogin(plain, c.login), dir.File("QuovelCore.dll"));
    EXPECT_EQ(result.end, FetchEnd::kOpenFailed);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(ReadFile(dir.File("QuovelCore.dll")), "");
    const std::vector<std::string> logged = LoggedSince(before, c.requests);
    EXPECT_GE(logged.size(), c.requests);
    for (const std::string& line : logged) EXPECT_EQ(line, "GET 401 -");
  }
}

// A refused login is final: the wrong password goes out once, and no retry
// of the budget sends it again. The log holds the challenge and the one
// answer to it with the login; a plain download after it marks the end, so
// a late retry would show before the marker.
TEST_F(HttpLoginNginxTest, WrongPasswordIsSentOnce) {
  testsupport::PlatformRecorder recorder;
  TempDir dir;
  ASSERT_TRUE(nginx_->WriteRootFile("open/mark.txt", "mark"));
  const std::size_t before = nginx_->LogEntries().size();
  const FetchResult result =
      Fetch(WithLogin(nginx_->Url("/private/QuovelCore.dll"), std::string(kUser) + ":wrong"),
            dir.File("QuovelCore.dll"));
  EXPECT_EQ(result.end, FetchEnd::kOpenFailed);
  EXPECT_EQ(result.error, http_error::kLoginRefused);
  EXPECT_EQ(DescribeTransferError(result.error), "HTTP: the server refused the login");
  EXPECT_TRUE(recorder.sleeps().empty()) << "no retry was waited for";
  EXPECT_EQ(Fetch(nginx_->Url("/open/mark.txt"), dir.File("mark.txt")).end, FetchEnd::kComplete);
  EXPECT_EQ(LoggedSince(before, 4),
            (std::vector<std::string>{"GET 401 -", "GET 401 -", "GET 200 -"}));
}

// ---------------------------------------------------------------- scripted

// A host that asks for a login with the given challenge, then (given the
// right one) redirects to `target`; the request heads show what was sent.
class ChallengingServer {
 public:
  ChallengingServer(std::string challenge, std::string target)
      : challenge_(std::move(challenge)),
        target_(std::move(target)),
        server_([this](const HttpRequest& r, ScriptedConn& c) { Handle(r, c); }) {}
  std::string Url(const std::string& path) const { return server_.Url(path); }
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }

 private:
  void Handle(const HttpRequest& r, ScriptedConn& conn) {
    if (r.Header("Authorization") != std::string("Basic ") + kCredentials) {
      conn.Send(ReplyHead("HTTP/1.1 401 Unauthorized",
                          {"WWW-Authenticate: " + challenge_, "Content-Length: 0"}));
      return;
    }
    conn.Send(ReplyHead("HTTP/1.1 302 Found", {"Location: " + target_, "Content-Length: 0"}));
  }
  std::string challenge_;
  std::string target_;
  RoutedHttpServer server_;  // last: its thread uses the members above
};

void ServeFile(const HttpRequest& r, ScriptedConn& conn) {
  conn.Send(ReplyHead("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(kFile.size())}) +
            (r.method == "GET" ? kFile : ""));
}

TEST(HttpLoginTest, LoginFollowsABasicChallengeAndStaysWithItsHost) {
  const struct Case {
    const char* challenge;
    bool offersBasic;
  } cases[] = {
      {"Basic realm=\"releases\"", true},
      {"basic realm=\"releases\", charset=\"UTF-8\"", true},
      {"Newauth realm=\"apps\", Basic realm=\"releases\"", true},
      {"Digest realm=\"releases\", nonce=\"dcd98b7102dd2f0e\", qop=\"auth\"", false},
      {"Bearer realm=\"releases\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    testsupport::PlatformRecorder recorder;
    RoutedHttpServer mirror(ServeFile);
    // Another host: the same loopback reached by another name.
    const std::string target =
        "http://localhost:" + std::to_string(mirror.port()) + "/mirror/QuovelCore.dll";
    ChallengingServer origin(c.challenge, target);
    TempDir dir;
    const FetchResult result =
        Fetch(WithLogin(origin.Url("/QuovelCore.dll"), std::string(kUser) + ":" + kPassword),
              dir.File("QuovelCore.dll"));
    const std::vector<HttpRequest> asked = origin.Requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_FALSE(asked[0].Has("Authorization")) << asked[0].head;
    if (c.offersBasic) {
      EXPECT_EQ(result.end, FetchEnd::kComplete) << result.error;
      EXPECT_TRUE(ReadFile(dir.File("QuovelCore.dll")) == kFile);
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[1].Header("Authorization"), std::string("Basic ") + kCredentials);
      ASSERT_FALSE(mirror.Requests().empty());
      for (const HttpRequest& r : mirror.Requests()) {
        EXPECT_FALSE(r.Has("Authorization")) << r.head;
        EXPECT_EQ(r.Header("Host"), "localhost:" + std::to_string(mirror.port()));
      }
      ExpectNoSecretTraced(recorder);
    } else {
      // Only Basic is answered with the login: anything else fails unanswered.
      EXPECT_EQ(result.end, FetchEnd::kOpenFailed);
      EXPECT_EQ(result.error, http_error::kStatusFailed);
      for (const HttpRequest& r : asked) EXPECT_FALSE(r.Has("Authorization")) << r.head;
      EXPECT_TRUE(mirror.Requests().empty());
    }
  }
}

// A 401 to the login is final: the run ends with the words for a refused
// login, and the login is sent once only, whatever the retry budget. The
// fetch's one GET is probe and retrieval at once, so a server that would
// take the login for a HEAD meets the same two GETs.
TEST(HttpLoginTest, RefusedLoginIsFinal) {
  const struct Case {
    const char* what;
    bool headPasses;  // the probe takes the login; only the retrieval refuses it
    std::size_t heads, gets;
  } cases[] = {{"refused at the probe", false, 0, 2}, {"refused at the retrieval", true, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::PlatformRecorder recorder;
    RoutedHttpServer server([&](const HttpRequest& r, ScriptedConn& conn) {
      if (r.Has("Authorization") && r.method == "HEAD" && c.headPasses) return ServeFile(r, conn);
      conn.Send(ReplyHead("HTTP/1.1 401 Unauthorized",
                          {"WWW-Authenticate: Basic realm=\"releases\"", "Content-Length: 0"}));
    });
    TempDir dir;
    const FetchResult result =
        Fetch(WithLogin(server.Url("/QuovelCore.dll"), std::string(kUser) + ":" + kPassword),
              dir.File("QuovelCore.dll"));
    EXPECT_NE(result.end, FetchEnd::kComplete);
    EXPECT_EQ(result.error, http_error::kLoginRefused);
    EXPECT_EQ(ReadFile(dir.File("QuovelCore.dll")), "");
    std::size_t heads = 0, gets = 0, withLogin = 0;
    for (const HttpRequest& r : server.Requests()) {
      heads += r.method == "HEAD";
      gets += r.method == "GET";
      withLogin += r.Has("Authorization");
    }
    EXPECT_EQ(heads, c.heads);
    EXPECT_EQ(gets, c.gets);
    EXPECT_EQ(withLogin, heads + gets - 1);  // all but the first, which was challenged
    EXPECT_EQ(recorder.messagesAt(0), std::vector<std::string>{"login refused,quit"});
  }
}

}  // namespace
