// Whether a server's answer continues a kept file, without I/O. A staging
// file keeps the first bytes of one release; its record keeps the marks of
// that release (ETag, Last-Modified, FTP's MDTM) and its length. A resume
// asks for the rest of that very release, and the answer is judged here:
// the rest of it, nothing left of it, proof of another release, or an
// answer that can never continue the kept bytes. Both of the last two make
// the file start afresh: a broken server costs a download, never a file
// spliced from two releases nor one that can never complete.
//
// HTTP (RFC 9110, 13.1.5 and 14.4): only a 200 from the start or a 206 from
// the offset asked carries the file; every other 2xx and a 304 carry none.
// FTP: SIZE and MDTM, asked before REST, play the part of the answer's
// Content-Range total and validators.
#pragma once

#include <cstdint>
#include <string>

// The marks of one release of a remote file.
struct ReleaseMarks {
  std::string etag;      // as the server sent it, "W/" in front for a weak one
  std::string modified;  // HTTP's Last-Modified, or FTP's MDTM time

  bool empty() const { return etag.empty() && modified.empty(); }
  // What If-Range may name (RFC 9110, 13.1.5): the strong ETag, else the
  // date; a weak ETag never. "" for neither.
  std::string IfRange() const;
};

// Proof that now marks another release than kept: entity tags that differ
// by the weak comparison (RFC 9110, 8.8.3.2: the opaque tags, "W/" aside),
// or another date. A mark that either side lacks proves nothing.
bool AnotherRelease(const ReleaseMarks& kept, const ReleaseMarks& now);
// Whether now shows the kept release: a mark both carry, and no other release.
bool SameReleaseShown(const ReleaseMarks& kept, const ReleaseMarks& now);

// What a start asks for: the file from offset; beyond 0, the rest of the
// release whose marks and total length (-1 unknown) the kept bytes have.
struct ResumeAsk {
  std::int64_t offset = 0;
  std::int64_t length = -1;
  ReleaseMarks marks;
  // Kept bytes of an earlier run that no digest will check: only an answer
  // whose marks show their release (a mark both sides carry, none that
  // differs) continues them. Otherwise a mark either side lacks proves
  // nothing (a mid-body resume, a pinned file).
  bool marksRequired = false;
};

// The parts of an HTTP retrieval's answer that decide whether it is usable.
struct StartAnswer {
  std::int32_t status = -1;
  std::string contentRange;  // its Content-Range, "" when none
  ReleaseMarks marks;
};

enum class StartVerdict {
  kTake,          // the body is the file from the offset asked (total: a 206's)
  kNothingLeft,   // a 416 "bytes */offset" of the kept release: the kept file is whole
  kWholeFile,     // a 200 to a range: the kept bytes go, the body is the file from 0
  kStartAfresh,   // proof of another release, or a range that cannot continue the kept bytes
  kRefused,       // a part that cannot be used from 0; proves nothing about kept bytes
  kNoFile,        // 204, 205 or another 2xx that carries no file
  kNotModified,   // 304, though nothing conditional was asked
  kFailed,        // any other status: the caller judges (busy, login, failure)
};

struct StartJudgement {
  StartVerdict verdict = StartVerdict::kFailed;
  std::int64_t total = -1;  // kTake: the total a 206 names (-1 for a 200)
  const char* why = "";     // for the trace
};

StartJudgement JudgeStart(const ResumeAsk& ask, const StartAnswer& answer);

// FTP: whether the kept bytes may be continued at ask.offset, by the size
// (-1 unknown) and the MDTM time (in now.modified) that the server gives
// before REST. An unknown size proves nothing: the kept bytes go; so does
// a missing MDTM time when ask.marksRequired.
bool FtpContinues(const ResumeAsk& ask, std::int64_t size, const ReleaseMarks& now);
