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
  const std::int64_t remote = facts.remote;
  // With no known length, or longer than the remote file, the kept bytes
  // prove nothing.
  if (!facts.resume || local < 0) return Afresh();
  if (local > 0 && (remote < 0 || local > remote)) return Afresh();
  ResumePlan plan;
  plan.action = StagingAction::kContinue;
  plan.offset = local;
  if (local == 0) return plan;

  if (facts.recorded) {
    if (!facts.validatorAsked) return Ask(StagingAction::kAskValidator);
    const ResumeRecord& record = facts.record;
    // Begun from another release than the server has now.
    const bool changed = (record.length >= 0 && record.length != remote) ||
                         (!record.validator.empty() && !facts.validator.empty() &&
                          record.validator != facts.validator);
    // A whole file is taken only when it is provably still the current one
    // (or its pinned digest says so, below).
    const bool unproven =
        local == remote && (record.validator.empty() || facts.validator.empty());
    if (changed || (unproven && !facts.pinned)) return Afresh();
    plan.resumeCheck = true;
  }
  if (local == remote) {
    plan.action = StagingAction::kTakeWhole;
    if (facts.pinned) {
      // A whole file with a pinned digest: its bytes decide.
      if (!facts.digestChecked) return Ask(StagingAction::kCheckDigest);
      if (!facts.digestMatches) return Afresh(plan.resumeCheck);
      plan.wholeProven = true;
    }
  }
  return plan;
}

bool StartsExplicitly(std::int64_t offset, std::int64_t remote, bool startFromZero,
                      bool startWhenComplete) {
  const bool complete = remote >= 0 && offset == remote;
  return (offset > 0 || startFromZero) && (!complete || startWhenComplete);
}

bool MustStartOver(std::int64_t offset, std::int64_t remote, std::int64_t started) {
  return started == 0 && offset > 0 && offset != remote;
}
