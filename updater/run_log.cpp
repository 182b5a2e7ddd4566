/*
 * Formats each message once, writes it to the console and appends it to the folder's log under one
 * mutex, so texts from side-by-side fetches never interleave. An append that would push the file
 * past kLogLimit first renames it with kOldLogSuffix, replacing any older one.
 */
#include "updater/run_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace update {
namespace {

// The size of the log file, 0 when it is missing or no file of ours.
std::int64_t LogSize(const std::string& path) {
  // A path that is not a single-link file, or whose size reads negative, counts as empty, so it
  // never triggers the rename.
  if (!platform::IsSingleLinkFile(path)) return 0;
  const platform::FileHandle file = platform::OpenExistingForRead(path);
  const std::int64_t size = platform::FileSize(file);
  platform::CloseFile(file);
  return size < 0 ? 0 : size;
}

}  // namespace

RunLog::RunLog(const std::string& folder) : path_(platform::JoinPath(folder, kLogFile)) {}

std::string RunLog::Say(const char* format, ...) {
  char stack[512];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the full length even when it truncates: a 600-byte text gives n = 600, so a
  // 601-byte buffer is formatted in a second pass, after va_start restarts the arguments.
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
  // The lock is taken after formatting, so only the console write and the append are serialized.
  std::lock_guard<std::mutex> hold(mutex_);
  platform::ConsoleWrite(text);
  Append(text);
  return text;
}

void RunLog::Line(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  Append(text);
}

void RunLog::Append(const std::string& text) {
  if (path_.empty()) return;
  std::string line = text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (LogSize(path_) + static_cast<std::int64_t>(line.size()) > kLogLimit)
    platform::RenameReplace(path_, path_ + kOldLogSuffix);
  // A log that cannot be written never stops an update.
  platform::AppendToFile(path_, line);
}

}  // namespace update
