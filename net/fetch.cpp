#include "net/fetch.h"

#include <algorithm>
#include <vector>

#include "platform/platform.h"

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
  GatheredWriter(platform::FileHandle file, std::size_t size) : file_(file), buffer_(size) {}

  // Room for at least want bytes, writing out what is gathered when needed;
  // false when the disk refused bytes.
  bool MakeRoom(std::size_t want) {
    return buffer_.size() - held_ >= want || Flush();
  }
  char* Tail() { return buffer_.data() + held_; }
  void Add(std::size_t count) { held_ += count; }
  // Writes what is gathered; false when the disk took fewer bytes (the file
  // then holds a whole prefix of them).
  bool Flush() {
    if (held_ == 0) return true;
    const std::int64_t written = platform::WriteFile(file_, buffer_.data(), held_);
    if (written > 0) onDisk_ += written;
    const bool whole = written == static_cast<std::int64_t>(held_);
    held_ = 0;
    return whole;
  }
  std::int64_t onDisk() const { return onDisk_; }

 private:
  platform::FileHandle file_;
  std::vector<char> buffer_;
  std::size_t held_ = 0;
  std::int64_t onDisk_ = 0;
};

}  // namespace

FetchResult FetchToFile(TransferApi& api, const std::string& url, const std::string& path,
                        const FetchRhythm& rhythm, FetchObserver& observer,
                        const std::function<bool(TransferOptions*)>& configure) {
  FetchResult result;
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
    result.end = FetchEnd::kOpenFailed;
    return result;
  }

  const std::int64_t remote = api.Length(held.handle);
  result.length = remote;

  // Continue a staging file left by an earlier run, unless it cannot be
  // continued: with no known length, or longer than the remote file, its
  // bytes prove nothing, so it starts afresh.
  std::int64_t local = 0;
  if (rhythm.resume) {
    held.file = platform::OpenExistingFile(path);
    if (held.file != platform::kInvalidFile) {
      local = platform::FileSize(held.file);
      if (local < 0 || (local > 0 && (remote < 0 || local > remote))) {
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
  if ((local > 0 || rhythm.startFromZero) && (!complete || rhythm.startWhenComplete)) {
    std::int64_t started = 0;
    for (int attempt = 0; started <= 0 && attempt < rhythm.startAttempts; ++attempt) {
      started = api.StartAt(held.handle, local);
      Pause(rhythm.startPauseMs);
    }
    if (started <= 0 && local > 0 && local != remote) {
      // The server would not continue at our offset. Reading on would append
      // the file's beginning behind the bytes already there, so start afresh:
      // the first read starts the transfer at 0.
      observer.StartingOver(local);
      platform::CloseFile(held.file);
      held.file = platform::CreateFileAlways(path);
      local = 0;
      if (held.file == platform::kInvalidFile) return result;
    }
  }
  if (local > 0 && !platform::SetFilePosition(held.file, local)) return result;

  const std::int64_t offset = local;
  GatheredWriter writer(held.file, std::max<std::size_t>(rhythm.gatherBytes,
                                                         static_cast<std::size_t>(rhythm.blockSize)));
  int failures = 0;
  bool ended = false;  // the server ended the transfer (a read of 0)
  bool writeFailed = false;
  for (;;) {
    if (remote >= 0 && local == remote) break;
    std::int32_t ask = rhythm.blockSize;
    if (remote >= 0 && remote - local < ask) ask = static_cast<std::int32_t>(remote - local);
    if (!writer.MakeRoom(static_cast<std::size_t>(ask))) {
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
    writer.Add(static_cast<std::size_t>(count));
    local += count;
    observer.Received(count, local, remote);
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
    }
  }
  return result;
}
