// A transfer layer that plays a test's script (opens, starts and reads),
// serving remote files made of computed bytes, and the player folder of the
// tests that fetch and install over it: no network, a real temporary folder,
// recorded sleeps and console.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "net/transfer.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/update_folder.h"
#include "updater/update.h"

namespace testsupport {

// The remote file's byte at position p of a release: files of any size
// without storing them, and releases of one size with other bytes.
inline char RemoteByte(std::int64_t p, std::uint32_t release = 0) {
  return static_cast<char>((p * 131 + 7 + release * 29) & 0xFF);
}

inline std::string RemoteBytes(std::int64_t from, std::int64_t count, std::uint32_t release = 0) {
  std::string s;
  for (std::int64_t p = from; p < from + count; ++p) s.push_back(RemoteByte(p, release));
  return s;
}

enum class Step { kData, kFail, kEnd };

// Plays the transfer API: opens, starts and reads follow the test's script.
class FakeTransfer : public TransferApi {
 public:
  std::int64_t length = 0;          // what GetTransferLength says
  std::int64_t size = 0;            // how many bytes the server really has
  int failedOpens = 0;              // opens that fail before one succeeds
  std::int32_t openError = -1;      // why they fail
  std::vector<std::int64_t> startResults;  // per attempt; 1 when not given
  std::deque<Step> reads;           // per read; kData when not given
  bool noOptions = false;
  std::string validator = "\"v1\"";  // the ETag of the server's release, "" none
  std::uint32_t release = 0;        // the server's bytes are those of this release
  std::int32_t record = 0;          // the most one read brings (a TLS record); 0: no limit

  std::vector<std::string> opens;
  std::vector<std::int64_t> starts;
  std::vector<std::int32_t> asks;
  std::vector<std::pair<std::string, std::int64_t>> checks;  // resume checks asked for
  int closes = 0;
  int frees = 0;
  int retries = -1;

  void Serve(std::int64_t bytes) { length = size = bytes; }

  TransferOptions* CreateOptions() override {
    return noOptions ? nullptr : TransferApi::CreateOptions();
  }
  void SetRetries(TransferOptions* options, std::int32_t count) override {
    retries = count;
    TransferApi::SetRetries(options, count);
  }
  void FreeOptions(TransferOptions* options) override {
    ++frees;
    TransferApi::FreeOptions(options);
  }
  // The one request: the start goes with the open, and the resume check
  // with a start beyond 0.
  TransferHandle OpenAt(TransferOptions*, const ParsedUrl& url, std::int64_t offset,
                        const ReleaseMarks& marks, std::int64_t n, std::int64_t* started) override {
    opens.push_back(url.GetText());
    if (static_cast<int>(opens.size()) <= failedOpens) return nullptr;
    if (offset > 0) checks.emplace_back(marks.etag, n);
    *started = Start(offset, marks.etag, n);
    return &connection_;
  }
  // Its script is one transfer's.
  bool ServesSideBySide() const override { return false; }
  std::int32_t OpenError() override { return openError; }
  std::int64_t Length(TransferHandle) override { return length; }
  std::int64_t StartAt(TransferHandle, std::int64_t offset) override {
    return Start(offset, std::string(), -1);
  }
  std::int64_t Read(TransferHandle, char* buffer, std::int32_t ask) override {
    asks.push_back(ask);
    if (ask <= 0) return -1;
    Step step = Step::kData;
    if (!reads.empty()) {
      step = reads.front();
      reads.pop_front();
    }
    if (step == Step::kFail) return -1;
    if (step == Step::kEnd) return 0;
    std::int64_t n = std::min<std::int64_t>(ask, size - position_);
    if (record > 0) n = std::min<std::int64_t>(n, record);
    if (n <= 0) return 0;
    for (std::int64_t i = 0; i < n; ++i) buffer[i] = RemoteByte(position_ + i, release);
    position_ += n;
    return n;
  }
  void Close(TransferHandle) override { ++closes; }
  std::int32_t Error(TransferHandle) override { return -1; }
  std::int32_t Cause(TransferHandle) override { return 0; }
  ReleaseMarks Marks(TransferHandle) override { return {validator, ""}; }
 private:
  // The script's answer to a start, or a server's: the rest of the same
  // release (a 206, or a 416 "nothing left" at its end), else the whole
  // file (a 200 to the range: 0, reading from byte 0).
  std::int64_t Start(std::int64_t offset, const std::string& v, std::int64_t n) {
    const std::size_t i = starts.size();
    starts.push_back(offset);
    const bool sameRelease = (v.empty() || validator.empty() || v == validator) &&
                             (n < 0 || n == length) && length >= 0 && offset <= length;
    const std::int64_t result =
        i < startResults.size() ? startResults[i] : (offset == 0 || sameRelease ? 1 : 0);
    if (result > 0) position_ = offset;
    if (result == 0 && i >= startResults.size()) position_ = 0;
    return result;
  }

  // What an open hands out: a real connection object, never connected, that
  // the updater only gives back to the calls above.
  COrvoSocket connection_;
  std::int64_t position_ = 0;
};

// Said when a release is not installed and the old one stays (UTF-8, as
// the console texts of the tests).
inline const std::string kOldReleaseKeptText = u8"更新未安装，旧版本保持不变，下次运行将重试！\n";

class UpdaterTest : public ::testing::Test {
 protected:
  TempDir dir;
  testsupport::ScopedCurrentDir cwd{dir.path()};
  PlatformRecorder recorder;
  FakeTransfer fake;
  const std::string url = "http://h/pub/setup.exe";

  std::string Path(const std::string& name) const { return dir.File(name); }
  int Download() { return testsupport::DownloadFile(url, fake); }
  // A staging file that an interrupted run left, with the record it wrote
  // beside it: the release's length (-1 unknown) and ETag ("" none).
  void Keep(const std::string& bytes, std::int64_t length, const std::string& etag = "\"v1\"") {
    ASSERT_TRUE(testsupport::WriteKeptPart(Path("setup.exe.bak"), bytes, length,
                                           etag.empty() ? "" : "etag=" + etag + "\n"));
  }
};

}  // namespace testsupport
