// How a retrieval starts, as one table: the answer's head and what was
// asked (the offset, the kept release, whether the answer is the probe's
// too, whether the login went with it) in, the plan out: the body taken
// with its framing and the file's length, or the refusal with its code and
// its words, and whether the kept bytes can still be continued.
#include <gtest/gtest.h>

#include <string>

#include "net/http_socket.h"
#include "net/http_start.h"

namespace {

using A = StartAction;
using F = BodyFraming;

constexpr std::int64_t kUntold = -2;  // the answer tells nothing of the file's length

HttpHead Parse(const std::string& text) {
  HttpHeadParser parser;
  parser.Feed(text.data(), text.size());
  EXPECT_EQ(parser.state(), HttpHeadParser::State::kDone) << text;
  return parser.head();
}

TEST(HttpStartPlanTest, JudgesEachAnswerToAStart) {
  struct Row {
    const char* name;
    std::int64_t offset;  // beyond 0: the rest of a kept file of 20 bytes tagged "v1"
    const char* head;
    A action;
    std::int32_t code = 0;     // kRefuse
    std::string message = "";  // kRefuse
    F framing = F::kUntilClose;
    std::int64_t bodyLength = 0;
    std::int64_t fileLength = kUntold;
    bool cannotContinue = false;
    bool probing = false;
    bool loginSent = false;
  } rows[] = {
      // Bodies and what they say of the file.
      {"200 with a length", 0, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", A::kTake, 0, "",
       F::kLength, 20, 20},
      {"200 without a length: until the close", 0, "HTTP/1.1 200 OK\r\n\r\n", A::kTake, 0, "",
       F::kUntilClose, 0, -1},
      {"206 at the offset: the total is the file's", 10,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/20\r\nContent-Length: 10\r\n\r\n",
       A::kTake, 0, "", F::kLength, 10, 20},
      {"one length named twice is one length", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 4, 4\r\nContent-Length: 4\r\n\r\n", A::kTake, 0, "",
       F::kLength, 4, 4},
      // RFC 9112, 6.1: chunked wins over Content-Length, which is ignored.
      {"chunked wins over Content-Length", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", A::kTake, 0,
       "", F::kChunked, 0, -1},
      {"chunked named twice is chunked", 0,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       A::kTake, 0, "", F::kChunked, 0, -1},
      {"identity is no coding", 0,
       "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 20\r\n\r\n", A::kTake, 0,
       "", F::kLength, 20, 20},
      {"416 at the kept end: nothing left", 20,
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */20\r\n\r\n", A::kNothingLeft,
       0, "", F::kLength, 0, 20},

      // Refusals, each with its code and words.
      // RFC 9112, 6.3: a length that is no length leaves the body without
      // an end that can be trusted.
      {"negative length is refused", 0, "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n",
       A::kRefuse, http_error::kBadLength, "invalid Content-Length,fail"},
      {"two lengths that disagree are refused", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nContent-Length: 4\r\n\r\n", A::kRefuse,
       http_error::kBadLength, "invalid Content-Length,fail"},
      {"a transfer coding we cannot decode", 0,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", A::kRefuse,
       http_error::kTransferCoding, "transfer coding not supported,fail"},
      {"a compressed body is never the file", 0,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n", A::kRefuse,
       http_error::kContentEncoding, "content coding not supported,fail"},
      // Only a 200 or a 206 carries the file: an empty answer is none.
      {"204 carries no file", 0, "HTTP/1.1 204 No Content\r\n\r\n", A::kRefuse,
       http_error::kNoFile, "retcode=204,no file in the answer,fail"},
      {"205 carries no file", 0, "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\n\r\n",
       A::kRefuse, http_error::kNoFile, "retcode=205,no file in the answer,fail"},
      {"203 is a proxy's rewrite, not the file", 0,
       "HTTP/1.1 203 Non-Authoritative Information\r\nContent-Length: 20\r\n\r\n", A::kRefuse,
       http_error::kNoFile, "retcode=203,no file in the answer,fail"},
      {"204 to a range", 10, "HTTP/1.1 204 No Content\r\n\r\n", A::kRefuse, http_error::kNoFile,
       "retcode=204,no file in the answer,fail"},
      {"304 though nothing was asked conditionally", 0, "HTTP/1.1 304 Not Modified\r\n\r\n",
       A::kRefuse, http_error::kNotModified,
       "retcode=304,not modified without a condition,fail"},
      {"404", 0, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", A::kRefuse,
       http_error::kRetrievalStatus, "retcode=404,fail"},
      {"401 to the login sent", 0, "HTTP/1.1 401 Unauthorized\r\n\r\n", A::kLoginRefused, 0, "",
       F::kUntilClose, 0, kUntold, false, false, true},
      {"401 without a login is a failure status", 0, "HTTP/1.1 401 Unauthorized\r\n\r\n",
       A::kRefuse, http_error::kRetrievalStatus, "retcode=401,fail"},

      // A range that cannot continue the kept bytes.
      {"206 without Content-Range", 10,
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n", A::kRefuse,
       http_error::kRangeNotHonoured, "retcode=206,no usable Content-Range,fail",
       F::kUntilClose, 0, kUntold, true},
      {"206 with an unreadable Content-Range", 10,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: items 10-19/20\r\n\r\n", A::kRefuse,
       http_error::kRangeNotHonoured, "retcode=206,no usable Content-Range,fail",
       F::kUntilClose, 0, kUntold, true},
      // A server that ignores the Range: not one byte of the whole file may
      // land behind the bytes that the caller already has.
      {"200 to a ranged request", 10, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", A::kRefuse,
       http_error::kRangeNotHonoured, "retcode=200,whole file to a range,fail", F::kUntilClose, 0,
       kUntold, true},
      {"206 that starts elsewhere", 10,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-19/20\r\nContent-Length: 20\r\n\r\n",
       A::kRefuse, http_error::kRangeNotHonoured, "retcode=206,range starts elsewhere,fail",
       F::kUntilClose, 0, kUntold, true},
      {"416 of another length: a failure status, and the kept bytes go", 10,
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */15\r\n\r\n", A::kRefuse,
       http_error::kRetrievalStatus, "", F::kUntilClose, 0, kUntold, true},

      // The answer is the probe's as well.
      {"probing: the whole file to a range is the file from 0", 10,
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", A::kTake, 0, "", F::kLength, 20, 20,
       true, true},
      {"probing: a status for the probe's rules", 10, "HTTP/1.1 404 Not Found\r\n\r\n",
       A::kProbeStatus, 0, "", F::kUntilClose, 0, kUntold, false, true},
      {"probing: a busy server fails the start for now", 0,
       "HTTP/1.1 503 Service Unavailable\r\n\r\n", A::kRefuse, http_error::kRetrievalStatus,
       "retcode=503,fail", F::kUntilClose, 0, kUntold, false, true},
      {"probing: 204 fails the open", 0, "HTTP/1.1 204 No Content\r\n\r\n", A::kRefuse,
       http_error::kNoFile, "retcode=204,no file in the answer,fail", F::kUntilClose, 0, kUntold,
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpHead head = Parse(row.head);
    ResumeAsk ask;
    ask.offset = row.offset;
    if (row.offset > 0) ask = {row.offset, 20, {"\"v1\"", ""}};
    const StartPlan plan = PlanStart(head, {ask, row.probing, row.loginSent});
    EXPECT_EQ(plan.action, row.action);
    EXPECT_EQ(plan.cannotContinue, row.cannotContinue);
    if (row.action == A::kRefuse) {
      EXPECT_EQ(plan.code, row.code);
      if (!row.message.empty()) {
        EXPECT_EQ(plan.message, row.message);
      }
      // The words name the server's answer where it is a status of its own.
      EXPECT_EQ(plan.statusIsCause, row.code == http_error::kNoFile ||
                                        row.code == http_error::kRetrievalStatus);
      EXPECT_EQ(plan.probeFailed, row.probing && row.code == http_error::kNoFile);
    }
    if (row.action != A::kTake && row.action != A::kNothingLeft) continue;
    EXPECT_EQ(plan.framing, row.framing);
    if (row.framing == F::kLength) {
      EXPECT_EQ(plan.bodyLength, row.bodyLength);
    }
    EXPECT_EQ(plan.tellsFileLength, row.fileLength != kUntold);
    if (row.fileLength != kUntold) {
      EXPECT_EQ(plan.fileLength, row.fileLength);
    }
    // The whole file to a range starts from 0; every other body where asked.
    EXPECT_EQ(plan.offset, row.probing && row.cannotContinue ? 0 : row.offset);
    EXPECT_EQ(plan.wholeFile, row.probing && row.cannotContinue);
  }
}

// A busy server's Retry-After travels with the refusal: delay seconds or a
// date against the answer's own Date, at most 30 seconds.
TEST(HttpStartPlanTest, ABusyAnswerCarriesItsRetryAfter) {
  struct Row {
    const char* name;
    const char* head;
    bool busy;
    std::uint32_t retryAfterMs;
  } rows[] = {
      {"503 with seconds", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n\r\n", true,
       5000},
      {"429 without Retry-After", "HTTP/1.1 429 Too Many Requests\r\n\r\n", true, 0},
      {"a date against the answer's Date",
       "HTTP/1.1 503 Service Unavailable\r\nDate: Wed, 21 Oct 2026 07:28:00 GMT\r\n"
       "Retry-After: Wed, 21 Oct 2026 07:28:07 GMT\r\n\r\n",
       true, 7000},
      {"at most 30 seconds", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 3600\r\n\r\n",
       true, kMostRetryAfterMs},
      {"404 is no busy server", "HTTP/1.1 404 Not Found\r\nRetry-After: 5\r\n\r\n", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const StartPlan plan = PlanStart(Parse(row.head), {});
    EXPECT_EQ(plan.action, A::kRefuse);
    EXPECT_EQ(plan.code, http_error::kRetrievalStatus);
    EXPECT_EQ(plan.busy, row.busy);
    EXPECT_EQ(plan.retryAfterMs, row.retryAfterMs);
  }
}

}  // namespace
