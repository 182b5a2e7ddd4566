// The resume decision of a fetch, as a table: what a staging file, its
// record, the server's length and validator and a pin make the fetch do,
// and which costly fact it asks for first.
#include <gtest/gtest.h>

#include <string>

#include "net/fetch_plan.h"

namespace {

constexpr std::int64_t kLength = 5000;

// The facts once every question is answered; each case changes a few.
ResumeFacts Facts(std::int64_t local, std::int64_t remote = kLength) {
  ResumeFacts f;
  f.local = local;
  f.remote = remote;
  return f;
}

ResumeFacts Recorded(ResumeFacts f, std::int64_t length, const std::string& kept,
                     const std::string& now) {
  f.recorded = true;
  f.record = {length, kept};
  f.validatorAsked = true;
  f.validator = now;
  return f;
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

TEST(ResumePlanTest, DecidesWhatTheStagingFileBecomes) {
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
      {"an empty file, remote length unknown", Facts(0, -1), A::kContinue, 0, false, false},
      {"a prefix without record continues", Facts(2000), A::kContinue, 2000, false, false},
      {"remote length unknown", Facts(2000, -1), A::kStartAfresh, 0, false, false},
      {"longer than the remote file", Facts(kLength + 1), A::kStartAfresh, 0, false, false},
      {"a whole file without record is taken", Facts(kLength), A::kTakeWhole, kLength, false,
       false},
      {"a recorded prefix of the same release", Recorded(Facts(2000), kLength, "\"v1\"", "\"v1\""),
       A::kContinue, 2000, true, false},
      {"a recorded prefix, the server names no validator",
       Recorded(Facts(2000), kLength, "\"v1\"", ""), A::kContinue, 2000, true, false},
      {"a recorded prefix of another release", Recorded(Facts(2000), kLength, "\"v1\"", "\"v2\""),
       A::kStartAfresh, 0, false, false},
      {"a recorded prefix of another length", Recorded(Facts(2000), kLength + 7, "\"v1\"", "\"v1\""),
       A::kStartAfresh, 0, false, false},
      {"a record of unknown length", Recorded(Facts(2000), -1, "\"v1\"", "\"v1\""), A::kContinue,
       2000, true, false},
      {"a whole recorded file proven by its validator",
       Recorded(Facts(kLength), kLength, "\"v1\"", "\"v1\""), A::kTakeWhole, kLength, true, false},
      {"a whole recorded file, no validator kept", Recorded(Facts(kLength), kLength, "", "\"v1\""),
       A::kStartAfresh, 0, false, false},
      {"a whole recorded file, none from the server",
       Recorded(Facts(kLength), kLength, "\"v1\"", ""), A::kStartAfresh, 0, false, false},
      {"an unproven whole file that matches its pin",
       Pinned(Recorded(Facts(kLength), kLength, "", ""), true), A::kTakeWhole, kLength, true, true},
      {"an unproven whole file that misses its pin",
       Pinned(Recorded(Facts(kLength), kLength, "", ""), false), A::kStartAfresh, 0, true, false},
      {"a whole file without record that matches its pin", Pinned(Facts(kLength), true),
       A::kTakeWhole, kLength, false, true},
      {"a whole file without record that misses its pin", Pinned(Facts(kLength), false),
       A::kStartAfresh, 0, false, false},
      {"a pinned prefix is not hashed here", Pinned(Facts(2000), false), A::kContinue, 2000, false,
       false},
      {"another release is not saved by its pin",
       Pinned(Recorded(Facts(kLength), kLength, "\"v1\"", "\"v2\""), true), A::kStartAfresh, 0,
       false, false},
      {"an empty remote file and an empty staging file", Facts(0, 0), A::kContinue, 0, false,
       false},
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

// An FTP server answers the validator on the wire, and a digest reads the
// whole file: each is asked for only where it can change the outcome.
TEST(ResumePlanTest, AsksForTheValidatorAndTheDigestOnlyWhereTheyDecide) {
  using A = StagingAction;
  ResumeFacts unasked = Facts(2000);
  unasked.recorded = true;
  unasked.record = {kLength, "\"v1\""};
  EXPECT_EQ(PlanResume(unasked).action, A::kAskValidator);

  ResumeFacts whole = unasked;
  whole.local = kLength;
  whole.pinned = true;
  EXPECT_EQ(PlanResume(whole).action, A::kAskValidator) << "the record is checked first";
  whole.validatorAsked = true;
  whole.validator = "\"v1\"";
  EXPECT_EQ(PlanResume(whole).action, A::kCheckDigest);

  ResumeFacts pinnedNoRecord = Facts(kLength);
  pinnedNoRecord.pinned = true;
  EXPECT_EQ(PlanResume(pinnedNoRecord).action, A::kCheckDigest);

  // Where the kept bytes cannot be used anyway, nothing is asked.
  struct Case {
    const char* what;
    std::int64_t local, remote;
    bool resume;
  } neverAsked[] = {
      {"no staging file", -1, kLength, true},
      {"longer than the remote file", kLength + 1, kLength, true},
      {"remote length unknown", 2000, -1, true},
      {"resuming switched off", 2000, kLength, false},
  };
  for (const Case& c : neverAsked) {
    SCOPED_TRACE(c.what);
    ResumeFacts f = unasked;
    f.pinned = true;
    f.local = c.local;
    f.remote = c.remote;
    f.resume = c.resume;
    EXPECT_EQ(PlanResume(f).action, A::kStartAfresh);
  }
  ResumeFacts empty = unasked;
  empty.local = 0;
  EXPECT_EQ(PlanResume(empty).action, A::kContinue) << "an empty file holds nothing to check";
}

TEST(ResumePlanTest, StartsAndStartsOverAsTheRhythmAndTheServerSay) {
  struct Start {
    std::int64_t offset, remote;
    bool fromZero, whenComplete, starts;
  } starts[] = {
      {0, kLength, true, true, true},      {0, kLength, false, true, false},
      {2000, kLength, false, false, true}, {kLength, kLength, true, false, false},
      {kLength, kLength, true, true, true}, {0, 0, true, false, false},
      {0, -1, true, false, true},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(std::to_string(s.offset) + " of " + std::to_string(s.remote));
    EXPECT_EQ(StartsExplicitly(s.offset, s.remote, s.fromZero, s.whenComplete), s.starts);
  }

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
      {"refused on a whole file: nothing is missing", kLength, 0, false},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(MustStartOver(a.offset, kLength, a.started), a.over);
  }
}

}  // namespace
