// Whether an answer continues a kept file, as tables: what a resume asks
// If-Range to name, which marks prove another release, and the verdict on
// each answer to a start from 0 or from a kept file's end.
#include <gtest/gtest.h>

#include <string>

#include "net/resume_check.h"

namespace {

// kDate and kLater are two different HTTP times; the tables only compare them for equality, with
// kLater marking a release that differs from the one kept.
const std::string kDate = "Wed, 21 Oct 2026 07:28:00 GMT";
const std::string kLater = "Thu, 22 Oct 2026 09:00:00 GMT";

// If-Range takes only a strong tag, so a weak tag falls back to the date, and a weak tag with no
// date yields an empty If-Range. An empty value means a resume has nothing to send.
TEST(ResumeCheckTest, IfRangeNamesTheStrongTagElseTheDate) {
  struct Case {
    const char* what;
    // ReleaseMarks is built as {entity tag, date}, judging by the rows; either part may be empty.
    ReleaseMarks marks;
    std::string ifRange;
  } cases[] = {
      {"a strong tag and a date", {"\"v1\"", kDate}, "\"v1\""},
      {"a weak tag and a date", {"W/\"v1\"", kDate}, kDate},
      {"a weak tag alone", {"W/\"v1\"", ""}, ""},
      {"a date alone", {"", kDate}, kDate},
      {"nothing", {"", ""}, ""},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the row's description to every failure inside the loop, so a failing row
    // can be told from the others.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.marks.IfRange(), c.ifRange);
  }
}

// A shared mark that differs is enough: a matching tag does not save a changed date. A mark only
// one side carries is never compared. The tag test is the weak one, so W/ is ignored.
TEST(ResumeCheckTest, AnyMarkThatDiffersProvesAnotherRelease) {
  struct Case {
    const char* what;
    ReleaseMarks kept, now;
    bool another;
  } cases[] = {
      {"the same strong tag", {"\"v1\"", ""}, {"\"v1\"", ""}, false},
      {"another strong tag", {"\"v1\"", ""}, {"\"v2\"", ""}, true},
      // The weak comparison (RFC 9110, 8.8.3.2): a server that serves a
      // strong tag weakened (compressing proxies do) names the same bytes.
      {"a weak and a strong form of one tag", {"W/\"v1\"", ""}, {"\"v1\"", ""}, false},
      {"another weak tag", {"W/\"v1\"", ""}, {"W/\"v2\"", ""}, true},
      {"the same date", {"", kDate}, {"", kDate}, false},
      {"another date", {"", kDate}, {"", kLater}, true},
      {"the same tag, another date", {"W/\"v1\"", kDate}, {"W/\"v1\"", kLater}, true},
      // What one side lacks proves nothing.
      {"a tag kept, only a date now", {"\"v1\"", ""}, {"", kLater}, false},
      {"nothing kept", {"", ""}, {"\"v2\"", kLater}, false},
      {"nothing now", {"\"v1\"", kDate}, {"", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AnotherRelease(c.kept, c.now), c.another);
  }
}

// Each ResumeAsk reads as {kept bytes, recorded total (-1 unknown), kept marks}. The verdict turns
// on the status first, then on the Content-Range and the marks.
TEST(ResumeCheckTest, JudgesEachAnswerToAStart) {
  using V = StartVerdict;
  // Nothing kept and no length recorded, so no marks can prove another release.
  const ResumeAsk fromStart{0, -1, {}};
  // 10 of 32 bytes kept: a 206 must be "bytes 10-31/32" to continue.
  const ResumeAsk rest{10, 32, {"\"v1\"", kDate}};
  const ResumeAsk whole{32, 32, {"\"v1\"", kDate}};
  // The record lacks a length, so a 206's total is taken as it comes. A 416 counts as the end only
  // when its length equals the 10 kept bytes.
  const ResumeAsk unknownLength{10, -1, {"", kDate}};
  struct Case {
    const char* what;
    ResumeAsk ask;
    StartAnswer answer;
    V verdict;
    // total is checked only for kTake rows. There a 206 gives the number after the slash (e.g.
    // "bytes 10-99/100" gives 100), and a 200 gives -1.
    std::int64_t total;
  } cases[] = {
      {"200 from the start", fromStart, {200, "", {}}, V::kTake, -1},
      {"200 naming a range from 0", fromStart, {200, "bytes 0-31/32", {}}, V::kTake, -1},
      {"200 naming another range", fromStart, {200, "bytes 5-31/32", {}}, V::kRefused, -1},
      {"a part from 0 of a known total", fromStart, {206, "bytes 0-9/32", {}}, V::kTake, 32},
      {"a part from 0 of an unknown total", fromStart, {206, "bytes 0-9/*", {}}, V::kRefused, -1},
      {"a part from elsewhere", fromStart, {206, "bytes 5-9/32", {}}, V::kRefused, -1},
      // Only a 200 or a 206 carries the file.
      {"204", fromStart, {204, "", {}}, V::kNoFile, -1},
      {"205", fromStart, {205, "", {}}, V::kNoFile, -1},
      {"203", fromStart, {203, "", {}}, V::kNoFile, -1},
      {"204 to a range", rest, {204, "", {}}, V::kNoFile, -1},
      {"304", fromStart, {304, "", {}}, V::kNotModified, -1},
      {"304 to a range", rest, {304, "", {}}, V::kNotModified, -1},
      {"404", fromStart, {404, "", {}}, V::kFailed, -1},
      {"503 to a range", rest, {503, "", {}}, V::kFailed, -1},
      {"416 from the start", fromStart, {416, "bytes */0", {}}, V::kFailed, -1},

      {"the rest of the release", rest, {206, "bytes 10-31/32", {"\"v1\"", kDate}}, V::kTake, 32},
      {"the rest, its marks left out", rest, {206, "bytes 10-31/32", {}}, V::kTake, 32},
      {"the rest, a record of unknown length", unknownLength, {206, "bytes 10-99/100", {"", kDate}},
       V::kTake, 100},
      {"the whole file to a range", rest, {200, "", {"\"v2\"", ""}}, V::kWholeFile, -1},
      {"another tag", rest, {206, "bytes 10-31/32", {"\"v2\"", kDate}}, V::kStartAfresh, -1},
      {"another weak tag", rest, {206, "bytes 10-31/32", {"W/\"v2\"", ""}}, V::kStartAfresh, -1},
      {"another date", rest, {206, "bytes 10-31/32", {"", kLater}}, V::kStartAfresh, -1},
      {"another total", rest, {206, "bytes 10-39/40", {"\"v1\"", kDate}}, V::kStartAfresh, -1},
      // Ranges that can never continue the kept bytes.
      {"a range from elsewhere", rest, {206, "bytes 0-31/32", {}}, V::kStartAfresh, -1},
      {"a backwards range at a whole file's end", whole, {206, "bytes 32-31/32", {}},
       V::kStartAfresh, -1},
      {"a range of an unknown total", rest, {206, "bytes 10-31/*", {}}, V::kStartAfresh, -1},
      {"a 206 without Content-Range", rest, {206, "", {}}, V::kStartAfresh, -1},
      {"a 200 naming another range", rest, {200, "bytes 5-31/32", {}}, V::kStartAfresh, -1},

      {"416 at the end of the release", whole, {416, "bytes */32", {"\"v1\"", kDate}},
       V::kNothingLeft, -1},
      {"416 at the end, its marks left out", whole, {416, "bytes */32", {}}, V::kNothingLeft, -1},
      {"416 at the end, of another date", whole, {416, "bytes */32", {"", kLater}},
       V::kStartAfresh, -1},
      {"416 at the end, of another tag", whole, {416, "bytes */32", {"\"v2\"", ""}},
       V::kStartAfresh, -1},
      {"416 of another length", whole, {416, "bytes */40", {}}, V::kStartAfresh, -1},
      // A prefix's size is no file's length: the record's is.
      {"416 at a prefix's end", rest, {416, "bytes */10", {"\"v1\"", kDate}}, V::kStartAfresh, -1},
      {"416 of the whole length at a prefix's end", rest, {416, "bytes */32", {"\"v1\"", kDate}},
       V::kStartAfresh, -1},
      {"416 of an unknown length at a prefix's end", rest, {416, "bytes */*", {"\"v1\"", kDate}},
       V::kStartAfresh, -1},
      {"416 of a length at a prefix's end, a record of unknown length", unknownLength,
       {416, "bytes */32", {"", kDate}}, V::kStartAfresh, -1},
      {"416 of an unknown length, a record of unknown length", unknownLength,
       {416, "bytes */*", {"", kDate}}, V::kStartAfresh, -1},
      {"416 at the end, a record of unknown length", unknownLength, {416, "bytes */10", {}},
       V::kNothingLeft, -1},
      {"416 without Content-Range", whole, {416, "", {}}, V::kStartAfresh, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StartJudgement judged = JudgeStart(c.ask, c.answer);
    EXPECT_EQ(judged.verdict, c.verdict);
    // Other verdicts carry no meaningful total, so their -1 is never compared.
    if (c.verdict == V::kTake) {
      EXPECT_EQ(judged.total, c.total);
    }
  }
}

// FTP's SIZE and MDTM, asked before REST, decide as a 206's total and
// marks do.
TEST(ResumeCheckTest, FtpContinuesOnlyTheKeptRelease) {
  // Written in the form of an FTP MDTM reply; only whether two such texts match matters.
  const std::string mdtm = "20240101120000";
  struct Case {
    const char* what;
    ResumeAsk ask;
    // The SIZE reply; -1 means the server gave none, which blocks any continuation but not a start
    // from 0.
    std::int64_t size;
    std::string now;  // the MDTM time
    // For example, "smaller than the kept bytes" fails because SIZE 8 is below the 10 bytes kept,
    // even with no length recorded.
    bool continues;
  } cases[] = {
      {"from the start", {0, -1, {}}, -1, "", true},
      {"the same size and time", {10, 32, {"", mdtm}}, 32, mdtm, true},
      {"a whole kept file", {32, 32, {"", mdtm}}, 32, mdtm, true},
      {"no time now", {10, 32, {"", mdtm}}, 32, "", true},
      {"another time", {10, 32, {"", mdtm}}, 32, "20250101120000", false},
      {"another size", {10, 32, {"", mdtm}}, 40, mdtm, false},
      {"smaller than the kept bytes", {10, -1, {}}, 8, "", false},
      {"an unknown size", {10, 32, {"", mdtm}}, -1, mdtm, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The time is wrapped as the date part of the marks, so it is compared the same way an HTTP
    // date is.
    EXPECT_EQ(FtpContinues(c.ask, c.size, ReleaseMarks{"", c.now}), c.continues);
  }
}

// Kept bytes that no digest will check continue only on an answer whose
// marks show their release: a mark both sides carry, none that differs.
// The same answers without that need are the rows above.
TEST(ResumeCheckTest, WithoutADigestOnlyAMarkOfTheKeptReleaseContinues) {
  using V = StartVerdict;
  const std::string mdtm = "20240101120000";
  // The trailing true marks kept bytes that no digest will check. A continuation then needs a mark
  // that both sides carry and that agrees.
  const ResumeAsk tagged{10, 32, {"\"v1\"", ""}, true};
  const ResumeAsk dated{10, 32, {"", kDate}, true};
  const ResumeAsk unmarked{10, 32, {}, true};
  // The kept tag is weak and a date is kept too, so a 416 that repeats only the date still proves
  // the end.
  const ResumeAsk whole{32, 32, {"W/\"v1\"", kDate}, true};
  struct Case {
    const char* what;
    ResumeAsk ask;
    StartAnswer answer;
    V verdict;
  } cases[] = {
      {"the same tag", tagged, {206, "bytes 10-31/32", {"\"v1\"", kLater}}, V::kTake},
      {"the same tag, weak now", tagged, {206, "bytes 10-31/32", {"W/\"v1\"", ""}}, V::kTake},
      {"the same date", dated, {206, "bytes 10-31/32", {"\"v9\"", kDate}}, V::kTake},
      {"no mark answered", tagged, {206, "bytes 10-31/32", {}}, V::kStartAfresh},
      {"a date answered to a tag kept", tagged, {206, "bytes 10-31/32", {"", kDate}},
       V::kStartAfresh},
      {"no mark kept", unmarked, {206, "bytes 10-31/32", {"\"v1\"", kDate}}, V::kStartAfresh},
      {"416 at the end, the same date", whole, {416, "bytes */32", {"", kDate}}, V::kNothingLeft},
      {"416 at the end, no mark answered", whole, {416, "bytes */32", {}}, V::kStartAfresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JudgeStart(c.ask, c.answer).verdict, c.verdict);
  }
  // Without the trailing true, "no time now" continued in the table above. Here the missing time
  // means no mark is shared, so it must fail.
  struct FtpCase {
    const char* what;
    ResumeAsk ask;
    std::string now;
    bool continues;
  } ftpCases[] = {
      {"the same time", {10, 32, {"", mdtm}, true}, mdtm, true},
      {"no time now", {10, 32, {"", mdtm}, true}, "", false},
      {"no time kept", {10, 32, {}, true}, mdtm, false},
  };
  for (const FtpCase& c : ftpCases) {
    SCOPED_TRACE(c.what);
    // SIZE is always 32, equal to the recorded length, so only the time decides each row.
    EXPECT_EQ(FtpContinues(c.ask, 32, ReleaseMarks{"", c.now}), c.continues);
  }
}

}  // namespace
