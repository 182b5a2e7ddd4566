// The resume decision of a fetch, without I/O: from what is known about the
// staging file, its record and the server, what the fetch does before it
// reads. The fetch asks the costly facts (the server's validator, which an
// FTP server answers on the wire; the digest of a whole kept file) only
// when the plan says it needs them.
#pragma once

#include <cstdint>
#include <string>

// The kept length and validator of a staging file (see net/fetch.h).
struct ResumeRecord {
  std::int64_t length = -1;
  std::string validator;
};

struct ResumeFacts {
  bool resume = true;        // the front end continues staging files at all
  std::int64_t local = -1;   // the staging file's size; -1 none (or unknown)
  std::int64_t remote = -1;  // the transfer's length; -1 unknown
  bool recorded = false;     // a record was read beside the staging file
  ResumeRecord record;
  bool validatorAsked = false;
  std::string validator;     // the server's now, once asked
  bool pinned = false;       // a SHA-256 is pinned
  bool digestChecked = false;
  bool digestMatches = false;  // the whole kept file has the pinned digest
};

enum class StagingAction {
  kStartAfresh,   // an empty staging file, the transfer from byte 0
  kContinue,      // keep the file and continue at its size (0 for an empty one)
  kTakeWhole,     // keep the file: it is the whole remote file
  kAskValidator,  // ask the server's validator, then plan again
  kCheckDigest,   // hash the whole kept file, then plan again
};

struct ResumePlan {
  StagingAction action = StagingAction::kStartAfresh;
  std::int64_t offset = 0;    // where the transfer starts
  // The start asks for the rest of the recorded release only (the record's
  // validator and length); set as soon as the record passed, also when the
  // digest then refuses the file.
  bool resumeCheck = false;
  bool wholeProven = false;   // the kept whole file matched the pin: not hashed again
};

ResumePlan PlanResume(const ResumeFacts& facts);

// Whether the fetch starts the transfer at offset itself (otherwise its
// first read starts it from 0).
bool StartsExplicitly(std::int64_t offset, std::int64_t remote, bool startFromZero,
                      bool startWhenComplete);

// Whether a start at offset that the server answered with started (above 0
// granted, 0 proven impossible, below 0 failed for now: see StartTransferAt)
// makes the file start afresh. Only proof does: a busy server or a dropped
// connection leaves the kept bytes good.
bool MustStartOver(std::int64_t offset, std::int64_t remote, std::int64_t started);
