#include "support/recorder.h"

#include "platform/platform.h"

namespace testsupport {

PlatformRecorder::PlatformRecorder() {
  platform::SetSleepHook([this](std::uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(ms);
  });
  platform::SetTraceHook([this](const char* tag, int, int level, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    traces_.push_back({tag ? tag : "", level, message});
  });
  platform::SetConsoleHook([this](bool cleared, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    console_ += cleared ? std::string("[clear]") : text;
  });
}

PlatformRecorder::~PlatformRecorder() {
  platform::SetSleepHook(nullptr);
  platform::SetTraceHook(nullptr);
  platform::SetConsoleHook(nullptr);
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

}  // namespace testsupport
