// The resume decision of a fetch, without I/O: from what is known about the
// staging file and its record before anything is asked of the server, where
// the one request starts and what it checks. The server's answer to that
// request (the rest of the recorded release, nothing left of it, or proof
// that it cannot be continued) decides the rest: net/resume_check.h. The
// fetch hashes a whole kept file only when the plan says it needs its digest.
#pragma once

#include <cstdint>

#include "net/resume_check.h"

// The kept length and marks of a staging file's release (see net/fetch.h).
struct ResumeRecord {
  std::int64_t length = -1;
  ReleaseMarks marks;
};

struct ResumeFacts {
  bool resume = true;        // the front end continues staging files at all
  std::int64_t local = -1;   // the staging file's size; -1 none (or unknown)
  bool recorded = false;     // a record was read beside the staging file
  ResumeRecord record;
  bool pinned = false;       // a SHA-256 is pinned
  bool digestChecked = false;
  bool digestMatches = false;  // the whole kept file has the pinned digest
};

enum class StagingAction {
  kStartAfresh,   // an empty staging file, the transfer from byte 0
  kContinue,      // keep the file and continue at its size (0 for an empty one)
  kTakeWhole,     // keep the file: by its record it is the whole remote file
  kCheckDigest,   // hash the whole kept file, then plan again
};

struct ResumePlan {
  StagingAction action = StagingAction::kStartAfresh;
  std::int64_t offset = 0;    // where the transfer starts
  // The start asks for the rest of the recorded release only (the record's
  // marks and length); set as soon as the record passed, also when the
  // digest then refuses the file.
  bool resumeCheck = false;
  bool wholeProven = false;   // the kept whole file matched the pin: not hashed again
};

ResumePlan PlanResume(const ResumeFacts& facts);

// Whether a start at offset that the server answered with started (above 0
// granted, 0 proven impossible, below 0 failed for now: see StartTransferAt)
// makes the file start afresh. Only proof does: a busy server or a dropped
// connection leaves the kept bytes good.
bool MustStartOver(std::int64_t offset, std::int64_t started);
