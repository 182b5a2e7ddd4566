// The HTTP client against scripted servers: the exact request texts, the
// probe (HEAD, and GET after a 3xx without target or length) with its
// outcomes and traces, redirect targets, cookies, and the shared retry budget.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_base.h"
#include "support/clock.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/recorder.h"

namespace {

using testsupport::ClosedPort;
using testsupport::HttpStep;
using testsupport::PlatformRecorder;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedServer;
using testsupport::ScriptedConn;
using testsupport::TraceRecord;

// Tag that every trace record of the client must carry; RequestTextsAreExact checks each record
// against it, and the expected trace lists use it.
constexpr char kTag[] = "src\\orvonet\\orvohttpbase";
// The exact User-Agent line, second in every request head.
constexpr char kUserAgent[] = "User-Agent: Mozilla/4.0(compatible;MSIE 5.00;Windows 98)";

// Each line followed by CR LF, then end. With end "\r\n" this makes a whole request head, so {"A",
// "B"} becomes A CR LF B CR LF CR LF.
std::string Joined(const std::vector<std::string>& lines, const std::string& end) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text + end;
}

// Traces of one level, in the order they were recorded.
std::vector<TraceRecord> At(const PlatformRecorder& recorder, int level) {
  std::vector<TraceRecord> out;
  for (const TraceRecord& t : recorder.traces())
    if (t.level == level) out.push_back(t);
  return out;
}

// True if any trace matches both message and level exactly.
bool Traced(const PlatformRecorder& recorder, const std::string& message, int level) {
  for (const TraceRecord& t : recorder.traces())
    if (t.message == message && t.level == level) return true;
  return false;
}

// ---------------------------------------------------------------- requests

// Each request's bytes as a server receives them, and its level-4 traces.
TEST(HttpRequestTest, RequestTextsAreExact) {
  // One recorder for all rows, cleared before each so that only that request's traces are
  // compared.
  PlatformRecorder recorder;
  struct Row {
    const char* name;
    bool proxy;
    std::vector<std::string> cookies;
    const char* referer;
    const char* url;
    int kind;  // 0 HEAD, 1 GET, 2 ranged GET at 1048576
    std::vector<std::string> lines;
  };
  const std::string userAgent = kUserAgent;
  // The space in the path goes out as %20, and the query is kept as it stands.
  const char* url = "http://h.example/dir/f b.bin?x=1";
  // A port other than 80 is named where the host is.
  const char* url8080 = "http://h.example:8080/dir/f b.bin?x=1";
  // Through an HTTP proxy the target is absolute and written with an upper-case scheme, while Host
  // still names the server. Each cookie gets a line of its own, an empty one included. Only HEAD
  // adds the two no-cache lines, and Range comes last.
  const std::vector<Row> rows = {
      {"head", false, {}, "http://h.example/dir", url, 0,
       {"HEAD /dir/f%20b.bin?x=1 HTTP/1.1", userAgent, "Accept: */*", "Accept-Encoding: identity", "Host: h.example",
        "Referer: http://h.example/dir", "Pragma: no-cache", "Cache-Control:no-cache"}},
      {"get with two cookies, the first empty", false, {"", "sid=abc"}, "r", url, 1,
       {"GET /dir/f%20b.bin?x=1 HTTP/1.1", userAgent, "Accept: */*", "Accept-Encoding: identity", "Host: h.example",
        "Referer: r", "Cookie: ", "Cookie: sid=abc"}},
      {"ranged get, port 8080", false, {"a=1"}, "r", url8080, 2,
       {"GET /dir/f%20b.bin?x=1 HTTP/1.1", userAgent, "Accept: */*", "Accept-Encoding: identity", "Host: h.example:8080",
        "Referer: r", "Cookie: a=1", "Range: bytes=1048576-"}},
      {"empty referer", false, {}, "", url, 1,
       {"GET /dir/f%20b.bin?x=1 HTTP/1.1", userAgent, "Accept: */*", "Accept-Encoding: identity", "Host: h.example",
        "Referer: "}},
      {"head through an http proxy, port 8080", true, {}, "r", url8080, 0,
       {"HEAD HTTP://h.example:8080/dir/f%20b.bin?x=1 HTTP/1.1", userAgent, "Accept: */*",
        "Accept-Encoding: identity", "Host: h.example:8080", "Referer: r", "Pragma: no-cache", "Cache-Control:no-cache"}},
      {"ranged get through an http proxy", true, {}, "r", url, 2,
       {"GET HTTP://h.example/dir/f%20b.bin?x=1 HTTP/1.1", userAgent, "Accept: */*",
        "Accept-Encoding: identity", "Host: h.example", "Referer: r", "Range: bytes=1048576-"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.clear();
    ScriptedHttpServer server({{""}});
    COrvoHttpBase http(row.url, 1, 0, "");
    // The scripted server stands in as the proxy; the connect below goes to it either way.
    if (row.proxy) http.SetHttpProxy("127.0.0.1", server.port());
    for (const std::string& c : row.cookies) http.AddCookie(c);
    // The qualified call reaches the socket's own Connect, so the test opens the connection itself
    // and only the Send methods are exercised.
    ASSERT_TRUE(http.COrvoSocket::Connect("127.0.0.1", server.port()));
    // Carries the port where it is not 80, as Host shows in the 8080 rows.
    const std::string& host = http.GetRequestHost();
    const std::string& path = http.GetPath();
    bool sent = row.kind == 0   ? http.SendHeadRequest(host, path, row.referer)
                : row.kind == 1 ? http.SendGetRequest(host, path, row.referer)
                                : http.SendRangeGetRequest(host, path, 1048576, row.referer);
    EXPECT_TRUE(sent);
    http.Close();
    EXPECT_EQ(server.Requests()[0], Joined(row.lines, "\r\n"));
    // Level-4 traces are the request's lines, without their CR LF and without the closing blank
    // line.
    EXPECT_EQ(recorder.messagesAt(4), row.lines);
    for (const TraceRecord& t : recorder.traces()) EXPECT_EQ(t.tag, kTag);
  }
}

// A request that would not fit its buffers is refused before a byte is sent
// or traced; the largest that fits goes out whole. Cookies never make it too
// long: those beyond its room are left out.
TEST(HttpRequestTest, OversizedRequestsAreRefusedUnsent) {
  PlatformRecorder recorder;
  // "GET " + path + " HTTP/1.1\r\n" and a zero byte within the line size.
  const std::size_t line = COrvoHttpBase::kRequestLineSize;
  const std::string fits = "/" + std::string(line - 4 - 11 - 1 - 1, 'a');
  // "Referer: " + referer + "\r\n" and a zero byte: the longest referer line.
  const std::string longestReferer(line - 9 - 2 - 1, 'r');
  // kMaxCookieSize + 1 characters, accepted because the limit counts name and value (1 +
  // kMaxCookieSize - 1) but not the equals sign.
  const std::string largestCookie = "c=" + std::string(COrvoHttpBase::kMaxCookieSize - 1, 'c');
  struct Row {
    const char* name;
    std::string path;
    int cookies;  // of the largest size
    std::string referer;
    bool sent;
    std::size_t cookiesSent;
  };
  // With the largest cookies only 7 fit beside short lines. None fit beside the longest lines,
  // even with the referer 200 bytes shorter. A CR or LF in the referer refuses the whole request,
  // so the referer cannot add a header line of its own.
  const std::vector<Row> rows = {
      {"the longest request line", fits, 0, "r", true, 0},
      {"a request line one byte longer", fits + "a", 0, "r", false, 0},
      {"referer line too long", "/x", 0, std::string(line, 'r'), false, 0},
      {"whole request over its size", fits, 0, longestReferer, false, 0},
      {"the most cookies of the largest size: those that fit go", "/x",
       static_cast<int>(COrvoHttpBase::kMaxCookies), "r", true, 7},
      {"no room for any cookie beside the longest lines", fits, 2, longestReferer.substr(200),
       true, 0},
      {"referer with a line break", "/x", 0, "r\r\nX-Injected: 1", false, 0},
      {"referer with a lone LF", "/x", 0, "r\nX-Injected: 1", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.clear();
    ScriptedHttpServer server({{""}});
    COrvoHttpBase http(server.Url("/x").c_str(), 1, 0, "");
    // AddCookie accepts every one; that they are too many for the request shows only when it is
    // built.
    for (int i = 0; i < row.cookies; ++i) EXPECT_TRUE(http.AddCookie(largestCookie));
    ASSERT_TRUE(http.COrvoSocket::Connect("127.0.0.1", server.port()));
    EXPECT_EQ(http.SendGetRequest("h", row.path, row.referer), row.sent);
    http.Close();
    const std::string received = server.Requests()[0];
    if (row.sent) {
      // 15 is "GET " and " HTTP/1.1\r\n" together.
      EXPECT_EQ(received.substr(0, row.path.size() + 15), "GET " + row.path + " HTTP/1.1\r\n");
      EXPECT_LT(received.size(), static_cast<std::size_t>(COrvoHttpBase::kRequestSize));
      std::size_t cookiesSent = 0;
      // Counts the Cookie lines; starting the next search one past the match keeps a line from
      // being counted twice.
      for (std::size_t at = 0; (at = received.find("\r\nCookie: ", at)) != std::string::npos; ++at)
        ++cookiesSent;
      EXPECT_EQ(cookiesSent, row.cookiesSent);
      EXPECT_EQ(received.substr(received.size() - 4), "\r\n\r\n");
      const std::vector<std::string> leftOut = recorder.messagesAt(1);
      // Cookies left out are reported by count in one level-1 trace, such as "2 cookies left
      // out,request too long" when neither of two fits.
      if (cookiesSent < static_cast<std::size_t>(row.cookies)) {
        EXPECT_EQ(leftOut, std::vector<std::string>{std::to_string(row.cookies - cookiesSent) +
                                                    " cookies left out,request too long"});
      } else {
        EXPECT_TRUE(leftOut.empty());
      }
    } else {
      // A refused request leaves the server with nothing, sets kRequestTooLong and writes no
      // level-4 trace.
      EXPECT_EQ(received, "");
      EXPECT_EQ(http.GetErrorCode(), http_error::kRequestTooLong);
      EXPECT_TRUE(recorder.messagesAt(4).empty());
    }
  }
}

// ---------------------------------------------------------------- probe

struct ProbeRow {
  const char* name;
  // The whole answer, sent by the scripted server on the one connection.
  std::string reply;
  // Sends the reply one byte at a time, so the head is gathered over many receives.
  bool bytewise;
  bool opened;
  std::int32_t error;
  // GetFileLength afterwards; -1 where the answer gave no usable length.
  std::int64_t length;
  std::vector<TraceRecord> expectTraces;  // each must appear
};

// Each row is one HEAD answer. The test checks Open's result, the error code and the length that
// Open leaves, and the listed traces must appear among the others.
TEST(HttpProbeTest, OutcomesOfOneHeadAnswer) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::vector<ProbeRow> rows = {
      {"200 with length", ok + "Content-Length: 4096\r\n\r\n", false, true, 0, 4096,
       {{kTag, 3, "Get File Length=4096"}, {kTag, 5, "HTTP/1.1 200 OK"}}},
      {"header split over one receive per byte", ok + "Server: x\r\nContent-Length: 4096\r\n\r\n",
       true, true, 0, 4096, {{kTag, 3, "Get File Length=4096"}}},
      {"header names in small letters", ok + "content-length: 77\r\n\r\n", false, true, 0, 77, {}},
      {"a space before the colon is no header", ok + "Content-Length : 77\r\n\r\n", false, true,
       http_error::kNoLength, -1, {{kTag, 1, "no file length info!"}}},
      {"200 without length", ok + "\r\n", false, true, http_error::kNoLength, -1,
       {{kTag, 1, "no file length info!"}}},
      {"negative length is no length", ok + "Content-Length: -5\r\n\r\n", false, true,
       http_error::kNoLength, -1, {}},
      {"length beyond 64 bits is no length", ok + "Content-Length: 99999999999999999999\r\n\r\n",
       false, true, http_error::kNoLength, -1, {}},
      {"length without digits is no length", ok + "Content-Length: abc\r\n\r\n", false, true,
       http_error::kNoLength, -1, {}},
      {"length text of 26 characters", ok + "Content-Length:" + std::string(22, ' ') + "4096\r\n\r\n",
       false, false, http_error::kLengthText, -1, {{kTag, 0, "length error"}}},
      {"length text of 25 characters", ok + "Content-Length:" + std::string(21, ' ') + "4096\r\n\r\n",
       false, true, 0, 4096, {}},
      {"no status line", "Content-Length: 5\r\n\r\n", false, false, http_error::kNoStatusLine, -1,
       {{kTag, 0, "no status line"}}},
      {"status line with a long version", "HTTP/1.1234567 200 OK\r\nContent-Length: 5\r\n\r\n",
       false, false, http_error::kBadStatusLine, -1, {{kTag, 0, "malformed status line"}}},
      {"status line of HTTP/2", "HTTP/2 200\r\nContent-Length: 5\r\n\r\n", false, false,
       http_error::kBadStatusLine, -1, {}},
      {"a higher minor version reads as 1.1", "HTTP/1.7 200 OK\r\nContent-Length: 5\r\n\r\n",
       false, true, 0, 5, {}},
      {"status line without a reason", "HTTP/1.1 200\r\nContent-Length: 5\r\n\r\n", false,
       true, 0, 5, {}},
      {"lines ended by a bare LF", "HTTP/1.1 200 OK\nContent-Length: 6\n\n", false, true, 0, 6,
       {{kTag, 5, "Content-Length: 6"}}},
      {"one bare-LF line among CR LF ones", ok + "Server: x\nContent-Length: 7\r\n\r\n", false,
       true, 0, 7, {}},
      {"NUL byte in a field", ok + std::string("X-A: a\0b\r\n", 10) + "Content-Length: 5\r\n\r\n", false, false,
       http_error::kNulInHead, -1, {}},
      {"closed before the header ended", ok + "Content-Len", false, false,
       http_error::kNoStatusLine, -1, {}},
      {"302 without Location, with length", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n",
       false, false, http_error::kRedirectWithoutLocation, 0, {}},
      {"interim answers before the final one are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + ok +
           "Content-Length: 5\r\n\r\n",
       false, true, 0, 5, {{kTag, 5, "HTTP/1.1 103 Early Hints"}, {kTag, 5, "HTTP/1.1 200 OK"}}},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", false, false,
       http_error::kStatusFailed, 9, {{kTag, 1, "retcode fail"}}},
      {"a head of 8 KB, as object stores send",
       ok + "X-Request-Id: " + std::string(8000, 'r') + "\r\nContent-Length: 3\r\n\r\n", false,
       true, 0, 3, {}},
      {"a head of 64 KiB exactly",
       ok + "X-Pad: " + std::string(65536 - ok.size() - 7 - 2 - 19 - 2, 'p') +
           "\r\nContent-Length: 3\r\n\r\n",
       false, true, 0, 3, {}},
      {"a head one byte over 64 KiB",
       ok + "X-Pad: " + std::string(65536 - ok.size() - 7 - 2 - 19 - 1, 'p') +
           "\r\nContent-Length: 3\r\n\r\n",
       false, false, http_error::kHeadTooLarge, -1, {{kTag, 0, "response header too large"}}},
      {"a head that never ends", ok + std::string(70000, 'x'), false, false,
       http_error::kHeadTooLarge, -1, {{kTag, 0, "response header too large"}}},
      {"a second status line is no field",
       ok + "HTTP/1.0 204 No Content\r\nContent-Length: 1\r\n\r\n", false, true, 0, 1, {}},
  };
  // A fresh recorder and server for each row, so traces and requests belong to that row alone.
  for (const ProbeRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedHttpServer server({{row.reply, row.bytewise}});
    COrvoHttpBase http(server.Url("/f.bin").c_str(), 1, 0, "");
    EXPECT_EQ(http.Open(), row.opened);
    EXPECT_EQ(http.GetErrorCode(), row.error);
    EXPECT_EQ(http.GetFileLength(), row.length);
    // No row here yields a redirect, not even the 302 without Location.
    EXPECT_FALSE(http.IsRedirect());
    // Every probe starts with a HEAD for the URL's path.
    EXPECT_EQ(server.Requests()[0].substr(0, 20), "HEAD /f.bin HTTP/1.1");
    for (const TraceRecord& t : row.expectTraces) {
      EXPECT_TRUE(Traced(recorder, t.message, t.level)) << t.level << " " << t.message;
    }
  }
}

// The order is fixed: the connect, the request's lines at level 4, the answer's lines at level 5,
// then the length at level 3. The Referer is the URL's directory, /a.
TEST(HttpProbeTest, SuccessfulHeadTracesTheWholeExchange) {
  PlatformRecorder recorder;
  ScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n"}});
  COrvoHttpBase http(server.Url("/a/f.bin").c_str(), 3, 0, "");
  ASSERT_TRUE(http.Open());
  const std::string port = std::to_string(server.port());
  const std::vector<TraceRecord> expected = {
      {kTag, 2, "connecting  127.0.0.1:" + port + " ..."},
      {kTag, 4, "HEAD /a/f.bin HTTP/1.1"},
      {kTag, 4, kUserAgent},
      {kTag, 4, "Accept: */*"},
      {kTag, 4, "Accept-Encoding: identity"},
      {kTag, 4, "Host: 127.0.0.1:" + port},
      {kTag, 4, "Referer: http://127.0.0.1:" + port + "/a"},
      {kTag, 4, "Pragma: no-cache"},
      {kTag, 4, "Cache-Control:no-cache"},
      {kTag, 5, "HTTP/1.1 200 OK"},
      {kTag, 5, "Content-Length: 4096"},
      {kTag, 3, "Get File Length=4096"},
  };
  EXPECT_EQ(recorder.traces(), expected);
  EXPECT_FALSE(http.IsConnected());  // the HEAD probe lets go of it after the header
}

// A presigned Location of 2000 characters keeps its signature whole: no
// line is cut, in the trace or in what is read from it.
TEST(HttpProbeTest, LongLinesAreNeverCut) {
  PlatformRecorder recorder;
  // 51 characters of prefix and 1949 of signature make the 2000 asserted below.
  const std::string target =
      "https://bucket.store.example/f.bin?X-Amz-Signature=" + std::string(1949, 's');
  ASSERT_EQ(target.size(), 2000u);
  ScriptedHttpServer server({{"HTTP/1.1 302 Found\r\nLocation: " + target + "\r\n\r\n"}});
  COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
  // Open returns true for a redirect and leaves the target in GetRedirectUrl.
  ASSERT_TRUE(http.Open());
  EXPECT_EQ(http.GetRedirectUrl(), target);
  EXPECT_TRUE(Traced(recorder, "Location: " + target, 5));
}

// A 3xx without target or length: the object asks again with a plain GET on
// a new connection, whose answer decides.
TEST(HttpProbeTest, RedirectWithoutTargetOrLengthProbesWithGet) {
  struct Row {
    const char* name;
    std::string getReply;
    bool opened;
    std::int32_t error;
    std::int64_t length;
    std::string trace;
  };
  // The GET's answer alone decides. A length text of 24 characters already fails here, although
  // HEAD answers accept 25. A 302 with a Location opens as a redirect, with the length left at -1.
  const std::vector<Row> rows = {
      {"get answers 200", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", true, 0, 10,
       "Get File Length=10"},
      {"get answers 302 again", "HTTP/1.1 302 Found\r\n\r\n", false,
       http_error::kRedirectWithoutLocation, -1, "retcode=3xx,but not redirect,quit."},
      {"get length text of 24 characters",
       "HTTP/1.1 200 OK\r\nContent-Length:" + std::string(20, ' ') + "4096\r\n\r\n", false,
       http_error::kLengthText, -1, "length error"},
      {"get answers 302 with a Location", "HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n", true, 0,
       -1, "Redirect to:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    // Two connections: the HEAD's answer, a 302 with neither Location nor length, then the GET's
    // answer.
    ScriptedHttpServer server({{"HTTP/1.1 302 Found\r\n\r\n"}, {row.getReply}});
    COrvoHttpBase http(server.Url("/d/f").c_str(), 1, 0, "");
    EXPECT_EQ(http.Open(), row.opened);
    EXPECT_EQ(http.GetErrorCode(), row.error);
    EXPECT_EQ(http.GetFileLength(), row.length);
    http.Close();
    const std::vector<std::string> requests = server.Requests();
    EXPECT_EQ(requests[0].substr(0, 18), "HEAD /d/f HTTP/1.1");
    EXPECT_EQ(requests[1].substr(0, 17), "GET /d/f HTTP/1.1");
    // The probe GET asks for the whole file, with no Range.
    EXPECT_EQ(requests[1].find("Range:"), std::string::npos);
    bool found = false;
    // rfind at position 0 tests whether a message starts with the expected trace.
    for (const std::string& m : recorder.messages()) found |= m.rfind(row.trace, 0) == 0;
    EXPECT_TRUE(found) << row.trace;
  }
}

// Location values, resolved against http://127.0.0.1:PORT/old/setup.exe?v=1
// by RFC 3986, 5.2.
TEST(HttpProbeTest, RedirectTargetsAreResolved) {
  struct Row {
    const char* location;
    std::string expected;  // "@" stands for http://127.0.0.1:PORT
  };
  // An empty Location keeps the query, and a fragment is dropped. Dot segments are removed and
  // leading spaces trimmed. A scheme other than http is kept as written, spaces and case included,
  // and a host-only reference takes the base's http scheme.
  const std::vector<Row> rows = {
      {"/new/setup.exe", "@/new/setup.exe"},
      {"setup2.exe", "@/old/setup2.exe"},
      {"", "@/old/setup.exe?v=1"},
      {"?q=1", "@/old/setup.exe?q=1"},
      {"#part", "@/old/setup.exe?v=1"},
      {"../up/./f.bin#frag", "@/up/f.bin"},
      {"/a/b/../../c", "@/c"},
      {"./", "@/old/"},
      {"   FTP://h/x y", "FTP://h/x y"},
      {"http://other:81/z", "http://other:81/z"},
      {"https://secure.example/a/../z", "https://secure.example/z"},
      {"//cdn.example/z?sig=1", "http://cdn.example/z?sig=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    PlatformRecorder recorder;
    ScriptedHttpServer server(
        {{std::string("HTTP/1.1 302 Found\r\nLocation: ") + row.location + "\r\n\r\n"}});
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    COrvoHttpBase http((origin + "/old/setup.exe?v=1").c_str(), 1, 0, "");
    ASSERT_TRUE(http.Open());
    std::string expected = row.expected;
    // "@" is replaced by the server's origin, whose port is known only now.
    if (expected[0] == '@') expected = origin + expected.substr(1);
    EXPECT_TRUE(http.IsRedirect());
    EXPECT_EQ(http.GetRedirectUrl(), expected);
    // Each resolved target is traced at level 2 after "Redirect to:".
    EXPECT_TRUE(Traced(recorder, "Redirect to:" + expected, 2));
  }
}

// Through an HTTP proxy the object still names its server: the default port
// 80 is written into no redirect target.
TEST(HttpProbeTest, RelativeRedirectOnPort80HasNoPort) {
  PlatformRecorder recorder;
  ScriptedHttpServer proxy({{"HTTP/1.1 301 Moved\r\nLocation: v2/f.bin\r\n\r\n"}});
  COrvoHttpBase http("http://updates.example/v1/f.bin", 1, 0, "");
  http.SetHttpProxy("127.0.0.1", proxy.port());
  ASSERT_TRUE(http.Open());
  // v2/f.bin resolves against /v1/, and the default port stays out of the result.
  EXPECT_EQ(http.GetRedirectUrl(), "http://updates.example/v1/v2/f.bin");
  // 47 bytes: "HEAD " 5, the absolute URL 31, " HTTP/1.1" 9 and CR LF 2.
  EXPECT_EQ(proxy.Requests()[0].substr(0, 47), "HEAD HTTP://updates.example/v1/f.bin HTTP/1.1\r\n");
  // The connecting trace names the server and its port 80, not the proxy.
  EXPECT_TRUE(Traced(recorder, "connecting  updates.example:80 ...", 2));
}

// ---------------------------------------------------------------- cookies

TEST(HttpCookieTest, SetCookieValuesComeBackInOrderAcrossRetries) {
  PlatformRecorder recorder;
  // Three connections: a HEAD answered 503, the retried HEAD answered 200, then the GET of
  // StartAt.
  ScriptedHttpServer server({
      {"HTTP/1.1 503 Busy\r\nSet-Cookie: a=1; path=/\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie:b=2\r\nset-cookie:   a=1\r\n"
       "Set-Cookie: c=3\rX-Injected: 1\r\nSet-Cookie: d=4\nContent-Length: 2\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
  });
  COrvoHttpBase http(server.Url("/f").c_str(), 3, 0, "");
  // Cookies gather across the retry in the order received, with duplicates kept. Any case of the
  // header name is accepted, leading spaces are trimmed and attributes after a semicolon are
  // dropped.
  ASSERT_TRUE(http.Open());
  // A lone CR inside a line reads as a space, so it can never end our Cookie
  // line early; a bare LF ends a header line like CR LF.
  EXPECT_EQ(http.GetCookies(),
            (std::vector<std::string>{"a=1", "b=2", "a=1", "c=3 X-Injected: 1", "d=4"}));
  // StartAt sends the GET that carries every cookie; Close ends it without reading the body.
  ASSERT_TRUE(http.StartAt(0));
  http.Close();
  const std::vector<std::string> requests = server.Requests();
  EXPECT_NE(requests[1].find("Referer: http://127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nCookie: a=1\r\nPragma"),
            std::string::npos);
  // All five go out, each on its own line, directly before the blank line that ends the head.
  EXPECT_NE(requests[2].find("\r\nCookie: a=1\r\nCookie: b=2\r\nCookie: a=1\r\n"
                             "Cookie: c=3 X-Injected: 1\r\nCookie: d=4\r\n\r\n"),
            std::string::npos);
  // The CR that came inside a value never starts a header line of its own.
  EXPECT_EQ(requests[2].find("\r\nX-Injected"), std::string::npos);
}

// RFC 6265's limits, as browsers and curl keep them: a cookie of more than
// 4096 bytes of name and value, or one beyond 50, is ignored. The download
// goes on with the others; a 20 KB cookie once made every later request too
// long, so the file never came.
TEST(HttpCookieTest, CookiesBeyondTheLimitsAreIgnoredAndTheFileComes) {
  // Name and value make 3 + kMaxCookieSize - 3 = kMaxCookieSize, the largest kept; one more v, as
  // in the second row, makes it too large.
  const std::string largest = "big=" + std::string(COrvoHttpBase::kMaxCookieSize - 3, 'v');
  std::vector<std::string> fifty;
  std::string fiftyOne;
  // fifty holds c0=0 to c49=49, the cookies expected to be kept; fiftyOne sets those and c50=50.
  for (int i = 0; i < 51; ++i) {
    if (i < 50) fifty.push_back("c" + std::to_string(i) + "=" + std::to_string(i));
    fiftyOne += "Set-Cookie: c" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  }
  struct Row {
    const char* name;
    std::string setCookies;  // header lines of the HEAD answer
    std::vector<std::string> kept;
    const char* ignoredTrace;
  } rows[] = {
      {"a 20 KB cookie beside a small one",
       "Set-Cookie: big=" + std::string(20000, 'v') + "; path=/\r\nSet-Cookie: sid=1\r\n",
       {"sid=1"}, "cookie too large,ignored"},
      {"the largest cookie, and one a byte larger",
       "Set-Cookie: " + largest + "\r\nSet-Cookie: " + largest + "v\r\n", {largest},
       "cookie too large,ignored"},
      {"51 cookies: the first 50 are kept", fiftyOne, fifty, "too many cookies,ignored"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedHttpServer server({
        {"HTTP/1.1 200 OK\r\n" + row.setCookies + "Content-Length: 4\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfile"},
    });
    COrvoHttpBase http(server.Url("/f").c_str(), 3, 0, "");
    ASSERT_TRUE(http.Open());
    EXPECT_EQ(http.GetCookies(), row.kept);
    // Exactly one level-1 trace per row, naming why a cookie was ignored.
    EXPECT_EQ(recorder.messagesAt(1), std::vector<std::string>{row.ignoredTrace});
    ASSERT_TRUE(http.StartAt(0));
    char body[8];
    // The 4-byte body arrives, and the next read returns 0 for its end.
    EXPECT_EQ(http.ReadBody(body, sizeof body), 4);
    EXPECT_EQ(std::string(body, 4), "file");
    EXPECT_EQ(http.ReadBody(body, sizeof body), 0);
    std::string cookieLines;
    for (const std::string& cookie : row.kept) cookieLines += "Cookie: " + cookie + "\r\n";
    // The kept cookies, one line each, are the last lines of the GET's head.
    EXPECT_NE(server.Requests()[1].find("\r\n" + cookieLines + "\r\n"),
              std::string::npos);
    // Ignored cookies cost no retry: the budget of 3 is untouched.
    EXPECT_EQ(http.GetRetriesLeft(), 3);
  }
}

// ---------------------------------------------------------------- retries

TEST(HttpRetryTest, RefusedConnectsSpendTheBudget) {
  struct Row {
    const char* name;
    std::int32_t retries;
    std::int32_t waitSeconds;
    bool proxy;
    std::vector<std::uint32_t> sleeps;
    std::int32_t error;
  };
  // Sleeps are asked for only between attempts, waitSeconds times 1000 ms each, even when that is
  // 0. A retry count of 1 or 0 gives a single attempt and no sleep, and through the proxy the code
  // is kProxyConnect.
  const std::vector<Row> rows = {
      {"three attempts, wait 0 still asks for sleeps", 3, 0, false, {0, 0},
       http_error::kServerConnect},
      {"three attempts, wait 2 s", 3, 2, false, {2000, 2000}, http_error::kServerConnect},
      {"through an http proxy", 3, 0, true, {0, 0}, http_error::kProxyConnect},
      {"retry count 1: one attempt", 1, 5, false, {}, http_error::kServerConnect},
      {"retry count 0: one attempt", 0, 5, false, {}, http_error::kServerConnect},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    // Nothing listens on either: through the proxy, a connect that went to
    // the server instead would be refused too, but name the server's code.
    const ClosedPort proxyPort, directPort;
    const std::uint16_t serverPort = directPort.port();
    COrvoHttpBase http(("http://127.0.0.1:" + std::to_string(serverPort) + "/f").c_str(),
                       row.retries, row.waitSeconds, "");
    if (row.proxy) http.SetHttpProxy("127.0.0.1", proxyPort.port());
    EXPECT_FALSE(http.Open());
    EXPECT_EQ(http.GetErrorCode(), row.error);
    EXPECT_EQ(recorder.sleeps(), row.sleeps);
    // One more attempt than sleeps.
    const std::size_t attempts = row.sleeps.size() + 1;
    // Through the proxy the trace still names the server.
    const std::string connecting =
        "connecting  127.0.0.1:" + std::to_string(serverPort) + " ...";
    // Each attempt traces its connect at level 2 and its failure at level 1. Each attempt but the
    // last adds a level-2 record for the wait, and one level-0 record ends the run.
    std::vector<TraceRecord> expected;
    for (std::size_t i = 0; i < attempts; ++i) {
      expected.push_back({kTag, 2, connecting});
      expected.push_back({kTag, 1, ""});
      if (i + 1 < attempts) expected.push_back({kTag, 2, ""});
    }
    expected.push_back({kTag, 0, ""});
    EXPECT_EQ(recorder.traces(), expected);
  }
}

// One budget for every flow: an Open that needed a retry leaves StartAt one
// retry less.
TEST(HttpRetryTest, BudgetIsSharedBetweenOpenAndStart) {
  PlatformRecorder recorder;
  std::unique_ptr<COrvoHttpBase> http;
  {
    // The server lives only in this block, so it is gone before StartAt.
    ScriptedHttpServer server({{"HTTP/1.1 503 Busy\r\n\r\n"},
                               {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"}});
    http = std::make_unique<COrvoHttpBase>(server.Url("/f").c_str(), 3, 1, "");
    ASSERT_TRUE(http->Open());
    server.Requests();
  }
  // Open needed one retry with a 1 s wait, after which GetRetriesLeft reads 2.
  EXPECT_EQ(http->GetRetriesLeft(), 2);
  EXPECT_EQ(recorder.sleeps(), (std::vector<std::uint32_t>{1000}));
  recorder.clear();
  // The server is gone: StartAt's connects are refused, and only one retry is left.
  EXPECT_FALSE(http->StartAt(0));
  EXPECT_EQ(http->GetErrorCode(), http_error::kServerConnect);
  EXPECT_EQ(recorder.sleeps(), (std::vector<std::uint32_t>{1000}));
  // Two connects with one 1000 ms wait between them, then the give-up message.
  EXPECT_EQ(recorder.messages(),
            (std::vector<std::string>{"connect fail", "", "connect fail", "no retry,quit"}));
}

// A 500 with a Location is no redirect. Each failure status takes a fresh connect, and the last
// one, 404, sets kStatusFailed.
TEST(HttpRetryTest, FailureStatusIsRetriedFromTheConnect) {
  PlatformRecorder recorder;
  ScriptedHttpServer server({{"HTTP/1.1 500 Oops\r\nLocation: /elsewhere\r\n\r\n"},
                             {"HTTP/1.1 503 Busy\r\n\r\n"},
                             {"HTTP/1.1 404 Gone\r\n\r\n"}});
  COrvoHttpBase http(server.Url("/f").c_str(), 3, 0, "");
  EXPECT_FALSE(http.Open());
  EXPECT_EQ(http.GetErrorCode(), http_error::kStatusFailed);
  // Three requests, as many as the retry count of 3 allows.
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(recorder.sleeps(), (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(recorder.messagesAt(1),
            (std::vector<std::string>{"retcode fail", "retcode fail", "retcode fail"}));
  EXPECT_EQ(recorder.messagesAt(0), (std::vector<std::string>{""}));
  EXPECT_EQ(At(recorder, 2).size(), 5u);  // three "connecting", two waits
}

TEST(HttpRetryTest, RefusedSendIsRetried) {
  PlatformRecorder recorder;
  // A referer whose line does not fit the request's line size: every send
  // is refused.
  ScriptedServer proxy([](ScriptedConn& conn, int) { conn.WaitForClose(); }, 2);
  // The referer has kRequestLineSize characters, 12 more than the longest referer line allows.
  // With the proxy set, connects go to the proxy and never to port 1.
  COrvoHttpBase http("http://127.0.0.1:1/x", 2, 0,
                     std::string(COrvoHttpBase::kRequestLineSize, 'r').c_str());
  http.SetHttpProxy("127.0.0.1", proxy.port());
  EXPECT_FALSE(http.Open());
  http.Close();
  // Close first, so that the proxy's wait for the close can end and Join returns.
  proxy.Join();
  EXPECT_EQ(http.GetErrorCode(), http_error::kRequestTooLong);
  // Two attempts with one wait: each refusal traces at level 1 and at level 0, and a final level-0
  // record ends the run.
  EXPECT_EQ(recorder.messagesAt(1),
            (std::vector<std::string>{"send requrest fail", "send requrest fail"}));
  EXPECT_EQ(recorder.messagesAt(0), (std::vector<std::string>{"request refused",
                                                              "request refused", ""}));
  EXPECT_EQ(recorder.sleeps(), (std::vector<std::uint32_t>{0}));
}

}  // namespace

namespace {

// One response head must arrive within one receive time-out as a whole: a
// server that drips its head (each byte well within the time-out) is cut
// off when the whole has taken 30 s. The clock is the test's: every look at
// it moves it on by 5 s, so no time passes for real.
// Lets a scripted server send one byte for each reading of the client's
// clock, so the client meets its time-out after a known number of receives
// however the network would have grouped the bytes.
class ByteGate {
 public:
  // One token per clock reading; the notify wakes the server thread waiting in Take.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++tokens_;
    changed_.notify_one();
  }
  // False once closed (or after a wait no test should need).
  bool Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits up to 10 s for a token or the close; the predicate also guards against spurious
    // wake-ups.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return tokens_ > 0 || closed_; });
    // Closing wins over tokens still held, so the server stops at once.
    if (closed_ || tokens_ == 0) return false;
    --tokens_;
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Clock readings not yet matched by a sent byte.
  int tokens_ = 0;
  bool closed_ = false;
};

// The head is 248 bytes: 17 for the status line, 8 for "X-Slow: ", 200 letters, 2 for CR LF, 19
// for the length line and 2 more. At 5 s per reading the 30 s are spent after six readings, long
// before the head could end.
TEST(HttpProbeTest, ADrippedHeadEndsAtTheStepsTimeOut) {
  PlatformRecorder recorder;
  ByteGate gate;
  std::int64_t now = 0;
  // Optional, so the clock can be ended before the gate closes, leaving no later reading to
  // release a byte.
  std::optional<testsupport::ScriptedClock> clock;
  clock.emplace([&] {
    gate.Release();
    // Advances by 5000 ms and returns the new time.
    return now += 5000;
  });
  const std::string head =
      "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 's') + "\r\nContent-Length: 1\r\n\r\n";
  ScriptedServer server([&](ScriptedConn& conn, int) {
    // Reads the request head before sending any answer.
    conn.ReadUntil("\r\n\r\n");
    for (char c : head)
      if (!gate.Take() || !conn.Send(std::string(1, c))) return;
    conn.WaitForClose();
  });
  COrvoHttpBase http(("http://127.0.0.1:" + std::to_string(server.port()) + "/f").c_str(), 1, 0,
                     "");
  EXPECT_FALSE(http.Open());
  clock.reset();
  gate.Close();
  // The failure is the socket's receive code, not an HTTP one.
  EXPECT_EQ(http.GetErrorCode(), socket_error::kReceiveFailed);
  // 60000 is 12 readings; a limit per byte would have let all 248 bytes through.
  EXPECT_LE(now, 60000);  // given up after the 30 s of the whole, not per byte
  EXPECT_TRUE(Traced(recorder, "read head error", 0));
}

}  // namespace
