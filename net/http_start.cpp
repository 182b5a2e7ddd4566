#include "net/http_start.h"

#include <string_view>

#include "net/http_errors.h"
#include "platform/text.h"

namespace {

// Seconds since 1970 of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT",
// RFC 9110, 5.6.7); false for another form.
bool ParseHttpDate(std::string_view value, std::int64_t* seconds) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  value = text::TrimSpaceTab(value);
  if (value.size() != 29 || value[3] != ',' || value.substr(25) != " GMT") return false;
  const auto number = [&](std::size_t at, std::size_t digits, std::int64_t* out) {
    std::uint64_t n = 0;
    if (!text::ParseDecimal(value.substr(at, digits), &n)) return false;
    *out = static_cast<std::int64_t>(n);
    return true;
  };
  std::int64_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
  const std::string_view monthName = value.substr(8, 3);
  std::int64_t month = 0;
  while (month < 12 && monthName != std::string_view(kMonths + 3 * month, 3)) ++month;
  if (month == 12 || !number(5, 2, &day) || !number(12, 4, &year) || !number(17, 2, &hour) ||
      !number(20, 2, &minute) || !number(23, 2, &second) || value[19] != ':' || value[22] != ':' ||
      day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  // Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
  const std::int64_t y = year - (month < 2 ? 1 : 0);
  const std::int64_t era = y / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * ((month + 10) % 12) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const std::int64_t days = era * 146097 + dayOfEra - 719468;
  *seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

// A refusal with the code that says why.
StartPlan Refuse(StartPlan plan, std::int32_t code, std::string message) {
  plan.action = StartAction::kRefuse;
  plan.code = code;
  plan.message = std::move(message);
  return plan;
}

// Refuses an answer that the resume check did not take.
StartPlan RefuseAnswer(const HttpHead& head, const StartJudgement& judged,
                       const StartContext& context, StartPlan plan) {
  const std::int32_t status = head.status;
  std::string message = "retcode=" + std::to_string(status);
  if (*judged.why) message += std::string(",") + judged.why;
  message += ",fail";
  switch (judged.verdict) {
    case StartVerdict::kNoFile:
      plan.statusIsCause = true;
      return Refuse(plan, http_error::kNoFile, message);
    case StartVerdict::kNotModified:
      return Refuse(plan, http_error::kNotModified, message);
    case StartVerdict::kWholeFile:
    case StartVerdict::kStartAfresh:
      // Proof that the kept bytes cannot be continued here: they go.
      plan.cannotContinue = true;
      if (status == 416) break;
      return Refuse(plan, http_error::kRangeNotHonoured, message);
    case StartVerdict::kRefused:
      return Refuse(plan, http_error::kRangeNotHonoured, message);
    default:
      if (status == 401 && context.loginSent) {
        plan.action = StartAction::kLoginRefused;
        return plan;
      }
      break;
  }
  if (BusyStatus(status)) {
    plan.busy = true;
    plan.retryAfterMs = RetryAfterMs(head);
  }
  plan.statusIsCause = true;
  return Refuse(plan, http_error::kRetrievalStatus, message);
}

// What an answer that is the probe's too settles before the retrieval's
// judgement: true with the final plan in *plan. The whole file to a range
// becomes the retrieval from byte 0 in *judged.
bool PlanProbe(const HttpHead& head, const StartContext& context, StartJudgement* judged,
               StartPlan* plan) {
  const std::int32_t status = head.status;
  // An answer without the file fails the open with its own words.
  if (judged->verdict == StartVerdict::kNoFile || judged->verdict == StartVerdict::kNotModified) {
    plan->probeFailed = true;
    *plan = RefuseAnswer(head, *judged, context, *plan);
    return true;
  }
  // A busy server is there and answers for the retrieval: that start
  // fails for now, retried within the budget. Any 416 to a range is
  // judged as the retrieval's.
  if (status < 200 ||
      (status > 299 && !(status == 416 && plan->offset > 0) && !BusyStatus(status))) {
    plan->action = StartAction::kProbeStatus;
    return true;
  }
  // The whole file to a range (a server without ranges, or another release
  // than If-Range named): proof that the kept bytes cannot be continued,
  // and already the retrieval from byte 0.
  if (judged->verdict == StartVerdict::kWholeFile) {
    plan->wholeFile = plan->cannotContinue = true;
    plan->offset = 0;
    judged->verdict = StartVerdict::kTake;
  }
  return false;
}

// The body's framing of a taken answer into *plan; false with the refusal
// there when the answer's codings or length cannot be read.
bool PlanFraming(const HttpHead& head, StartPlan* plan) {
  // Only the chunked coding is decoded (RFC 9112, 6.1): it wins over any
  // Content-Length; any other coding would reach the file.
  bool chunked = false;
  for (const std::string& coding : head.List("Transfer-Encoding")) {
    if (!text::EqualsNoCase(coding, "chunked")) {
      *plan = Refuse(*plan, http_error::kTransferCoding, "transfer coding not supported,fail");
      return false;
    }
    chunked = true;
  }
  // We asked for identity: compressed bytes must never become the file.
  for (const std::string& coding : head.List("Content-Encoding")) {
    if (!text::EqualsNoCase(coding, "identity")) {
      *plan = Refuse(*plan, http_error::kContentEncoding, "content coding not supported,fail");
      return false;
    }
  }
  bool validLength = true;
  const std::int64_t contentLength = ContentLength(head, &validLength);
  if (chunked) {
    plan->framing = BodyFraming::kChunked;
  } else if (!validLength) {
    *plan = Refuse(*plan, http_error::kBadLength, "invalid Content-Length,fail");
    return false;
  } else if (contentLength >= 0) {
    plan->framing = BodyFraming::kLength;
    plan->bodyLength = contentLength;
  }
  return true;
}

}  // namespace

StartPlan PlanStart(const HttpHead& head, const StartContext& context) {
  StartPlan plan;
  plan.offset = context.ask.offset;
  plan.marks = MarksOf(head);
  const HttpField* contentRange = head.Find("Content-Range");
  StartJudgement judged = JudgeStart(
      context.ask, {head.status, contentRange ? contentRange->value : std::string(), plan.marks});
  if (context.probing && PlanProbe(head, context, &judged, &plan)) return plan;
  if (judged.verdict == StartVerdict::kNothingLeft) {
    plan.action = StartAction::kNothingLeft;
    plan.framing = BodyFraming::kLength;
    plan.tellsFileLength = true;
    plan.fileLength = plan.offset;
    return plan;
  }
  if (judged.verdict != StartVerdict::kTake) return RefuseAnswer(head, judged, context, plan);
  if (!PlanFraming(head, &plan)) return plan;
  // The retrieval's own length decides, not the probe's: a HEAD may
  // disagree with its GET, or the file may have changed in between. A
  // part's total is the file's length: what follows the part is asked for
  // when it ends.
  if (plan.offset == 0 && head.status != 206) {
    plan.tellsFileLength = true;
    plan.fileLength = plan.framing == BodyFraming::kLength ? plan.bodyLength : -1;
  } else if (judged.total >= 0) {
    plan.tellsFileLength = true;
    plan.fileLength = judged.total;
  }
  plan.action = StartAction::kTake;
  return plan;
}

std::int64_t ContentLength(const HttpHead& head, bool* valid) {
  *valid = true;
  std::int64_t length = -1;
  for (const std::string& element : head.List("Content-Length")) {
    std::int64_t value = 0;
    if (!text::ParseLength(element, &value) || (length >= 0 && value != length)) {
      *valid = false;
      return -1;
    }
    length = value;
  }
  return length;
}

std::uint32_t RetryAfterMs(const HttpHead& head) {
  const HttpField* field = head.Find("Retry-After");
  if (!field) return 0;
  std::int64_t seconds = 0;
  std::uint64_t delay = 0;
  if (text::ParseDecimal(text::TrimSpaceTab(field->value), &delay)) {
    seconds = delay > kMostRetryAfterMs / 1000 ? kMostRetryAfterMs / 1000
                                               : static_cast<std::int64_t>(delay);
  } else {
    const HttpField* date = head.Find("Date");
    std::int64_t at = 0, now = 0;
    if (!date || !ParseHttpDate(field->value, &at) || !ParseHttpDate(date->value, &now)) return 0;
    seconds = at - now;
  }
  if (seconds <= 0) return 0;
  return seconds >= kMostRetryAfterMs / 1000 ? kMostRetryAfterMs
                                             : static_cast<std::uint32_t>(seconds * 1000);
}

ReleaseMarks MarksOf(const HttpHead& head) {
  ReleaseMarks marks;
  const HttpField* etag = head.Find("ETag");
  if (etag && !text::HoldsControlByte(etag->value)) marks.etag = etag->value;
  const HttpField* modified = head.Find("Last-Modified");
  if (modified && !text::HoldsControlByte(modified->value)) marks.modified = modified->value;
  return marks;
}

