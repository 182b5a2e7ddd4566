#include "updater/run_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace update {
namespace {

RunLog* openLog = nullptr;
// Files fetched side by side speak at once: each text stays whole, on the
// console and in the log.
std::recursive_mutex speaking;

// The size of the log file, 0 when it is missing or no file of ours.
std::int64_t LogSize(const std::string& path) {
  if (!platform::IsSingleLinkFile(path)) return 0;
  const platform::FileHandle file = platform::OpenExistingForRead(path);
  const std::int64_t size = platform::FileSize(file);
  platform::CloseFile(file);
  return size < 0 ? 0 : size;
}

}  // namespace

std::string Say(const char* format, ...) {
  char stack[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(stack, sizeof stack, format, args);
  va_end(args);
  if (n < 0) return std::string();
  std::string text;
  if (static_cast<std::size_t>(n) < sizeof stack) {
    text.assign(stack, static_cast<std::size_t>(n));
  } else {
    std::vector<char> heap(static_cast<std::size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(heap.data(), heap.size(), format, args);
    va_end(args);
    text.assign(heap.data(), static_cast<std::size_t>(n));
  }
  std::lock_guard<std::recursive_mutex> hold(speaking);
  platform::ConsoleWrite(text);
  LogLine(text);
  return text;
}

RunLog::RunLog(const std::string& folder) : path_(platform::JoinPath(folder, kLogFile)) {
  openLog = this;
}

RunLog::~RunLog() { openLog = nullptr; }

void RunLog::Line(const std::string& text) {
  std::lock_guard<std::recursive_mutex> hold(speaking);
  std::string line = text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (LogSize(path_) + static_cast<std::int64_t>(line.size()) > kLogLimit)
    platform::RenameReplace(path_, path_ + kOldLogSuffix);
  // A log that cannot be written never stops an update.
  platform::AppendToFile(path_, line);
}

void LogLine(const std::string& text) {
  if (openLog) openLog->Line(text);
}

}  // namespace update
