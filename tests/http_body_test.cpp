// The HTTP retrieval against scripted servers: which answers StartAt accepts
// (never a body that does not begin at the offset asked for), how ReadBody
// frames the body (length, chunked, until close) and that a body cut short
// is a failure, never a clean end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/http_base.h"
#include "support/clock.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/test_stream.h"

namespace {

using testsupport::HttpStep;
using testsupport::PatternBytes;
using testsupport::PlatformRecorder;
using testsupport::ScriptedHttpServer;

// Everything ReadBody delivers, in blocks of blockSize, and the result that
// ended the reading (0 for a clean end, -1 for a failure).
struct Body {
  std::string bytes;
  std::int32_t last = 0;
};

Body ReadAll(COrvoHttpBase& http, std::int32_t blockSize = 10240) {
  Body body;
  std::vector<char> block(static_cast<std::size_t>(blockSize));
  for (;;) {
    const std::int32_t got = http.ReadBody(block.data(), blockSize);
    if (got <= 0) {
      body.last = got;
      return body;
    }
    EXPECT_LE(got, blockSize);
    body.bytes.append(block.data(), static_cast<std::size_t>(got));
  }
}

std::string Chunked(const std::string& data, std::size_t chunkSize) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < data.size(); at += chunkSize) {
    const std::string part = data.substr(at, chunkSize);
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// ---------------------------------------------------------------- start

struct StartRow {
  const char* name;
  std::int64_t offset;
  std::string reply;
  bool started;
  std::int32_t error;         // checked when not started
  std::string body;           // delivered when started
  std::int32_t last;          // result after the body
  const char* refusalTrace;   // level 0, when not started
};

// What the start makes of each head is the plan's table (http_start_test);
// these rows carry it over a connection: the request, the body as framed,
// and a refusal's code and words.
TEST(HttpStartTest, AcceptedAnswersAndTheirBodies) {
  const std::string file = "0123456789abcdefghij";
  const std::vector<StartRow> rows = {
      {"200 with length from 0", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + file, true, 0, file, 0, ""},
      {"206 at the offset", 10,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/20\r\n"
       "Content-Length: 10\r\n\r\n" + file.substr(10),
       true, 0, file.substr(10), 0, ""},
      {"no length: the body ends at the close", 0, "HTTP/1.1 200 OK\r\n\r\n" + file, true, 0,
       file, 0, ""},
      {"length beyond what is sent: cut short", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + file, true, 0, file, -1, ""},
      {"206 cut short", 5,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-19/20\r\n"
       "Content-Length: 15\r\n\r\n" + file.substr(5, 7),
       true, 0, file.substr(5, 7), -1, ""},
      {"bytes past the length are no body", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" + file, true, 0, file.substr(0, 4), 0, ""},
      // RFC 9112, 6.1: chunked wins over Content-Length, which is ignored.
      {"chunked wins over Content-Length", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(file, 7),
       true, 0, file, 0, ""},
      // Only a 200 or a 206 carries the file: an empty answer is none.
      {"204 carries no file", 0, "HTTP/1.1 204 No Content\r\n\r\n", false, http_error::kNoFile,
       "", 0, "retcode=204,no file in the answer,fail"},
      {"a head ended by bare LFs", 0,
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n" + Chunked(file, 6), true, 0, file, 0,
       ""},
      // A server that ignores the Range: not one byte of the whole file may
      // land behind the bytes that the caller already has.
      {"200 to a ranged request", 10,
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + file, false,
       http_error::kRangeNotHonoured, "", 0, "retcode=200,whole file to a range,fail"},
      {"404", 0, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false,
       http_error::kRetrievalStatus, "", 0, "retcode=404,fail"},
      {"100 Continue and 103 before the answer are skipped", 0,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\n\r\n" + file,
       true, 0, file, 0, ""},
      {"no status line", 0, "Content-Length: 20\r\n\r\n" + file, false,
       http_error::kNoStatusLine, "", 0, "no status line"},
  };
  for (const StartRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedHttpServer server({{row.reply}});
    COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
    EXPECT_EQ(http.StartAt(row.offset), row.started);
    EXPECT_EQ(http.IsStarted(), row.started);
    const std::string request = server.Requests()[0];
    if (row.offset == 0) {
      EXPECT_EQ(request.find("Range:"), std::string::npos);
    } else {
      EXPECT_NE(request.find("Range: bytes=" + std::to_string(row.offset) +
                             "-\r\n\r\n"),
                std::string::npos);
    }
    if (row.started) {
      const Body body = ReadAll(http, 3);
      EXPECT_EQ(body.bytes, row.body);
      EXPECT_EQ(body.last, row.last);
      if (row.last < 0) {
        EXPECT_EQ(http.GetErrorCode(), http_error::kBodyIncomplete);
      }
      // After the end or the failure nothing more comes.
      char c;
      EXPECT_EQ(http.ReadBody(&c, 1), -1);
    } else {
      EXPECT_EQ(http.GetErrorCode(), row.error);
      EXPECT_EQ(recorder.messagesAt(0), std::vector<std::string>{row.refusalTrace});
      char c;
      EXPECT_EQ(http.ReadBody(&c, 1), -1);
    }
  }
}

// The header arrives one byte per receive and so does the body: the reader
// takes no byte of the body with the header.
TEST(HttpStartTest, HeaderReadByteByByteLeavesTheBodyWhole) {
  PlatformRecorder recorder;
  const std::string file = PatternBytes(3000, 7);
  ScriptedHttpServer server(
      {{"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nX-A: b\r\n\r\n" + file, true}});
  COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
  ASSERT_TRUE(http.StartAt(0));
  EXPECT_EQ(recorder.messagesAt(5),
            (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 3000", "X-A: b"}));
  const Body body = ReadAll(http);
  EXPECT_EQ(body.bytes, file);
  EXPECT_EQ(body.last, 0);
}

// Heads of object stores and CDNs run to several KiB: up to 64 KiB in all
// are taken, a byte more is refused with a code of its own.
TEST(HttpStartTest, RetrievalHeadsUpTo64KiBAreTaken) {
  struct Row {
    std::size_t headerSize;  // CR LF CR LF included
    bool started;
  };
  for (const Row& row : {Row{1022, true}, Row{8192, true}, Row{65536, true}, Row{65537, false}}) {
    SCOPED_TRACE(row.headerSize);
    PlatformRecorder recorder;
    const std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
    const std::string header = head + std::string(row.headerSize - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(header.size(), row.headerSize);
    ScriptedHttpServer server({{header + "body"}});
    COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
    EXPECT_EQ(http.StartAt(0), row.started);
    EXPECT_EQ(http.IsStarted(), row.started);
    if (row.started) {
      // The longest head taken: the body behind it comes whole, not one
      // byte of it eaten by the head reader.
      const Body body = ReadAll(http, 3);
      EXPECT_EQ(body.bytes, "body");
      EXPECT_EQ(body.last, 0);
    } else {
      EXPECT_EQ(http.GetErrorCode(), http_error::kHeadTooLarge);
      EXPECT_EQ(recorder.messagesAt(0), std::vector<std::string>{"response header too large"});
      char c;
      EXPECT_EQ(http.ReadBody(&c, 1), -1);
    }
    http.Close();
  }
}

// After a refused resume the caller starts again from 0 on a new connection,
// and gets the whole file.
// A resume of a kept staging file asks for the rest of that very release
// (If-Range with its strong ETag, else its date; RFC 9110, 13.1.5 allows no
// weak tag there) and takes only a range of the kept total.
TEST(HttpStartTest, ResumeCheckSendsIfRangeAndChecksTheTotal) {
  const std::string file = "0123456789abcdefghij";
  const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
  const std::string rest =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/20\r\n\r\n" + file.substr(10);
  struct Row {
    const char* name;
    ReleaseMarks marks;
    std::string ifRange;  // "" for none
    std::string reply;
    bool started;
  } rows[] = {
      {"same release", {"\"v1\"", date}, "\"v1\"", rest, true},
      {"a date alone", {"", date}, date, rest, true},
      {"a weak tag and a date: the date", {"W/\"v1\"", date}, date, rest, true},
      {"a weak tag alone: no If-Range", {"W/\"v1\"", ""}, "", rest, true},
      {"another total length", {"\"v1\"", ""}, "\"v1\"",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/30\r\n\r\n" + file, false},
      {"an unknown total", {"\"v1\"", ""}, "\"v1\"",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/*\r\n\r\n" + file.substr(10),
       false},
      {"the file changed: all of it", {"\"v1\"", ""}, "\"v1\"",
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + file, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedHttpServer server({{row.reply}});
    COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
    http.SetResumeCheck(row.marks, 20);
    EXPECT_EQ(http.StartAt(10), row.started);
    EXPECT_NE(server.Requests()[0].find(
                  "Range: bytes=10-\r\n" +
                  (row.ifRange.empty() ? std::string() : "If-Range: " + row.ifRange + "\r\n") +
                  "\r\n"),
              std::string::npos);
    if (row.started) {
      EXPECT_EQ(ReadAll(http).bytes, file.substr(10));
      EXPECT_EQ(http.GetFileLength(), 20);
    } else {
      EXPECT_EQ(http.GetErrorCode(), http_error::kRangeNotHonoured);
    }
  }
}

// The retrieval's length and marks replace the probe's.
TEST(HttpStartTest, TheRetrievalsLengthAndMarksWin) {
  PlatformRecorder recorder;
  ScriptedHttpServer server(
      {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nETag: \"old\"\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: W/\"weak\"\r\n"
        "Last-Modified: Wed, 21 Oct 2026 07:28:00 GMT\r\n\r\nhello"}});
  COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
  ASSERT_TRUE(http.Open());
  EXPECT_EQ(http.GetFileLength(), 0);
  EXPECT_EQ(http.GetMarks().etag, "\"old\"");
  ASSERT_TRUE(http.StartAt(0));
  EXPECT_EQ(http.GetFileLength(), 5);
  EXPECT_EQ(http.GetMarks().etag, "W/\"weak\"");
  EXPECT_EQ(http.GetMarks().modified, "Wed, 21 Oct 2026 07:28:00 GMT");
  EXPECT_EQ(ReadAll(http).bytes, "hello");
}

TEST(HttpStartTest, RefusedResumeThenPlainGetGivesTheWholeFile) {
  PlatformRecorder recorder;
  const std::string file = PatternBytes(5000, 3);
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + file;
  ScriptedHttpServer server({{whole}, {whole}});
  COrvoHttpBase http(server.Url("/f").c_str(), 3, 0, "");
  EXPECT_FALSE(http.StartAt(2000));
  EXPECT_TRUE(http.StartAt(0));
  const Body body = ReadAll(http);
  EXPECT_EQ(body.bytes, file);
  EXPECT_EQ(body.last, 0);
  const std::vector<std::string> requests = server.Requests();
  EXPECT_NE(requests[0].find("Range: bytes=2000-"), std::string::npos);
  EXPECT_EQ(requests[1].find("Range:"), std::string::npos);
  EXPECT_TRUE(recorder.sleeps().empty());  // a refused answer is not retried
}

// Only an answer that shows the server cannot continue the kept release
// says so; a busy server or a dropped connection may do better next time.
// The refused status stays with the code for the words.
TEST(HttpStartTest, OnlyProofSaysTheServerCannotContinue) {
  const std::string file = "0123456789abcdefghij";
  struct Row {
    const char* name;
    std::string reply;
    bool cannotContinue;
    std::int32_t cause;
  } rows[] = {
      {"the whole file", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + file, true, 0},
      {"another total",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/30\r\n\r\n" + file, true, 0},
      {"another version",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/20\r\nETag: \"v2\"\r\n\r\n" +
           file.substr(10),
       true, 0},
      {"416 of another length",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */15\r\n\r\n", true, 416},
      {"503", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n\r\n", false, 503},
      {"429", "HTTP/1.1 429 Too Many Requests\r\n\r\n", false, 429},
      // Ranges that can never continue the kept bytes: a server that
      // answers so costs a download, never a file that cannot complete.
      {"a range that starts elsewhere",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-19/20\r\n\r\n" + file, true, 0},
      {"a total it does not know",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/*\r\n\r\n" + file.substr(10),
       true, 0},
      {"a backwards range", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-9/20\r\n\r\n",
       true, 0},
      {"closed before a head", "", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedHttpServer server({{row.reply}});
    COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
    http.SetResumeCheck({"\"v1\"", ""}, 20);
    EXPECT_FALSE(http.StartAt(10));
    EXPECT_EQ(http.CannotContinue(), row.cannotContinue);
    if (row.cause != 0) {
      EXPECT_EQ(http.GetConnectCause(), row.cause);
    }
    EXPECT_TRUE(recorder.sleeps().empty());  // no budget left to wait for
  }
}

// A busy server is asked again within the retry budget, after the pause its
// Retry-After asks for (seconds, or a date measured against the answer's
// own Date), at most 30 seconds, and never less than our own pause.
TEST(HttpStartTest, BusyServersAreAskedAgainAfterTheirRetryAfter) {
  struct Row {
    const char* name;
    bool probe;  // the HEAD probe is answered so, else the retrieval
    std::string status;
    std::string fields;
    std::uint32_t pause;
  } rows[] = {
      {"seconds", false, "503 Service Unavailable", "Retry-After: 5\r\n", 5000},
      {"seconds, at the probe", true, "503 Service Unavailable", "Retry-After: 3\r\n", 3000},
      {"seconds, of a 429", false, "429 Too Many Requests", "Retry-After: 4\r\n", 4000},
      {"more than 30 seconds", false, "503 Service Unavailable", "Retry-After: 120\r\n", 30000},
      {"a date", false, "503 Service Unavailable",
       "Date: Wed, 21 Oct 2026 07:28:00 GMT\r\nRetry-After: Wed, 21 Oct 2026 07:28:07 GMT\r\n",
       7000},
      {"a date past a month's end", false, "503 Service Unavailable",
       "Date: Sat, 28 Feb 2026 23:59:58 GMT\r\nRetry-After: Sun, 01 Mar 2026 00:00:10 GMT\r\n",
       12000},
      {"a date far ahead", true, "503 Service Unavailable",
       "Date: Wed, 21 Oct 2026 07:28:00 GMT\r\nRetry-After: Thu, 22 Oct 2026 07:28:00 GMT\r\n",
       30000},
      {"a date with no Date to measure it from: our pause", false, "503 Service Unavailable",
       "Retry-After: Wed, 21 Oct 2026 07:28:07 GMT\r\n", 1000},
      {"a date gone by: our pause", false, "503 Service Unavailable",
       "Date: Wed, 21 Oct 2026 07:28:00 GMT\r\nRetry-After: Wed, 21 Oct 2026 07:27:00 GMT\r\n",
       1000},
      {"less than our pause", false, "503 Service Unavailable", "Retry-After: 0\r\n", 1000},
      {"none", false, "503 Service Unavailable", "", 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    const std::string busy = "HTTP/1.1 " + row.status + "\r\n" + row.fields + "\r\n";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    ScriptedHttpServer server(row.probe ? std::vector<HttpStep>{{busy}, {head}, {head + "ok"}}
                                        : std::vector<HttpStep>{{head}, {busy}, {head + "ok"}});
    COrvoHttpBase http(server.Url("/f").c_str(), 2, 1, "");  // one retry, a pause of 1 s
    ASSERT_TRUE(http.Open());
    ASSERT_TRUE(http.StartAt(0));
    EXPECT_EQ(ReadAll(http).bytes, "ok");
    EXPECT_EQ(recorder.sleeps(), std::vector<std::uint32_t>{row.pause});
  }
}

// A part of the file, whatever was asked, is followed by a range for the
// rest of the same release; a rest from another release is a failure.
TEST(HttpStartTest, APartIsFollowedByTheRest) {
  const std::string file = "0123456789abcdefghij";
  const std::string part =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-7/20\r\nContent-Length: 8\r\n"
      "ETag: \"v1\"\r\n\r\n" + file.substr(0, 8);
  struct Row {
    const char* name;
    std::string rest;
    std::string bytes;
    std::int32_t last;
  } rows[] = {
      {"the rest of the release",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 8-19/20\r\nContent-Length: 12\r\n\r\n" +
           file.substr(8),
       file, 0},
      {"another release", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + file,
       file.substr(0, 8), -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedHttpServer server({{part}, {row.rest}});
    COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
    std::string bytes;
    char block[5];
    std::int32_t got;
    while ((got = http.Read(block, sizeof block)) > 0) bytes.append(block, got);
    EXPECT_EQ(bytes, row.bytes);
    EXPECT_EQ(got, row.last);
    EXPECT_EQ(http.GetFileLength(), 20);
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("Range:"), std::string::npos);
    EXPECT_NE(requests[1].find("Range: bytes=8-\r\nIf-Range: \"v1\"\r\n"), std::string::npos);
  }
}

TEST(HttpStartTest, StartedObjectIgnoresFurtherStarts) {
  PlatformRecorder recorder;
  ScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
  ASSERT_TRUE(http.StartAt(0));
  recorder.clear();
  EXPECT_TRUE(http.StartAt(12345));
  EXPECT_TRUE(recorder.traces().empty());
  EXPECT_EQ(ReadAll(http).bytes, "ok");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpStartTest, ReadBodyRefusesNoBufferOrNoRoom) {
  ScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
  char c[2];
  EXPECT_EQ(http.ReadBody(c, 2), -1);  // not started
  ASSERT_TRUE(http.StartAt(0));
  EXPECT_EQ(http.ReadBody(c, 0), -1);
  EXPECT_EQ(http.GetErrorCode(), socket_error::kReceiveArguments);
  EXPECT_EQ(http.ReadBody(nullptr, 2), -1);
  EXPECT_EQ(ReadAll(http).bytes, "ok");  // the connection stayed usable
}

// ---------------------------------------------------------------- chunked

TEST(HttpChunkedTest, DecodedBodiesAreTheEntityOnly) {
  const std::string file = PatternBytes(70000, 11);
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Row {
    const char* name;
    std::string reply;
    bool bytewise;
    std::string body;
    std::int32_t blockSize;
  };
  const std::vector<Row> rows = {
      {"extensions and trailers are skipped",
       head + "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0\r\nExpires: never\r\nX-T: 1\r\n\r\n",
       false, "hello world", 4},
      {"everything byte by byte", head + "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", true,
       "hello0123456789", 10240},
      {"large chunks in small reads", head + Chunked(file, 30000), false, file, 1000},
      {"many small chunks in large reads", head + Chunked(file, 7), false, file, 10240},
      {"upper-case hex and leading zeros", head + "00000000000000000000F\r\n" +
                                               file.substr(0, 15) + "\r\n0\r\n\r\n",
       false, file.substr(0, 15), 10240},
      {"a size after 300 zeros", head + std::string(300, '0') + "5\r\nhello\r\n0\r\n\r\n", false,
       "hello", 10240},
      {"an extension of 10 KB", head + "5;sig=" + std::string(10000, 'e') + "\r\nhello\r\n0\r\n\r\n",
       false, "hello", 10240},
      {"framing lines ended by bare LFs", head + "5\nhello\n6\n world\n0\n\n", false,
       "hello world", 10240},
      {"Content-Length beside chunked is ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ntransfer-encoding:  Chunked \r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       false, "hello", 10240},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedHttpServer server({{row.reply, row.bytewise}});
    COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
    ASSERT_TRUE(http.StartAt(0));
    const Body body = ReadAll(http, row.blockSize);
    EXPECT_EQ(body.last, 0);
    EXPECT_EQ(body.bytes.size(), row.body.size());
    EXPECT_TRUE(body.bytes == row.body);
    char c;
    EXPECT_EQ(http.ReadBody(&c, 1), -1);
  }
}

TEST(HttpChunkedTest, BrokenFramingIsAFailure) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Row {
    const char* name;
    std::string chunks;
    std::string delivered;  // before the failure
  };
  const std::vector<Row> rows = {
      {"size that is no hex number", "zz\r\nhello\r\n0\r\n\r\n", ""},
      {"empty size line", "\r\nhello\r\n0\r\n\r\n", ""},
      {"size beyond 64 bits", "10000000000000000\r\nhello\r\n0\r\n\r\n", ""},
      // Trailing bytes that are neither white space nor an extension make
      // the size unreadable: taking the leading digits would read data as framing.
      {"size with letters behind it", "5zz\r\nhello\r\n0\r\n\r\n", ""},
      {"size, a space, then a letter", "5 x\r\nhello\r\n0\r\n\r\n", ""},
      {"second size with letters behind it", "5\r\nhello\r\n5zz\r\nworld\r\n0\r\n\r\n",
       "hello"},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "hel"},
      {"closed inside a chunk", "a\r\nhello", "hello"},
      {"closed before the last chunk", "5\r\nhello\r\n", "hello"},
      {"closed inside the trailers", "5\r\nhello\r\n0\r\nX-T: 1\r\n", "hello"},
      {"size line longer than the framing buffer", std::string(5000, '0') + "\r\n", ""},
      {"trailers beyond 64 KiB", "5\r\nhello\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n",
       "hello"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    ScriptedHttpServer server({{head + row.chunks}});
    COrvoHttpBase http(server.Url("/f").c_str(), 1, 0, "");
    ASSERT_TRUE(http.StartAt(0));
    const Body body = ReadAll(http, 10240);
    EXPECT_EQ(body.bytes, row.delivered);
    EXPECT_EQ(body.last, -1);
    EXPECT_EQ(http.GetErrorCode(), http_error::kBodyIncomplete);
    EXPECT_EQ(recorder.messagesAt(0).size(), 1u);
  }
}

// A peer that never ends its trailers: the trailer section is bounded as a
// head is, 64 KiB and one receive time-out as a whole, whether the peer
// sends them at full speed or drips them. The body ends with a failure after
// exactly its data, none of the trailers. The peer is in memory and the clock
// the test's: every look at it moves it on by 1 s, so nothing waits.
TEST(HttpChunkedTest, EndlessTrailersEndTheBodyInAFailure) {
  std::string trailers;
  while (trailers.size() < 1024 * 1024) trailers += "X-Pad: 1\r\n";
  const std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nhello\r\n0\r\n" + trailers;
  struct Row {
    const char* name;
    std::size_t readSize;  // bytes per receive
    const char* trace;
  } rows[] = {
      {"sent at full speed: 64 KiB", 1024 * 1024, "trailers too large"},
      {"dripped: one time-out", 6, "trailers not received"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlatformRecorder recorder;
    std::int64_t now = 0;
    testsupport::ScriptedClock clock([&] { return now += 1000; });
    testsupport::TestConnector connector({row.readSize, row.readSize}, nullptr);
    connector.Listen("files.test", 80, [&](const std::shared_ptr<testsupport::ConnectionLog>&) {
      return testsupport::RequestScript([&](const std::string&) { return reply; });
    });
    ScopedConnector scope(connector);
    COrvoHttpBase http("http://files.test/f", 1, 0, "");
    ASSERT_TRUE(http.StartAt(0));
    const std::int64_t started = now;
    const Body body = ReadAll(http, 10240);
    EXPECT_EQ(body.bytes, "hello");
    EXPECT_EQ(body.last, -1);
    EXPECT_EQ(http.GetErrorCode(), http_error::kBodyIncomplete);
    EXPECT_EQ(recorder.messagesAt(0), std::vector<std::string>{row.trace});
    EXPECT_LE(now - started, 31000);  // the 30 s of the whole, not per receive
    char c;
    EXPECT_EQ(http.ReadBody(&c, 1), -1);
  }
}

}  // namespace
