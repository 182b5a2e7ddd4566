#include "net/fetch_plan.h"

namespace {

ResumePlan Afresh(bool resumeCheck = false) {
  ResumePlan plan;
  plan.resumeCheck = resumeCheck;
  return plan;
}

ResumePlan Ask(StagingAction action) {
  ResumePlan plan;
  plan.action = action;
  return plan;
}

}  // namespace

ResumePlan PlanResume(const ResumeFacts& facts) {
  const std::int64_t local = facts.local;
  if (!facts.resume || local < 0) return Afresh();
  ResumePlan plan;
  plan.action = StagingAction::kContinue;
  plan.offset = local;
  if (local == 0) return plan;
  // Bytes without a record (an older updater's, a user's copy) prove
  // nothing: neither their release nor their length can be checked.
  if (!facts.recorded) return Afresh();

  const ResumeRecord& record = facts.record;
  // Longer than the file it began: not a prefix of that release.
  if (record.length >= 0 && local > record.length) return Afresh();
  plan.resumeCheck = true;
  if (local != record.length) {
    // A part without marks: nothing could show the rest to be of its
    // release, and without a pin nothing would find the two spliced.
    if (record.marks.empty() && !facts.pinned) return Afresh();
    return plan;
  }
  plan.action = StagingAction::kTakeWhole;
  if (facts.pinned) {
    // A whole file with a pinned digest: its bytes decide.
    if (!facts.digestChecked) return Ask(StagingAction::kCheckDigest);
    if (!facts.digestMatches) return Afresh(plan.resumeCheck);
    plan.wholeProven = true;
  } else if (record.marks.empty()) {
    // Nothing could prove a whole file still the current release.
    return Afresh();
  }
  return plan;
}

bool MustStartOver(std::int64_t offset, std::int64_t started) {
  return started == 0 && offset > 0;
}
