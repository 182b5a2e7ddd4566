// How a retrieval starts, judged from the answer's head without I/O: whether
// its body is the file asked for (from 0, or the rest of a kept release),
// what refuses it and with which code, how the body is framed and what it
// says of the file's length. The HTTP object reads the head and applies the
// plan; what the kept bytes' marks prove is the resume check's
// (net/resume_check.h).
#pragma once

#include <cstdint>
#include <string>

#include "net/http_head.h"
#include "net/resume_check.h"

// How the body of an accepted answer ends.
enum class BodyFraming { kUntilClose, kLength, kChunked };

// What the retrieval asked for, and how its answer is taken.
struct StartContext {
  ResumeAsk ask;             // the offset; beyond 0 the kept release's marks and total
  bool probing = false;      // no probe went before: the answer is the probe's too
  bool loginSent = false;    // the request carried the address's login
};

enum class StartAction {
  kTake,          // the body is the file from plan.offset
  kNothingLeft,   // a 416 to the kept file's end: it is whole, no body is read
  kRefuse,        // the start fails with plan.code, plan.message its trace
  kLoginRefused,  // a 401 answered the login: no later start sends it again
  kProbeStatus,   // (probing) a status for the probe's rules: login, retry, redirect
};

struct StartPlan {
  StartAction action = StartAction::kRefuse;
  std::int32_t code = 0;        // kRefuse
  std::string message;          // kRefuse
  bool statusIsCause = false;   // kRefuse: the error's words name the server's status
  bool busy = false;            // kRefuse: the status asks to come back later
  std::uint32_t retryAfterMs = 0;  // busy: the pause its Retry-After asks for
  // The kept bytes cannot be continued: they go, whatever the start does.
  bool cannotContinue = false;
  // (probing) The whole file came to a range: taken as the file from 0.
  bool wholeFile = false;
  // (probing) No file in the answer: the open fails with the refusal.
  bool probeFailed = false;
  // kTake and kNothingLeft: where the body starts in the file, its framing,
  // its length (kLength) and the file's length when the answer tells it
  // (-1 unknown); the probe's length stands when it tells nothing.
  std::int64_t offset = 0;
  BodyFraming framing = BodyFraming::kUntilClose;
  std::int64_t bodyLength = 0;
  bool tellsFileLength = false;
  std::int64_t fileLength = -1;
  ReleaseMarks marks;  // the answer's own
};

StartPlan PlanStart(const HttpHead& head, const StartContext& context);

// The value of the Content-Length fields (RFC 9112, 6.3): -1 when there is
// none; *valid false when one is no decimal number, does not fit 63 bits, or
// several disagree (a list of one repeated value is one value).
std::int64_t ContentLength(const HttpHead& head, bool* valid);
// The marks of the release an answer carries: its ETag and Last-Modified.
ReleaseMarks MarksOf(const HttpHead& head);
// The pause a Retry-After field asks for (RFC 9110, 10.2.3), at most
// kMostRetryAfterMs: delay seconds, or a date taken against the answer's own
// Date field (so that our clock and the server's need not agree); 0 when
// there is none, or a date without a Date to measure it from.
constexpr std::uint32_t kMostRetryAfterMs = 30 * 1000;
std::uint32_t RetryAfterMs(const HttpHead& head);
// A status that asks to come back later (5xx, 429): retried within the budget.
inline bool BusyStatus(std::int32_t status) { return status >= 500 || status == 429; }
