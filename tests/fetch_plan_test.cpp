// The resume decision of a fetch, as a table: what a staging file, its
// record and a pin make the fetch ask of the server before it opens, and
// which costly fact (the digest of a whole kept file) it asks for first.
#include <gtest/gtest.h>

#include <string>

#include "net/fetch_plan.h"

namespace {

constexpr std::int64_t kLength = 5000;

ResumeFacts Facts(std::int64_t local) {
  ResumeFacts f;
  f.local = local;
  return f;
}

ResumeFacts Recorded(ResumeFacts f, std::int64_t length, const ReleaseMarks& marks) {
  f.recorded = true;
  f.record = {length, marks};
  return f;
}

ResumeFacts Recorded(ResumeFacts f, std::int64_t length, const std::string& etag) {
  return Recorded(f, length, ReleaseMarks{etag, ""});
}

ResumeFacts Pinned(ResumeFacts f, bool matches) {
  f.pinned = true;
  f.digestChecked = true;
  f.digestMatches = matches;
  return f;
}

ResumeFacts NotResuming(ResumeFacts f) {
  f.resume = false;
  return f;
}

TEST(ResumePlanTest, DecidesWhereTheOneRequestStartsAndWhatItChecks) {
  using A = StagingAction;
  struct Case {
    const char* what;
    ResumeFacts facts;
    A action;
    std::int64_t offset;
    bool resumeCheck;
    bool wholeProven;
  } cases[] = {
      {"no staging file", Facts(-1), A::kStartAfresh, 0, false, false},
      {"resuming switched off", NotResuming(Facts(2000)), A::kStartAfresh, 0, false, false},
      {"an empty file is kept and begun", Facts(0), A::kContinue, 0, false, false},
      {"an empty file with a record holds nothing to check", Recorded(Facts(0), kLength, "\"v1\""),
       A::kContinue, 0, false, false},
      // Bytes that no record tells of (an older updater's, a user's copy)
      // could be any release of any length.
      {"a prefix without record", Facts(2000), A::kStartAfresh, 0, false, false},
      {"a recorded prefix continues with its check", Recorded(Facts(2000), kLength, "\"v1\""),
       A::kContinue, 2000, true, false},
      {"a record of unknown length", Recorded(Facts(2000), -1, "\"v1\""), A::kContinue, 2000, true,
       false},
      // Nothing could show the rest to be of the kept release.
      {"a prefix whose record holds no mark", Recorded(Facts(2000), kLength, ""),
       A::kStartAfresh, 0, false, false},
      {"a prefix of unknown length whose record holds no mark", Recorded(Facts(2000), -1, ""),
       A::kStartAfresh, 0, false, false},
      {"longer than its recorded release", Recorded(Facts(kLength + 1), kLength, "\"v1\""),
       A::kStartAfresh, 0, false, false},
      // Whole by its record: the range at its end asks the server to say so.
      {"a whole recorded file", Recorded(Facts(kLength), kLength, "\"v1\""), A::kTakeWhole,
       kLength, true, false},
      {"a whole recorded file known by its date",
       Recorded(Facts(kLength), kLength, ReleaseMarks{"", "Wed, 21 Oct 2026 07:28:00 GMT"}),
       A::kTakeWhole, kLength, true, false},
      {"a whole recorded file, no marks kept", Recorded(Facts(kLength), kLength, ""),
       A::kStartAfresh, 0, false, false},
      {"an unproven whole file that matches its pin",
       Pinned(Recorded(Facts(kLength), kLength, ""), true), A::kTakeWhole, kLength, true, true},
      {"an unproven whole file that misses its pin",
       Pinned(Recorded(Facts(kLength), kLength, ""), false), A::kStartAfresh, 0, true, false},
      {"a pinned prefix is not hashed here", Pinned(Recorded(Facts(2000), kLength, ""), false),
       A::kContinue, 2000, true, false},
      {"a pinned file without record is not hashed here", Pinned(Facts(kLength), false),
       A::kStartAfresh, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ResumePlan plan = PlanResume(c.facts);
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.offset, c.offset);
    EXPECT_EQ(plan.resumeCheck, c.resumeCheck);
    EXPECT_EQ(plan.wholeProven, c.wholeProven);
  }
}

// A digest reads the whole file: it is asked for only where it decides.
TEST(ResumePlanTest, AsksForTheDigestOnlyForAWholePinnedFile) {
  ResumeFacts whole = Recorded(Facts(kLength), kLength, "\"v1\"");
  whole.pinned = true;
  EXPECT_EQ(PlanResume(whole).action, StagingAction::kCheckDigest);
  struct Case {
    const char* what;
    std::int64_t local;
    bool resume;
  } neverAsked[] = {
      {"no staging file", -1, true},
      {"an empty file", 0, true},
      {"a prefix", 2000, true},
      {"longer than the record", kLength + 1, true},
      {"resuming switched off", kLength, false},
  };
  for (const Case& c : neverAsked) {
    SCOPED_TRACE(c.what);
    ResumeFacts f = whole;
    f.local = c.local;
    f.resume = c.resume;
    EXPECT_NE(PlanResume(f).action, StagingAction::kCheckDigest);
  }
}

TEST(ResumePlanTest, OnlyProofStartsOver) {
  struct Answer {
    const char* what;
    std::int64_t offset, started;
    bool over;
  } answers[] = {
      {"proven impossible in the middle", 2000, 0, true},
      // A busy server, a dropped connection: the kept bytes are still good.
      {"failed for now in the middle", 2000, -1, false},
      {"granted in the middle", 2000, 1, false},
      {"refused at 0: the reads start it", 0, 0, false},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(MustStartOver(a.offset, a.started), a.over);
  }
}

}  // namespace
