// A transfer layer that serves the files of one release by name, with no
// network: the install tests fetch a whole release through it, and take it
// down to show what a run does without the server.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "net/fetch.h"
#include "net/socket.h"
#include "net/transfer.h"

namespace testsupport {

class ReleaseServer : public TransferApi {
 public:
  std::map<std::string, std::string> files;  // name -> bytes
  bool down = false;                         // every open fails
  std::map<std::string, int> reads;          // name -> reads that brought bytes
  std::map<std::string, std::int64_t> starts;  // name -> the last offset asked for

  // One request: a kept part of another version is proven stale (0).
  TransferHandle OpenAt(TransferOptions*, const ParsedUrl& url, std::int64_t offset,
                        const ReleaseMarks& marks, std::int64_t, std::int64_t* started) override {
    current_.clear();
    GetTransferFileName(url, &current_);
    if (down || files.count(current_) == 0) return nullptr;
    position_ = 0;
    *started = offset > 0 && marks.etag != Marks(&connection_).etag ? 0 : StartAt(&connection_, offset);
    return &connection_;
  }
  // One file at a time: the served name is the last one opened.
  bool ServesSideBySide() const override { return false; }
  std::int32_t OpenError() override { return -1; }
  std::int64_t Length(TransferHandle) override {
    return static_cast<std::int64_t>(files[current_].size());
  }
  std::int64_t StartAt(TransferHandle, std::int64_t offset) override {
    starts[current_] = offset;
    position_ = offset;
    return 1;
  }
  std::int64_t Read(TransferHandle, char* buffer, std::int32_t ask) override {
    const std::string& bytes = files[current_];
    const std::int64_t n = std::min<std::int64_t>(
        ask, static_cast<std::int64_t>(bytes.size()) - position_);
    if (n <= 0) return 0;
    std::memcpy(buffer, bytes.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    ++reads[current_];
    return n;
  }
  void Close(TransferHandle) override {}
  std::int32_t Error(TransferHandle) override { return -1; }
  std::int32_t Cause(TransferHandle) override { return 0; }
  // Each content its own version.
  ReleaseMarks Marks(TransferHandle) override { return {ValidatorOf(files[current_]), ""}; }
  static std::string ValidatorOf(const std::string& bytes) {
    return "\"" + std::to_string(std::hash<std::string>()(bytes)) + "\"";
  }

 private:
  COrvoSocket connection_;  // handed out, never connected
  std::string current_;
  std::int64_t position_ = 0;
};

}  // namespace testsupport
