// What a run tells the user, and its record in the folder: the console
// window closes with the run, so every run appends what it did to
// quovel-updater.log (bounded: past kLogLimit bytes the log becomes
// quovel-updater.log.1 and a new one begins).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace update {

constexpr char kLogFile[] = "quovel-updater.log";
constexpr char kOldLogSuffix[] = ".1";
constexpr std::int64_t kLogLimit = 256 * 1024;

// The log of one run: the run makes it and hands it to everything that
// speaks. Files fetched side by side speak at once: each text stays whole,
// on the console and in the log. Lines never hold a login: callers pass
// addresses without it (ParsedUrl::GetTextWithoutLogin).
class RunLog {
 public:
  // The console alone: before the run holds its folder, or outside a run.
  RunLog() = default;
  // The console and the folder's log file.
  explicit RunLog(const std::string& folder);
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Writes the formatted text to the console and to the log; returns the text.
  std::string Say(const char* format, ...);
  // Appends one line to the log alone (a line break is added when the text
  // has none).
  void Line(const std::string& text);

 private:
  void Append(const std::string& text);

  const std::string path_;  // "" for the console alone
  std::mutex mutex_;
};

}  // namespace update
