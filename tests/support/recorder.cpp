/*
 * Each seam override appends to its record under the object's mutex, and each accessor copies the
 * record out under the same mutex, so calls from other threads cannot race on it. FrozenDisk
 * counts mutations through FileEvent and fails later ones in FileFailure. FailingDisk asks its
 * rule first and otherwise defers to the base seam.
 */
#include "support/recorder.h"

namespace testsupport {

void PlatformRecorder::Sleep(std::uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  sleeps_.push_back(milliseconds);
}

// The source line is dropped, and a null tag is kept as an empty one, so TraceRecord comparisons
// need no null case.
void PlatformRecorder::Trace(const char* tag, int, int level, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  traces_.push_back({tag ? tag : "", level, message});
}

void PlatformRecorder::Console(bool cleared, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A clearing is recorded as the marker alone, and any text passed with it is not kept.
  console_ += cleared ? std::string("[clear]") : text;
}

std::vector<std::uint32_t> PlatformRecorder::sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

std::vector<TraceRecord> PlatformRecorder::traces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return traces_;
}

std::vector<std::string> PlatformRecorder::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : traces_) out.push_back(t.message);
  return out;
}

std::vector<std::string> PlatformRecorder::messagesAt(int level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : traces_)
    if (t.level == level) out.push_back(t.message);
  return out;
}

std::string PlatformRecorder::console() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return console_;
}

void PlatformRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  console_.clear();
  sleeps_.clear();
  traces_.clear();
}

void FrozenDisk::FileEvent(const std::string& event, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event + " " + path);
}

platform::FileError FrozenDisk::FileFailure(const std::string&, const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fails once more than allowed_ events are recorded: with allowed_ 2, two recorded events give
  // kNone and three give kOther.
  return events_.size() > allowed_ ? platform::FileError::kOther : platform::FileError::kNone;
}

std::vector<std::string> FrozenDisk::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

platform::FileError FailingDisk::FileFailure(const std::string& event, const std::string& path) {
  const platform::FileError error = rule_(event, path);
  // kNone from the rule means the rule has no say, so the base seam decides.
  return error != platform::FileError::kNone ? error : Seams::FileFailure(event, path);
}

}  // namespace testsupport
