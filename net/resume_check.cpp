#include "net/resume_check.h"

#include <limits>
#include <string_view>

#include "platform/text.h"

namespace {

bool IsWeak(std::string_view etag) { return etag.compare(0, 2, "W/") == 0; }

std::string_view OpaqueTag(std::string_view etag) {
  return IsWeak(etag) ? etag.substr(2) : etag;
}

// The length of "bytes */LENGTH", the Content-Range of a 416; -1 for another.
std::int64_t UnsatisfiedLength(std::string_view value) {
  value = text::TrimSpaceTab(value);
  if (!text::StartsWithNoCase(value, "bytes */")) return -1;
  std::int64_t length = -1;
  return text::ParseLength(value.substr(8), &length) ? length : -1;
}

// A Content-Range value "bytes FIRST-LAST/TOTAL" (RFC 9110, 14.4): false
// when it names no such range (a backwards one included); *total is -1 for
// "*" (unknown).
bool ParseContentRange(std::string_view value, std::int64_t* first, std::int64_t* total) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  value = text::TrimSpaceTab(value);
  if (!text::StartsWithNoCase(value, "bytes") || value.size() < 6 ||
      !text::IsSpaceOrTab(value[5]))
    return false;
  value = text::TrimSpaceTab(value.substr(5));
  std::uint64_t from = 0, to = 0, all = 0;
  std::size_t used = 0;
  if (!text::ParseDecimalPrefix(value, &from, &used) || from > kMax || used >= value.size() ||
      value[used] != '-')
    return false;
  value.remove_prefix(used + 1);
  if (!text::ParseDecimalPrefix(value, &to, &used) || to < from || used >= value.size() ||
      value[used] != '/')
    return false;
  value.remove_prefix(used + 1);
  if (value == "*") {
    *total = -1;
  } else if (text::ParseDecimal(value, &all) && all <= kMax && all > to) {
    *total = static_cast<std::int64_t>(all);
  } else {
    return false;
  }
  *first = static_cast<std::int64_t>(from);
  return true;
}

StartJudgement Verdict(StartVerdict verdict, const char* why, std::int64_t total = -1) {
  return StartJudgement{verdict, total, why};
}

}  // namespace

std::string ReleaseMarks::IfRange() const {
  if (!etag.empty() && !IsWeak(etag)) return etag;
  return modified;
}

bool AnotherRelease(const ReleaseMarks& kept, const ReleaseMarks& now) {
  if (!kept.etag.empty() && !now.etag.empty() && OpaqueTag(kept.etag) != OpaqueTag(now.etag))
    return true;
  return !kept.modified.empty() && !now.modified.empty() && kept.modified != now.modified;
}

bool SameReleaseShown(const ReleaseMarks& kept, const ReleaseMarks& now) {
  const bool shared = (!kept.etag.empty() && !now.etag.empty()) ||
                      (!kept.modified.empty() && !now.modified.empty());
  return shared && !AnotherRelease(kept, now);
}

StartJudgement JudgeStart(const ResumeAsk& ask, const StartAnswer& answer) {
  using V = StartVerdict;
  const std::int32_t status = answer.status;
  const bool resuming = ask.offset > 0;
  std::int64_t first = -1;
  std::int64_t total = -1;
  const bool ranged = !answer.contentRange.empty() &&
                      ParseContentRange(answer.contentRange, &first, &total);
  if (status == 200) {
    // The whole file, whatever was asked; a Content-Range beside it would
    // say otherwise.
    if (!answer.contentRange.empty() && (!ranged || first != 0))
      return Verdict(resuming ? V::kStartAfresh : V::kRefused, "a 200 naming another range");
    return resuming ? Verdict(V::kWholeFile, "whole file to a range") : Verdict(V::kTake, "");
  }
  if (status == 206) {
    if (!resuming) {
      // A part that the whole file was asked for: of a total we do not
      // know, nothing says where the file ends.
      if (!ranged || first != 0) return Verdict(V::kRefused, "range not from the start");
      if (total < 0) return Verdict(V::kRefused, "part of an unknown total");
      return Verdict(V::kTake, "", total);
    }
    // The rest of the kept release only: anything else either proves
    // another release or is a range the kept bytes can never be continued
    // with (webfs answers a range at a file's end with "bytes 1-0/1").
    if (!ranged) return Verdict(V::kStartAfresh, "no usable Content-Range");
    if (first != ask.offset) return Verdict(V::kStartAfresh, "range starts elsewhere");
    if (total < 0) return Verdict(V::kStartAfresh, "part of an unknown total");
    if (ask.length >= 0 && total != ask.length) return Verdict(V::kStartAfresh, "another total");
    if (AnotherRelease(ask.marks, answer.marks))
      return Verdict(V::kStartAfresh, "another release");
    if (ask.marksRequired && !SameReleaseShown(ask.marks, answer.marks))
      return Verdict(V::kStartAfresh, "no mark shows the kept release");
    return Verdict(V::kTake, "", total);
  }
  if (status == 416 && resuming) {
    // A range that starts exactly at the end of the file (RFC 9110,
    // 15.5.17: "bytes */LENGTH"): nothing is missing, when the file is
    // still the kept release of its length.
    const std::int64_t length = UnsatisfiedLength(answer.contentRange);
    if (length != ask.offset || (ask.length >= 0 && ask.length != length))
      return Verdict(V::kStartAfresh, "416 of another length");
    if (AnotherRelease(ask.marks, answer.marks))
      return Verdict(V::kStartAfresh, "416 of another release");
    if (ask.marksRequired && !SameReleaseShown(ask.marks, answer.marks))
      return Verdict(V::kStartAfresh, "416 without a mark of the kept release");
    return Verdict(V::kNothingLeft, "nothing left");
  }
  if (status >= 200 && status <= 299) return Verdict(V::kNoFile, "no file in the answer");
  if (status == 304) return Verdict(V::kNotModified, "not modified without a condition");
  return Verdict(V::kFailed, "");
}

bool FtpContinues(const ResumeAsk& ask, std::int64_t size, const ReleaseMarks& now) {
  if (ask.offset <= 0) return true;
  if (size < 0 || ask.offset > size || (ask.length >= 0 && ask.length != size)) return false;
  return ask.marksRequired ? SameReleaseShown(ask.marks, now) : !AnotherRelease(ask.marks, now);
}
