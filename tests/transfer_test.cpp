// The transfer API: options, null and unsupported answers, the kind decided
// by the scheme, and the redirect loop, against scripted loopback servers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/transfer.h"
#include "net/url.h"
#include "support/loopback.h"
#include "support/recorder.h"

using testsupport::ScriptedConn;
using testsupport::ScriptedServer;

namespace {

// Lets unique_ptr hand the options back through FreeTransferOptions, so each test frees them even
// when a failed ASSERT returns early.
struct OptionsDeleter {
  void operator()(TransferOptions* o) const { FreeTransferOptions(o); }
};
using Options = std::unique_ptr<TransferOptions, OptionsDeleter>;

// Options for most tests: fresh ones with the retry count set, 1 unless a test asks for another.
Options NewOptions(std::int32_t retries = 1) {
  Options o(CreateTransferOptions());
  SetTransferRetries(o.get(), retries);
  return o;
}


// Each row is one call with host "proxy", login user/secret and port 1080. Type 0 sets only the
// SOCKS flag and host with mode 0, type 1 does the same with mode 3, type 2 fills the FTP proxy
// host and port, and type 3 fills the HTTP proxy's. Type 7 sets no flag and no host, yet the call
// still returns true.
TEST(TransferOptionsTest, EachProxyTypeFillsItsFields) {
  struct Case {
    std::int32_t type;
    std::int32_t socksMode, useSocks, useFtp, useHttp;
    const char *socksHost, *ftpHost, *httpHost;
    std::int32_t ftpPort, httpPort;
  } cases[] = {
      {0, 0, 1, 0, 0, "proxy", "", "", 0, 0},
      {1, 3, 1, 0, 0, "proxy", "", "", 0, 0},
      {2, 0, 0, 1, 0, "", "proxy", "", 1080, 0},
      {3, 0, 0, 0, 1, "", "", "proxy", 0, 1080},
      {7, 0, 0, 0, 0, "", "", "", 0, 0},
  };
  // Each case starts from new options, so no row sees fields left by the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Options o(CreateTransferOptions());
    EXPECT_TRUE(SetTransferProxy(o.get(), c.type, "proxy", "user", "secret", 1080));
    EXPECT_EQ(o->socksMode, c.socksMode);
    EXPECT_EQ(o->useSocksProxy, c.useSocks);
    EXPECT_EQ(o->useFtpProxy, c.useFtp);
    EXPECT_EQ(o->useHttpProxy, c.useHttp);
    EXPECT_STREQ(o->socksHost, c.socksHost);
    EXPECT_STREQ(o->ftpProxyHost, c.ftpHost);
    EXPECT_STREQ(o->httpProxyHost, c.httpHost);
    EXPECT_EQ(o->ftpProxyPort, c.ftpPort);
    EXPECT_EQ(o->httpProxyPort, c.httpPort);
    // Every call, whatever its type, sets what the SOCKS proxy gets.
    EXPECT_EQ(o->socksPort, 1080);
    EXPECT_STREQ(o->proxyUser, "user");
    EXPECT_STREQ(o->proxyPassword, "secret");
  }
}

// A second call clears nothing the first set. The SOCKS flag and host from type 0 stay while type
// 3 adds the HTTP ones. The shared SOCKS port and the login are overwritten by the last call, so
// the port ends at 3128.
TEST(TransferOptionsTest, CallsAddUpAndTheLastSetsTheSocksLogin) {
  Options o(CreateTransferOptions());
  SetTransferProxy(o.get(), 0, "socks", "u1", "p1", 1080);
  SetTransferProxy(o.get(), 3, "web", "u2", "p2", 3128);
  EXPECT_EQ(o->useSocksProxy, 1);
  EXPECT_EQ(o->useHttpProxy, 1);
  EXPECT_STREQ(o->socksHost, "socks");
  EXPECT_STREQ(o->httpProxyHost, "web");
  EXPECT_EQ(o->socksPort, 3128);
  EXPECT_STREQ(o->proxyUser, "u2");
  EXPECT_STREQ(o->proxyPassword, "p2");
}

// The limits are 29 characters for a host and 21 for a password. One character more is refused,
// and so is a 30-character user. A refused call writes no field at all: useHttpProxy stays 0, and
// socksPort and the password keep the values of the accepted call.
TEST(TransferOptionsTest, TextsLongerThanTheirFieldsAreRefusedWhole) {
  Options o(CreateTransferOptions());
  const std::string host29(29, 'h'), host30(30, 'h'), pass21(21, 'p'), pass22(22, 'p');
  EXPECT_TRUE(SetTransferProxy(o.get(), 0, host29.c_str(), "u", pass21.c_str(), 1));
  EXPECT_STREQ(o->socksHost, host29.c_str());
  EXPECT_STREQ(o->proxyPassword, pass21.c_str());
  EXPECT_FALSE(SetTransferProxy(o.get(), 3, host30.c_str(), "u", "p", 2));
  EXPECT_FALSE(SetTransferProxy(o.get(), 3, "h", std::string(30, 'u').c_str(), "p", 2));
  EXPECT_FALSE(SetTransferProxy(o.get(), 3, "h", "u", pass22.c_str(), 2));
  EXPECT_EQ(o->useHttpProxy, 0);
  EXPECT_EQ(o->socksPort, 1);
  EXPECT_STREQ(o->proxyPassword, pass21.c_str());
}

// Each entry point given a null handle or options returns its failure value (nullptr, -1 or
// false), or does nothing for the void calls. A null URL with valid options is refused the same
// way.
TEST(TransferHandleTest, NullIsAnsweredWithoutHarm) {
  Options o = NewOptions();
  EXPECT_EQ(OpenTransfer(nullptr, "http://127.0.0.1/x"), nullptr);
  EXPECT_EQ(OpenTransfer(o.get(), nullptr), nullptr);
  char buf[16];
  EXPECT_EQ(GetTransferLength(nullptr), -1);
  EXPECT_EQ(StartTransferAt(nullptr, 0), -1);
  EXPECT_EQ(ReadTransfer(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(GetTransferError(nullptr), -1);
  CloseTransfer(nullptr);
  FreeTransferOptions(nullptr);
  SetTransferRetries(nullptr, 3);
  EXPECT_FALSE(SetTransferProxy(nullptr, 0, "h", "u", "p", 1));
}

// Answers each connection with respond(request) and closes it.
ScriptedServer::Script Http(std::function<std::string(const std::string&)> respond) {
  // The connection index is ignored. Reading stops at the blank line that ends the headers, so any
  // request body is never read.
  return [respond](ScriptedConn& conn, int) {
    std::string request = conn.ReadUntil("\r\n\r\n");
    conn.Send(respond(request));
  };
}

// Content-Length 0 gives the redirect answer a definite end, so the client need not wait for the
// server to close.
std::string Redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

// Proves that the calls before it made no connection: our own one must be
// the first and only one the server accepted.
void ExpectOnlyOurConnection(ScriptedServer& server, const std::string& first) {
  // If an earlier call had connected, the script would have run on that connection: first would
  // hold something else and accepted() would be above 1.
  COrvoSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(client.SendAll("sentinel", 8));
  // Join comes before the checks so the script's write to first has finished.
  server.Join();
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(first, "sentinel");
}

// Options as they are made name no proxy and no session: the request goes
// straight to the server, and the connection is closed with the transfer
// even though the server would keep it.
TEST(TransferOptionsTest, FreshOptionsGoStraightToTheServerAndKeepNothing) {
  std::string request;
  bool closed = false;
  ScriptedServer server([&](ScriptedConn& conn, int) {
    request = conn.ReadUntil("\r\n\r\n");
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    // The server keeps the connection open and records whether the client closed it.
    closed = conn.WaitForClose();
  });
  Options o(CreateTransferOptions());
  ASSERT_TRUE(o);
  TransferHandle h = OpenTransfer(
      o.get(), ("http://127.0.0.1:" + std::to_string(server.port()) + "/f.bin").c_str());
  ASSERT_NE(h, nullptr);
  // The length comes from the HEAD answer's Content-Length.
  EXPECT_EQ(GetTransferLength(h), 5);
  CloseTransfer(h);
  server.Join();
  // rfind(..., 0) == 0 tests for a prefix. A request line with a bare path shows the request went
  // direct; a proxy would get the absolute URL, as further on.
  EXPECT_EQ(request.rfind("HEAD /f.bin HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_TRUE(closed);
  // One accepted connection: opening and asking the length used the same connection.
  EXPECT_EQ(server.accepted(), 1);
}

// An empty URL, a malformed "ftp:/h" with one slash, and two schemes pointed at the live server.
// All are refused before any connect, which ExpectOnlyOurConnection then confirms.
TEST(TransferOpenTest, UnsupportedKindsNeverTouchTheNetwork) {
  std::string first;
  ScriptedServer server([&](ScriptedConn& conn, int) { first = conn.ReadExact(8); });
  const std::string port = std::to_string(server.port());
  Options o = NewOptions();
  for (std::string url : {std::string(), std::string("ftp:/h"), "gopher://127.0.0.1:" + port + "/x",
                          "sftp://127.0.0.1:" + port + "/x"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(OpenTransfer(o.get(), url.c_str()), nullptr);
  }
  ExpectOnlyOurConnection(server, first);
}

TEST(TransferOpenTest, SchemeInCapitalsIsOpenedLikeItsLowerCaseForm) {
  std::string request;
  ScriptedServer server(Http([&](const std::string& r) {
    request = r;
    return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  }));
  Options o = NewOptions();
  TransferHandle h =
      OpenTransfer(o.get(), ("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/f.bin").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetTransferLength(h), 5);
  CloseTransfer(h);
  EXPECT_EQ(request.rfind("HEAD /f.bin HTTP/1.1\r\n", 0), 0u) << request;
}

TEST(TransferOpenTest, RelativeRedirectIsFollowedOnTheSamePort) {
  std::vector<std::string> requests;
  ScriptedServer server(Http([&](const std::string& r) {
                          // Only the request line is kept, so the paths and methods can be
                          // compared.
                          requests.push_back(r.substr(0, r.find("\r\n")));
                          // The first request gets the redirect and the second a 200 with length
                          // 7.
                          return requests.size() == 1 ? Redirect("/new/f.bin")
                                                      : "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n";
                        }),
                        2);
  Options o = NewOptions();
  TransferHandle h =
      OpenTransfer(o.get(), ("http://127.0.0.1:" + std::to_string(server.port()) + "/old/f.bin").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetTransferLength(h), 7);
  CloseTransfer(h);
  server.Join();
  // "/new/f.bin" resolves against the same host and port, and the redirected request is still a
  // HEAD.
  EXPECT_EQ(requests, (std::vector<std::string>{"HEAD /old/f.bin HTTP/1.1", "HEAD /new/f.bin HTTP/1.1"}));
}

TEST(TransferOpenTest, RedirectsEndAfterTen) {
  // Two addresses that redirect to each other as long as anyone asks (a
  // hundred times: an open without a limit then ends on a 404 at once
  // instead of waiting out a silent server). The first probe and the ten
  // redirects followed make eleven requests; the eleventh answer is the
  // redirect too many.
  std::atomic<int> probes{0};
  ScriptedServer server(Http([&](const std::string& r) {
                          if (++probes > 100) return std::string("HTTP/1.1 404 Not Found\r\n\r\n");
                          // /a sends to /b and anything else back to /a, so the chain never ends
                          // by itself.
                          return Redirect(r.rfind("HEAD /a ", 0) == 0 ? "/b" : "/a");
                        }),
                        1000);
  Options o = NewOptions();
  EXPECT_EQ(OpenTransfer(o.get(), ("http://127.0.0.1:" + std::to_string(server.port()) + "/a").c_str()),
            nullptr);
  // A null open leaves its reason in GetOpenTransferError, not in a handle.
  EXPECT_EQ(GetOpenTransferError(), transfer_error::kTooManyRedirects);
  server.Stop();
  // Eleven probes over eleven connections: each request of the chain opened its own connection.
  EXPECT_EQ(probes.load(), 11);
  EXPECT_EQ(server.accepted(), 11);
}

TEST(TransferOpenTest, RedirectToFtpIsOpenedWithAnFtpObject) {
  std::string ftpLine;
  ScriptedServer ftp([&](ScriptedConn& conn, int) {
    // The greeting 220 lets the client log in. Its first command, USER anonymous, shows the
    // redirect target was opened as FTP with an anonymous login.
    conn.Send("220 ready\r\n");
    ftpLine = conn.ReadUntil("\r\n");
  });
  ScriptedServer http(Http([&](const std::string&) {
    return Redirect("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/pub/f.bin");
  }));
  Options o = NewOptions();
  EXPECT_EQ(OpenTransfer(o.get(), ("http://127.0.0.1:" + std::to_string(http.port()) + "/f.bin").c_str()),
            nullptr);  // the scripted FTP server hangs up after USER
  // Join before reading ftpLine, which the server's script writes.
  ftp.Join();
  EXPECT_EQ(ftpLine, "USER anonymous\r\n");
}

TEST(TransferOpenTest, RedirectToASchemeWeDoNotSpeakEndsWithoutConnecting) {
  std::string first;
  ScriptedServer other([&](ScriptedConn& conn, int) { first = conn.ReadExact(8); });
  ScriptedServer http(Http([&](const std::string&) {
    return Redirect("sftp://127.0.0.1:" + std::to_string(other.port()) + "/f.bin");
  }));
  Options o = NewOptions();
  EXPECT_EQ(OpenTransfer(o.get(), ("http://127.0.0.1:" + std::to_string(http.port()) + "/f.bin").c_str()),
            nullptr);
  ExpectOnlyOurConnection(other, first);
}

// What a proxy chooser sees and decides: here it sends only the redirect
// target's host through an HTTP proxy.
struct TargetThroughProxy {
  // Ports of the redirect target and of the proxy; a URL on any other port goes direct.
  std::uint16_t target = 0, proxy = 0;
  bool refuse = false;  // no usable proxy for the target
  std::vector<std::string> seen;

  // Returning false refuses the request. Returning true without touching hop lets that request go
  // direct.
  static bool Choose(void* context, const ParsedUrl& url, TransferOptions* hop) {
    auto* self = static_cast<TargetThroughProxy*>(context);
    // Each URL is recorded before deciding, so the test can check the order of requests.
    self->seen.push_back(url.GetText());
    if (url.GetPort() != self->target) return true;
    // Only the target gets an HTTP proxy, with an empty login. When refuse is set, false is
    // returned before hop is touched.
    return !self->refuse && SetTransferProxy(hop, kProxyHttp, "127.0.0.1", "", "", self->proxy);
  }
};

// Each request, the redirect target's too, goes by what the chooser gives its
// own address, on a copy: the caller's options keep no proxy. A refused
// target is never connected to.
TEST(TransferOpenTest, TheProxyChooserDecidesEachRequestByItsOwnAddress) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "through the proxy");
    std::string first, proxied;
    ScriptedServer target([&](ScriptedConn& conn, int) { first = conn.ReadExact(8); });
    ScriptedServer proxy(Http([&](const std::string& r) {
      proxied = r.substr(0, r.find("\r\n"));
      return "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n";
    }));
    const std::string targetUrl = "http://127.0.0.1:" + std::to_string(target.port()) + "/f.bin";
    // The origin redirects every request to the target, so the chooser is asked twice per open.
    ScriptedServer origin(Http([&](const std::string&) { return Redirect(targetUrl); }));
    const std::string originUrl = "http://127.0.0.1:" + std::to_string(origin.port()) + "/f.bin";
    TargetThroughProxy chooser;
    chooser.target = target.port();
    chooser.proxy = proxy.port();
    chooser.refuse = refuse;
    Options o = NewOptions();
    SetTransferProxyChooser(o.get(), TargetThroughProxy::Choose, &chooser);

    TransferHandle h = OpenTransfer(o.get(), originUrl.c_str());
    // The chooser is asked once per request, origin first and then the redirect target.
    EXPECT_EQ(chooser.seen, (std::vector<std::string>{originUrl, targetUrl}));
    // The proxy was set on a per-request copy, so the caller's options still have no HTTP proxy.
    EXPECT_EQ(o->useHttpProxy, 0);
    if (refuse) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(GetOpenTransferError(), transfer_error::kNoUsableProxy);
      proxy.Stop();
      // Refusing the target ends the open before anything reaches the proxy.
      EXPECT_EQ(proxy.accepted(), 0);
    } else {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(GetTransferLength(h), 7);
      CloseTransfer(h);
      proxy.Join();
      // Through the proxy the request line carries the absolute URL, scheme in capitals, instead
      // of a bare path.
      EXPECT_EQ(proxied,
                "HEAD HTTP://127.0.0.1:" + std::to_string(target.port()) + "/f.bin HTTP/1.1");
    }
    origin.Join();
    // In both branches the target itself was never connected to.
    ExpectOnlyOurConnection(target, first);
  }
}

// The first request, the HEAD from OpenTransfer, gets headers only; the second gets the five body
// bytes.
TEST(TransferReadTest, ReadWithoutStartBeginsAtZeroAndRefusesAnEmptyBuffer) {
  std::vector<std::string> requests;
  ScriptedServer server(Http([&](const std::string& r) {
                          requests.push_back(r);
                          return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n") +
                                 (requests.size() == 2 ? "hello" : "");
                        }),
                        2);
  Options o = NewOptions();
  TransferHandle h =
      OpenTransfer(o.get(), ("http://127.0.0.1:" + std::to_string(server.port()) + "/f.bin").c_str());
  ASSERT_NE(h, nullptr);
  char buf[16];
  // A zero-length buffer is refused with -1, and the handle's error becomes 12.
  EXPECT_EQ(ReadTransfer(h, buf, 0), -1);
  EXPECT_EQ(GetTransferError(h), 12);
  EXPECT_EQ(ReadTransfer(h, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // After the five bytes of Content-Length, a read returns 0 to mark the end.
  EXPECT_EQ(ReadTransfer(h, buf, sizeof buf), 0);
  CloseTransfer(h);
  server.Join();
  ASSERT_EQ(requests.size(), 2u);
  // Reading with no StartTransferAt sends a plain GET with no Range header, so the whole file is
  // asked for from byte zero.
  EXPECT_EQ(requests[1].rfind("GET /f.bin HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(requests[1].find("Range:"), std::string::npos);
}

}  // namespace
