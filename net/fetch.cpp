#include "net/fetch.h"

#include <algorithm>
#include <memory>
#include <vector>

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

// The kept length and validator of a staging file, one "key=value" a line.
struct ResumeRecord {
  std::int64_t length = -1;
  std::string validator;
};

bool LoadResumeRecord(const std::string& recordPath, ResumeRecord* record) {
  const platform::FileHandle file = platform::OpenExistingForRead(recordPath);
  if (file == platform::kInvalidFile) return false;
  std::string text;
  char buffer[1024];
  for (std::int64_t n; text.size() < 16 * 1024 && (n = platform::ReadFile(file, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  platform::CloseFile(file);
  bool haveLength = false;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, 7, "length=") == 0) {
      const std::string number = line.substr(7);
      if (number == "-1") {
        record->length = -1;
      } else if (!text::ParseLength(number, &record->length)) {
        return false;
      }
      haveLength = true;
    } else if (line.compare(0, 10, "validator=") == 0) {
      record->validator = line.substr(10);
    }
  }
  return haveLength;
}

void SaveResumeRecord(const std::string& recordPath, const ResumeRecord& record) {
  const std::string text = "length=" + std::to_string(record.length) + "\nvalidator=" +
                           (text::HoldsControlByte(record.validator) ? "" : record.validator) +
                           "\n";
  const platform::FileHandle file = platform::CreateFileAlways(recordPath);
  if (file == platform::kInvalidFile) return;
  platform::WriteFile(file, text.data(), text.size());
  platform::CloseFile(file);
}

// The digest to check: the caller's, else the address's "#sha256=<hex>";
// false for a pin that is not 64 hex digits (a typo must not pass unchecked).
bool PinnedDigest(const std::string& url, const std::string& given, std::string* pin) {
  std::string hex = given;
  if (hex.empty()) {
    ParsedUrl parsed;
    parsed.Parse(url);
    const std::string& fragment = parsed.GetFragment();
    if (!text::StartsWithNoCase(fragment, "sha256=")) {
      pin->clear();
      return true;
    }
    hex = fragment.substr(7);
  }
  if (hex.size() != 64) return false;
  for (char& c : hex) {
    if (text::HexDigitValue(c) < 0) return false;
    c = text::ToLowerAscii(c);
  }
  *pin = hex;
  return true;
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

std::string DigestOfFile(platform::FileHandle file, std::int64_t length) {
  std::unique_ptr<platform::Sha256> digest = platform::CreateSha256();
  if (!digest || !HashPrefix(file, length, digest.get())) return std::string();
  return digest->FinishHex();
}

}  // namespace

FetchResult FetchToFile(TransferApi& api, const std::string& url, const std::string& path,
                        const FetchRhythm& rhythm, FetchObserver& observer,
                        const std::function<bool(TransferOptions*)>& configure) {
  FetchResult result;
  std::string pin;
  if (!PinnedDigest(url, rhythm.sha256, &pin)) {
    result.end = FetchEnd::kBadPin;
    return result;
  }
  Held held{api};
  held.options = api.CreateOptions();
  if (!held.options) {
    result.end = FetchEnd::kNoOptions;
    return result;
  }
  api.SetRetries(held.options, rhythm.retries);
  if (configure && !configure(held.options)) {
    result.end = FetchEnd::kRefusedOptions;
    return result;
  }

  for (int attempt = 0; attempt < rhythm.openAttempts && !held.handle; ++attempt) {
    held.handle = api.Open(held.options, url.c_str());
    if (!held.handle) Pause(rhythm.openPauseMs);
  }
  if (!held.handle) {
    result.error = api.OpenError();
    result.cause = api.OpenCause();
    result.systemCause = api.OpenSystemCause();
    result.end = FetchEnd::kOpenFailed;
    return result;
  }

  std::int64_t remote = api.Length(held.handle);
  result.length = remote;
  const std::string recordPath = ResumeRecordPath(path);
  ResumeRecord record;
  const bool recorded = LoadResumeRecord(recordPath, &record);

  // Continue a staging file left by an earlier run, unless it cannot be
  // continued: with no known length, longer than the remote file, or begun
  // from another release than the server has now, its bytes prove nothing,
  // so it starts afresh.
  std::int64_t local = 0;
  bool pinMatched = false;  // the whole kept file was found to have the pinned digest
  if (rhythm.resume) {
    held.file = platform::OpenExistingFile(path);
    if (held.file != platform::kInvalidFile) {
      local = platform::FileSize(held.file);
      bool usable = local >= 0 && (local == 0 || (remote >= 0 && local <= remote));
      if (usable && local > 0 && recorded) {
        const std::string now = api.Validator(held.handle);
        const bool changed = (remote >= 0 && record.length >= 0 && record.length != remote) ||
                             (!record.validator.empty() && !now.empty() && record.validator != now);
        // A whole file is installed only when it is provably still the
        // current one (or its pinned digest says so, below).
        const bool unproven = local == remote && (record.validator.empty() || now.empty());
        if (changed || (unproven && pin.empty())) {
          usable = false;
        } else {
          api.SetResumeCheck(held.handle, record.validator, record.length);
        }
      }
      if (usable && local > 0 && local == remote && !pin.empty()) {
        // A whole file with a pinned digest: its bytes decide.
        usable = pinMatched = DigestOfFile(held.file, local) == pin;
      }
      if (!usable) {
        platform::CloseFile(held.file);
        held.file = platform::kInvalidFile;
      }
    }
  }
  if (held.file == platform::kInvalidFile) {
    held.file = platform::CreateFileAlways(path);
    local = 0;
  }
  result.end = FetchEnd::kFileFailed;
  if (held.file == platform::kInvalidFile) return result;
  observer.Opened(remote, local);

  const bool complete = remote >= 0 && local == remote;
  bool startedAtZero = false;
  if ((local > 0 || rhythm.startFromZero) && (!complete || rhythm.startWhenComplete)) {
    std::int64_t started = 0;
    for (int attempt = 0; started <= 0 && attempt < rhythm.startAttempts; ++attempt) {
      started = api.StartAt(held.handle, local);
      Pause(rhythm.startPauseMs);
    }
    startedAtZero = started > 0 && local == 0;
    if (started <= 0 && local > 0 && local != remote) {
      // The server would not continue at our offset (or the file changed).
      // Reading on would append the file's beginning behind the bytes
      // already there, so start afresh from 0.
      observer.StartingOver(local);
      platform::CloseFile(held.file);
      held.file = platform::CreateFileAlways(path);
      local = 0;
      if (held.file == platform::kInvalidFile) return result;
      startedAtZero = api.StartAt(held.handle, 0) > 0;
    }
  }
  if (local == 0) {
    // What began this staging file, kept beside it for the next run: the
    // retrieval's own length and version, not the probe's.
    if (startedAtZero) remote = api.Length(held.handle);
    result.length = remote;
    SaveResumeRecord(recordPath, {remote, api.Validator(held.handle)});
  }
  if (local > 0 && !platform::SetFilePosition(held.file, local)) return result;

  // The digest covers the bytes kept from an earlier run too (a whole kept
  // file was checked above and is not read again).
  std::unique_ptr<platform::Sha256> digest;
  if (!pin.empty() && !pinMatched) {
    digest = platform::CreateSha256();
    if (!digest || (local > 0 && !HashPrefix(held.file, local, digest.get()))) return result;
  }

  const std::int64_t offset = local;
  GatheredWriter writer(held.file,
                        std::max<std::size_t>(rhythm.gatherBytes,
                                              static_cast<std::size_t>(rhythm.blockSize)),
                        offset, rhythm.durable);
  int failures = 0;
  bool ended = false;  // the server ended the transfer (a read of 0)
  bool writeFailed = false;
  for (;;) {
    if (remote >= 0 && local == remote) break;
    std::int32_t ask = rhythm.blockSize;
    if (remote >= 0 && remote - local < ask) ask = static_cast<std::int32_t>(remote - local);
    ask = static_cast<std::int32_t>(writer.Room(static_cast<std::size_t>(ask)));
    if (ask == 0) {
      writeFailed = true;
      break;
    }
    const std::int64_t count = api.Read(held.handle, writer.Tail(), ask);
    if (count == 0) {
      ended = true;
      break;
    }
    if (count < 0) {
      Pause(rhythm.readPauseMs);
      if (++failures >= rhythm.maxReadFailures) break;
      continue;
    }
    if (digest) digest->Update(writer.Tail(), static_cast<std::size_t>(count));
    writer.Add(static_cast<std::size_t>(count));
    local += count;
    observer.Received(count, local, remote);
    if (observer.Cancelled()) break;
  }
  if (!writer.Flush()) writeFailed = true;
  result.done = offset + writer.onDisk();

  if (writeFailed) {
    result.end = FetchEnd::kWriteFailed;
  } else if (remote >= 0 ? local == remote : ended) {
    result.end = FetchEnd::kComplete;
  } else {
    result.end = FetchEnd::kIncomplete;
    result.serverEnded = ended;
    if (!ended) {
      result.error = api.Error(held.handle);
      result.cause = api.Cause(held.handle);
      result.systemCause = api.SystemCause(held.handle);
    }
    return result;
  }
  if (result.end != FetchEnd::kComplete) return result;
  if (digest && digest->FinishHex() != pin) {
    // Wrong bytes: nothing of them may stay to be resumed or installed.
    held.Release();
    platform::DeleteFile(path);
    DiscardResumeRecord(path);
    result.done = 0;
    result.end = FetchEnd::kDigestMismatch;
    return result;
  }
  // On the disk before the file may take its final name.
  if (rhythm.durable && !platform::FlushFile(held.file)) result.end = FetchEnd::kWriteFailed;
  return result;
}

std::string ResumeRecordPath(const std::string& path) { return path + ".resume"; }

void DiscardResumeRecord(const std::string& path) {
  platform::DeleteFile(ResumeRecordPath(path));
}
