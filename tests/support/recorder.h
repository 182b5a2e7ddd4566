// Replaces the platform's sleep, trace sink and console for the lifetime of
// the object and records every call, in order. No test sleeps for real.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace testsupport {

struct TraceRecord {
  std::string tag;
  int level;
  std::string message;
  bool operator==(const TraceRecord& o) const {
    return tag == o.tag && level == o.level && message == o.message;
  }
};

class PlatformRecorder : public platform::Seams {
 public:
  PlatformRecorder() = default;

  void Sleep(std::uint32_t milliseconds) override;
  void Trace(const char* sourceTag, int line, int level, const std::string& message) override;
  void Console(bool cleared, const std::string& text) override;

  std::vector<std::uint32_t> sleeps() const;
  std::vector<TraceRecord> traces() const;
  // Just the messages, in order.
  std::vector<std::string> messages() const;
  // Messages traced at the given level, in order.
  std::vector<std::string> messagesAt(int level) const;
  // Everything written to the console, each clearing shown as "[clear]".
  std::string console() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> sleeps_;
  std::vector<TraceRecord> traces_;
  std::string console_;
  // Last: installed once the records exist, removed before they go.
  platform::ScopedSeams scope_{*this};
};

// A disk that a crash freezes: the first `allowed` file mutations (as
// Seams::FileEvent sees them) happen, every later one fails undone. Records
// every mutation it sees, in order.
class FrozenDisk : public platform::Seams {
 public:
  explicit FrozenDisk(std::size_t allowed) : allowed_(allowed) {}

  void FileEvent(const std::string& event, const std::string& path) override;
  platform::FileError FileFailure(const std::string& event, const std::string& path) override;

  // "event path", in order.
  std::vector<std::string> events() const;

 private:
  mutable std::mutex mutex_;
  const std::size_t allowed_;
  std::vector<std::string> events_;
  platform::ScopedSeams scope_{*this};
};

// A disk on which the file operations a rule picks fail, undone, with the
// error it gives (kNone: the operation goes on, to the seams below). Sees
// nothing else: FileEvent passes on, so that a FrozenDisk below still counts.
class FailingDisk : public platform::Seams {
 public:
  using Rule = std::function<platform::FileError(const std::string& event, const std::string& path)>;
  explicit FailingDisk(Rule rule) : rule_(std::move(rule)) {}

  platform::FileError FileFailure(const std::string& event, const std::string& path) override;

 private:
  const Rule rule_;
  platform::ScopedSeams scope_{*this};
};

}  // namespace testsupport
