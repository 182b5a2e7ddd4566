// The one resumable fetch of the library: decide the offset from a staging
// file and its record, open the URL through the transfer API's one-request
// open starting there, read blocks into the file, and say how the transfer
// ended. The updater and orvo-fetch are
// its front ends; each passes its own rhythm (attempts, pauses, block size)
// and watches the progress.
//
// Resume: an existing staging file is continued at its size. Beside it a
// small record keeps the length and the marks (ETag, strong or weak;
// Last-Modified; FTP's MDTM) of the answer that began it: the resume asks
// for the rest of that very release only (If-Range, the total and every
// mark checked on the answer), and a file begun from another release
// starts afresh. A staging file without a record proves nothing and starts
// afresh too, and so does a part whose record holds no mark, or whose
// answer carries none, unless a pinned digest will check the whole file;
// a continuation that the pin then refuses is fetched again from byte 0 in
// the same fetch. A whole staging file is taken only when the server answers
// its range with "nothing left" of that release, or its pinned digest
// proves it. A server that proves it cannot continue (the whole file to a
// ranged request, another total or release, a range that can never
// continue the kept bytes) makes the file start afresh in the same fetch:
// appending the file's beginning behind the kept bytes would corrupt it. A
// busy server or a dropped connection proves nothing: the file and its
// record stay for the next run.
//
// The retrieval's own framing decides where the file ends (its length, or
// its Content-Range total), and that is the length the record keeps.
//
// A pinned SHA-256 (the address's "#sha256=<hex>", or the front end's)
// covers the whole file, the bytes kept from an earlier run included; a
// mismatch deletes the file. For a durable fetch a complete file is flushed
// to the disk before the fetch returns.
//
// Writes are gathered up to FetchRhythm::gatherBytes before they reach the
// disk: a crash loses at most that much, which the next run fetches again.
//
// Who retries what. Inside the transfer object, one retry budget
// (FetchRhythm::retries, the options' retryCount, each retry after its
// retryWaitSeconds) covers every connect, probe, login and retrieval start
// of HTTP and FTP, and the resume after a read that failed mid-body (a new
// connection continuing at the first byte not yet delivered; BodyResume).
// Above it, the fetch repeats a failed open (openAttempts, openPauseMs
// after each), asks for a start that failed for now up to startAttempts
// times in all, the open's included (startPauseMs after each failed one),
// and takes up to maxReadFailures failed reads (readPauseMs
// after each) before it ends incomplete; each of those reads may itself
// have spent the object's budget on resuming. The decision what to do with
// a kept staging file is net/fetch_plan.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "net/transfer.h"
#include "net/url.h"
#include "platform/platform.h"

// The transfer API as a fetch uses it. The real one forwards to the free
// functions of net/transfer.h; tests put a scripted one in its place.
class TransferApi {
 public:
  virtual ~TransferApi() = default;
  virtual TransferOptions* CreateOptions() { return CreateTransferOptions(); }
  virtual void SetRetries(TransferOptions* options, std::int32_t count) {
    SetTransferRetries(options, count);
  }
  virtual void FreeOptions(TransferOptions* options) { FreeTransferOptions(options); }
  // The one-request open (OpenTransferAt): *started as StartAt's.
  virtual TransferHandle OpenAt(TransferOptions* options, const ParsedUrl& url,
                                std::int64_t offset, const ReleaseMarks& marks,
                                std::int64_t expectedLength, std::int64_t* started) {
    return OpenTransferAt(options, url, offset, marks, expectedLength, started);
  }
  // Whether transfers may run on several threads at once, each on its own
  // handle (the real layer's may; a scripted one may serve one at a time).
  virtual bool ServesSideBySide() const { return true; }
  virtual std::int64_t Length(TransferHandle handle) { return GetTransferLength(handle); }
  virtual std::int64_t StartAt(TransferHandle handle, std::int64_t offset) {
    return StartTransferAt(handle, offset);
  }
  virtual std::int64_t Read(TransferHandle handle, char* buffer, std::int32_t size) {
    return ReadTransfer(handle, buffer, size);
  }
  virtual void Close(TransferHandle handle) { CloseTransfer(handle); }
  // Why the last Open or the handle's last operation failed.
  virtual std::int32_t OpenError() { return GetOpenTransferError(); }
  virtual std::int32_t OpenCause() { return GetOpenTransferCause(); }
  virtual std::int32_t Error(TransferHandle handle) { return GetTransferError(handle); }
  virtual std::int32_t Cause(TransferHandle handle) { return GetTransferCause(handle); }
  // The operating system's words behind those codes, "" when none.
  virtual std::string OpenSystemCause() { return GetOpenTransferSystemCause(); }
  virtual std::string SystemCause(TransferHandle handle) { return GetTransferSystemCause(handle); }
  virtual ReleaseMarks Marks(TransferHandle handle) { return GetTransferMarks(handle); }
};

TransferApi& RealTransferApi();

// The SHA-256 of the first length bytes of an open file, 64 lower-case hex
// digits, the position left at length; "" when they cannot be read.
std::string DigestOfFile(platform::FileHandle file, std::int64_t length);

// The record kept beside a staging file at path, and its removal (once the
// file is installed, or complete for a front end that installs nothing).
std::string ResumeRecordPath(const std::string& path);
void DiscardResumeRecord(const std::string& path);

// How a front end paces a fetch.
struct FetchRhythm {
  std::int32_t retries = 3;        // the transfer objects' retry budget
  int openAttempts = 1;
  std::uint32_t openPauseMs = 0;   // after each failed open
  int startAttempts = 1;
  // After each start attempt that failed; a start that succeeded goes on at
  // once (a pause there would cost every file its length and buy nothing).
  std::uint32_t startPauseMs = 0;
  std::int32_t blockSize = 10240;  // the most one read asks for
  int maxReadFailures = 1;         // failed reads that end the transfer
  std::uint32_t readPauseMs = 0;   // after each failed read
  bool resume = true;              // continue an existing staging file
  std::size_t gatherBytes = 128 * 1024;
  // A complete file reaches the disk before the fetch returns (it is about
  // to take its final name); its writing back starts block by block.
  bool durable = false;
  // The SHA-256 the file must have (64 hex digits); empty: the one an
  // address pins with "#sha256=<hex>", if any.
  std::string sha256;
  // The whole file's SHA-256 is computed while it arrives, also when no
  // pin asks for it (FetchResult::sha256), so that no one reads the file
  // again for it.
  bool digest = false;
};

// What a front end sees of a running fetch. All optional.
class FetchObserver {
 public:
  virtual ~FetchObserver() = default;
  // The transfer is open: its length (-1 unknown) and the offset it resumes at.
  virtual void Opened(std::int64_t /*length*/, std::int64_t /*offset*/) {}
  // The server (or the pin, for a continued file) proved the kept bytes
  // before offset stale: the file starts afresh.
  virtual void StartingOver(std::int64_t /*offset*/) {}
  // A block of count bytes arrived; done bytes of length are now fetched.
  virtual void Received(std::int64_t /*count*/, std::int64_t /*done*/, std::int64_t /*length*/) {}
  // True to stop after the block just received: the fetch ends incomplete,
  // with the staging file kept whole for a later resume.
  virtual bool Cancelled() { return false; }
};

enum class FetchEnd {
  kComplete,    // the whole file is in the staging file
  kIncomplete,  // the transfer ended or failed early; the file keeps its whole prefix
  kOpenFailed,  // the address could not be opened
  kFileFailed,  // the staging file could not be opened, created or positioned
  kWriteFailed, // the disk refused bytes; the file keeps its whole prefix
  kNoOptions,   // no options record could be made
  kRefusedOptions,  // the front end's configure step refused
  kBadPin,      // the pinned digest is not 64 hex digits; nothing was fetched
  kDigestMismatch,  // the whole file's SHA-256 is not the pinned one; the file is deleted
};

struct FetchResult {
  FetchEnd end = FetchEnd::kIncomplete;
  std::int32_t error = 0;  // the transfer's code for kOpenFailed and kIncomplete
  std::int32_t cause = 0;  // the lower code behind -3000/-3001
  std::string systemCause;  // the operating system's words behind error, "" when none
  std::int64_t done = 0;   // bytes in the staging file
  std::int64_t length = -1;
  bool serverEnded = false;  // kIncomplete: the server ended the transfer early
  // kComplete, when pinned or asked for (FetchRhythm::digest): the whole
  // file's SHA-256, 64 lower-case hex digits.
  std::string sha256;
};

// Fetches url into the file at path. configure, when given, fills the options
// record after the retries are set (proxies); false ends the fetch. The text
// form parses url and forwards.
FetchResult FetchToFile(TransferApi& api, const ParsedUrl& url, const std::string& path,
                        const FetchRhythm& rhythm, FetchObserver& observer,
                        const std::function<bool(TransferOptions*)>& configure = nullptr);
FetchResult FetchToFile(TransferApi& api, const std::string& url, const std::string& path,
                        const FetchRhythm& rhythm, FetchObserver& observer,
                        const std::function<bool(TransferOptions*)>& configure = nullptr);
