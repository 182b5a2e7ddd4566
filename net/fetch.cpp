#include "net/fetch.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "net/fetch_plan.h"
#include "net/http_socket.h"
#include "net/url.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/text.h"

TransferApi& RealTransferApi() {
  static TransferApi api;
  return api;
}

namespace {

void Pause(std::uint32_t milliseconds) {
  if (milliseconds > 0) platform::SleepMs(milliseconds);
}

// Releases what a fetch holds, on every way out.
struct Held {
  TransferApi& api;
  TransferOptions* options = nullptr;
  TransferHandle handle = nullptr;
  platform::FileHandle file = platform::kInvalidFile;

  void Release() {
    if (handle) api.Close(handle);
    if (options) api.FreeOptions(options);
    platform::CloseFile(file);
    handle = nullptr;
    options = nullptr;
    file = platform::kInvalidFile;
  }
  ~Held() { Release(); }
};

// Blocks gathered in memory and written in large pieces.
class GatheredWriter {
 public:
  GatheredWriter(platform::FileHandle file, std::size_t size, std::int64_t offset, bool writeBack)
      : file_(file), buffer_(size), offset_(offset), writeBack_(writeBack) {}

  // How many bytes the next read may ask for: want, or less when what is
  // left of the buffer is still worth a read (a TLS read brings one record,
  // so asking for whole blocks would write each record on its own); 0 when
  // the disk refused bytes while making room.
  std::size_t Room(std::size_t want) {
    constexpr std::size_t kLeastRead = 16 * 1024;
    const std::size_t room = buffer_.size() - held_;
    if (room >= want) return want;
    if (room >= kLeastRead) return room;
    return Flush() ? want : 0;
  }
  char* Tail() { return buffer_.data() + held_; }
  void Add(std::size_t count) { held_ += count; }
  // Writes what is gathered; false when the disk took fewer bytes (the file
  // then holds a whole prefix of them).
  bool Flush() {
    if (held_ == 0) return true;
    const std::int64_t written = platform::WriteFile(file_, buffer_.data(), held_);
    if (written > 0) {
      if (writeBack_) platform::StartWriteBack(file_, offset_ + onDisk_, written);
      onDisk_ += written;
    }
    const bool whole = written == static_cast<std::int64_t>(held_);
    held_ = 0;
    return whole;
  }
  std::int64_t onDisk() const { return onDisk_; }

 private:
  platform::FileHandle file_;
  std::vector<char> buffer_;
  std::size_t held_ = 0;
  std::int64_t offset_;  // where the writer began in the file
  bool writeBack_;
  std::int64_t onDisk_ = 0;
};

// The record beside a staging file: one "key=value" a line, the length
// (-1 unknown), then the marks that the server gave, each only when given:
//   length=1048576
//   etag="5f3a-100000"      (or W/"5f3a-100000")
//   modified=Wed, 21 Oct 2026 07:28:00 GMT      (FTP: the MDTM time)
// Records of earlier versions name one mark as "validator=": a quoted ETag,
// or else a date. Never read through a link or a second name.
bool LoadResumeRecord(const std::string& recordPath, ResumeRecord* record) {
  std::string text;
  if (!platform::ReadSmallFile(recordPath, 16 * 1024, &text)) return false;
  bool haveLength = false;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = line.find('=');
    const std::string key = line.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
    if (key == "length") {
      if (value == "-1") {
        record->length = -1;
      } else if (!text::ParseLength(value, &record->length)) {
        return false;
      }
      haveLength = true;
    } else if (key == "etag") {
      record->marks.etag = value;
    } else if (key == "modified") {
      record->marks.modified = value;
    } else if (key == "validator" && !value.empty()) {
      const bool etag = value.front() == '"' || value.compare(0, 2, "W/") == 0;
      (etag ? record->marks.etag : record->marks.modified) = value;
    }
  }
  return haveLength;
}

void SaveResumeRecord(const std::string& recordPath, const ResumeRecord& record) {
  std::string text = "length=" + std::to_string(record.length) + "\n";
  const auto mark = [&text](const char* key, const std::string& value) {
    if (!value.empty() && !text::HoldsControlByte(value)) text += key + ("=" + value) + "\n";
  };
  mark("etag", record.marks.etag);
  mark("modified", record.marks.modified);
  // Whole or not at all: a cut record would pass for no record.
  platform::WriteWholeFile(recordPath, text);
}

// The digest to check: the caller's, else the address's "#sha256=<hex>";
// false for a pin that is not 64 hex digits (a typo must not pass unchecked).
bool PinnedDigest(const ParsedUrl& url, const std::string& given, std::string* pin) {
  std::string hex = given;
  if (hex.empty()) {
    const int fields = url.GetFragmentField("sha256", &hex);
    if (fields == 0) {
      pin->clear();
      return true;
    }
    if (fields > 1) return false;
  }
  return text::ParseSha256Hex(hex, pin);
}

// Feeds the first length bytes of the file to the digest, leaving the
// position at length.
bool HashPrefix(platform::FileHandle file, std::int64_t length, platform::Sha256* digest) {
  if (!platform::SetFilePosition(file, 0)) return false;
  std::vector<char> buffer(256 * 1024);
  for (std::int64_t left = length; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
    const std::int64_t n = platform::ReadFile(file, buffer.data(), want);
    if (n <= 0) return false;
    digest->Update(buffer.data(), static_cast<std::size_t>(n));
    left -= n;
  }
  return platform::SetFilePosition(file, length);
}

// One fetch, step by step: decide what to do with the staging file, open
// the transfer starting there, start over when the server proves the kept
// bytes stale, copy, finish.
class Fetch {
 public:
  Fetch(TransferApi& api, const std::string& path, const FetchRhythm& rhythm,
        FetchObserver& observer)
      : api_(api), path_(path), recordPath_(ResumeRecordPath(path)), rhythm_(rhythm),
        observer_(observer), held_{api} {}

  FetchResult Run(const ParsedUrl& url, const std::function<bool(TransferOptions*)>& configure) {
    if (!PinnedDigest(url, rhythm_.sha256, &pin_)) {
      result_.end = FetchEnd::kBadPin;
      return result_;
    }
    if (!MakeOptions(configure)) return result_;
    PlanStaging();
    if (!OpenHandle(url)) return result_;
    result_.end = FetchEnd::kFileFailed;
    if (!OpenStaging() || !Start() || !PrepareCopy()) return result_;
    Copy();
    Finish();
    return result_;
  }

  // Where the copy went on behind bytes kept from an earlier run; 0 none.
  std::int64_t ContinuedFrom() const { return continuedFrom_; }

 private:
  // The options record and the front end's configuration.
  bool MakeOptions(const std::function<bool(TransferOptions*)>& configure) {
    held_.options = api_.CreateOptions();
    if (!held_.options) {
      result_.end = FetchEnd::kNoOptions;
      return false;
    }
    api_.SetRetries(held_.options, rhythm_.retries);
    // Without a pin nothing would find a file spliced from two releases.
    SetTransferResumeNeedsMarks(held_.options, pin_.empty());
    if (configure && !configure(held_.options)) {
      result_.end = FetchEnd::kRefusedOptions;
      return false;
    }
    return true;
  }

  // Decides from a staging file left by an earlier run and its record,
  // before the server is asked, where the one request starts and what it
  // checks. The kept file stays open; nothing is created yet.
  void PlanStaging() {
    ResumeFacts facts;
    facts.resume = rhythm_.resume;
    facts.pinned = !pin_.empty();
    facts.recorded = LoadResumeRecord(recordPath_, &facts.record);
    // A record that cannot be read tells of another release, and a staging
    // name that is a link or has a second name is not ours to write through:
    // both start afresh, the name replaced.
    if (!facts.recorded && platform::GetPathKind(recordPath_) != platform::PathKind::kMissing)
      facts.resume = false;
    const platform::PathKind staged = platform::GetPathKind(path_);
    if (staged == platform::PathKind::kLink ||
        (staged == platform::PathKind::kFile && !platform::IsSingleLinkFile(path_))) {
      facts.resume = false;
      platform::DeleteFile(path_);
    }
    if (facts.resume) {
      held_.file = platform::OpenExistingFile(path_);
      if (held_.file != platform::kInvalidFile) facts.local = platform::FileSize(held_.file);
    }
    for (;;) {
      plan_ = PlanResume(facts);
      if (plan_.action != StagingAction::kCheckDigest) break;
      facts.digestChecked = true;
      facts.digestMatches = DigestOfFile(held_.file, facts.local) == pin_;
    }
    if (plan_.resumeCheck) check_ = facts.record;
    pinMatched_ = plan_.wholeProven;
  }

  // The open attempts with their pauses, each one request that starts the
  // transfer at the planned offset.
  bool OpenHandle(const ParsedUrl& url) {
    for (int attempt = 0; attempt < rhythm_.openAttempts && !held_.handle; ++attempt) {
      held_.handle = api_.OpenAt(held_.options, url, plan_.offset, check_.marks,
                                 check_.length, &started_);
      // A refused login stays refused: another open would only send it again.
      if (!held_.handle && api_.OpenError() == http_error::kLoginRefused) break;
      if (!held_.handle) Pause(rhythm_.openPauseMs);
    }
    if (!held_.handle) {
      result_.error = api_.OpenError();
      result_.cause = api_.OpenCause();
      result_.systemCause = api_.OpenSystemCause();
      result_.end = FetchEnd::kOpenFailed;
      return false;
    }
    remote_ = result_.length = api_.Length(held_.handle);
    return true;
  }

  // Keeps the staging file when the plan says so, or creates an empty one;
  // false when there is no file to write.
  bool OpenStaging() {
    if (plan_.action == StagingAction::kStartAfresh) {
      platform::CloseFile(held_.file);
      held_.file = platform::CreateFileAlways(path_);
    }
    local_ = plan_.offset;
    if (held_.file == platform::kInvalidFile) return false;
    observer_.Opened(remote_, local_);
    return true;
  }

  // The open's start, asked again while it failed for now (the start
  // attempts, a pause after each failed one); a server that proved it
  // cannot continue makes the file start afresh, one that fails for now
  // leaves the kept file and its record as they are. A file begun here
  // gets its record.
  bool Start() {
    std::int64_t started = started_;
    for (int attempt = 1; started <= 0 && !MustStartOver(local_, started); ++attempt) {
      Pause(rhythm_.startPauseMs);
      if (attempt >= rhythm_.startAttempts) break;
      started = api_.StartAt(held_.handle, local_);
    }
    if (MustStartOver(local_, started)) {
      observer_.StartingOver(local_);
      platform::CloseFile(held_.file);
      held_.file = platform::CreateFileAlways(path_);
      local_ = 0;
      pinMatched_ = false;  // the proven bytes are gone
      if (held_.file == platform::kInvalidFile) return false;
      // After a whole file to the range this only reads on: it is under way.
      started = api_.StartAt(held_.handle, 0);
    }
    if (started > 0) {
      Settle();
    } else if (local_ > 0) {
      // A whole kept file is whole still; a part waits for a later run.
      settled_ = local_ == remote_;
      startFailed_ = !settled_;
    }
    return true;
  }

  // The retrieval runs: its own length and version count, and a file begun
  // from byte 0 keeps them in its record for the next run.
  void Settle() {
    settled_ = true;
    remote_ = result_.length = api_.Length(held_.handle);
    if (local_ == 0) SaveResumeRecord(recordPath_, {remote_, api_.Marks(held_.handle)});
  }

  // Positions the file behind the kept bytes and feeds them to the digest
  // (a whole kept file was checked already and is not read again).
  bool PrepareCopy() {
    if (local_ > 0 && !platform::SetFilePosition(held_.file, local_)) return false;
    if (!pinMatched_ && (!pin_.empty() || rhythm_.digest)) {
      digest_ = platform::CreateSha256();
      if (!digest_ || (local_ > 0 && !HashPrefix(held_.file, local_, digest_.get()))) return false;
    }
    return true;
  }

  // Reads blocks into the gathered writer until the retrieval's length is
  // reached, the server ends, the read failures run out, the disk refuses or
  // the front end cancels. Until the retrieval runs, no length bounds a read.
  void Copy() {
    const std::int64_t offset = local_;
    continuedFrom_ = offset;
    result_.done = local_;
    if (startFailed_) return;
    GatheredWriter writer(held_.file,
                          std::max<std::size_t>(rhythm_.gatherBytes,
                                                static_cast<std::size_t>(rhythm_.blockSize)),
                          offset, rhythm_.durable);
    int failures = 0;
    for (;;) {
      if (settled_ && remote_ >= 0 && local_ == remote_) break;
      std::int32_t ask = rhythm_.blockSize;
      if (settled_ && remote_ >= 0 && remote_ - local_ < ask)
        ask = static_cast<std::int32_t>(remote_ - local_);
      ask = static_cast<std::int32_t>(writer.Room(static_cast<std::size_t>(ask)));
      if (ask == 0) {
        writeFailed_ = true;
        break;
      }
      const std::int64_t count = api_.Read(held_.handle, writer.Tail(), ask);
      if (count >= 0 && !settled_) Settle();  // the first read started the retrieval
      if (count == 0) {
        ended_ = true;
        break;
      }
      if (count < 0) {
        Pause(rhythm_.readPauseMs);
        if (++failures >= rhythm_.maxReadFailures) break;
        continue;
      }
      if (digest_) digest_->Update(writer.Tail(), static_cast<std::size_t>(count));
      writer.Add(static_cast<std::size_t>(count));
      local_ += count;
      observer_.Received(count, local_, remote_);
      if (observer_.Cancelled()) break;
    }
    if (!writer.Flush()) writeFailed_ = true;
    result_.done = offset + writer.onDisk();
  }

  // How the copy ended; a complete file is checked against its pin (wrong
  // bytes are deleted with their record) and, for a durable fetch, flushed.
  void Finish() {
    if (writeFailed_) {
      result_.end = FetchEnd::kWriteFailed;
      return;
    }
    if (!settled_ || (remote_ >= 0 ? local_ != remote_ : !ended_)) {
      result_.end = FetchEnd::kIncomplete;
      result_.serverEnded = ended_;
      if (!ended_) {
        result_.error = api_.Error(held_.handle);
        result_.cause = api_.Cause(held_.handle);
        result_.systemCause = api_.SystemCause(held_.handle);
      }
      return;
    }
    result_.end = FetchEnd::kComplete;
    result_.sha256 = digest_ ? digest_->FinishHex() : pin_;
    if (!pin_.empty() && result_.sha256 != pin_) {
      // Wrong bytes: nothing of them may stay to be resumed or installed.
      held_.Release();
      platform::DeleteFile(path_);
      DiscardResumeRecord(path_);
      result_.done = 0;
      result_.end = FetchEnd::kDigestMismatch;
      return;
    }
    // On the disk before the file may take its final name.
    if (rhythm_.durable && !platform::FlushFile(held_.file)) result_.end = FetchEnd::kWriteFailed;
  }

  TransferApi& api_;
  const std::string& path_;
  const std::string recordPath_;
  const FetchRhythm& rhythm_;
  FetchObserver& observer_;
  Held held_;
  FetchResult result_;
  std::string pin_;
  ResumePlan plan_;
  ResumeRecord check_;        // what the start at an offset asks for
  std::int64_t started_ = -1;  // how the open's start went (StartTransferAt's meaning)
  std::int64_t remote_ = -1;
  std::int64_t local_ = 0;  // bytes in the staging file, the kept ones included
  bool pinMatched_ = false;
  // The retrieval runs (or a whole kept file needs none): remote_ is its length.
  bool settled_ = false;
  bool startFailed_ = false;  // the start at the kept size failed for now
  std::unique_ptr<platform::Sha256> digest_;
  bool ended_ = false;  // the server ended the transfer (a read of 0)
  bool writeFailed_ = false;
  std::int64_t continuedFrom_ = 0;  // where the copy began
};

}  // namespace

FetchResult FetchToFile(TransferApi& api, const ParsedUrl& url, const std::string& path,
                        const FetchRhythm& rhythm, FetchObserver& observer,
                        const std::function<bool(TransferOptions*)>& configure) {
  Fetch first(api, path, rhythm, observer);
  const FetchResult result = first.Run(url, configure);
  // Kept bytes continued on the pin's word alone and the pin refused the
  // whole: they were another release. The file and its record are gone;
  // once more from byte 0.
  if (result.end != FetchEnd::kDigestMismatch || first.ContinuedFrom() == 0) return result;
  observer.StartingOver(first.ContinuedFrom());
  return Fetch(api, path, rhythm, observer).Run(url, configure);
}

FetchResult FetchToFile(TransferApi& api, const std::string& url, const std::string& path,
                        const FetchRhythm& rhythm, FetchObserver& observer,
                        const std::function<bool(TransferOptions*)>& configure) {
  return FetchToFile(api, ParsedUrl::Of(url), path, rhythm, observer, configure);
}

std::string DigestOfFile(platform::FileHandle file, std::int64_t length) {
  std::unique_ptr<platform::Sha256> digest = platform::CreateSha256();
  if (!digest || !HashPrefix(file, length, digest.get())) return std::string();
  return digest->FinishHex();
}

std::string ResumeRecordPath(const std::string& path) { return path + ".resume"; }

void DiscardResumeRecord(const std::string& path) {
  platform::DeleteFile(ResumeRecordPath(path));
}
