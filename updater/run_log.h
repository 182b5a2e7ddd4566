// What a run tells the user, and its record in the folder: the console
// window closes with the run, so every run appends what it did to
// quovel-updater.log (bounded: past kLogLimit bytes the log becomes
// quovel-updater.log.1 and a new one begins).
#pragma once

#include <cstdint>
#include <string>

namespace update {

constexpr char kLogFile[] = "quovel-updater.log";
constexpr char kOldLogSuffix[] = ".1";
constexpr std::int64_t kLogLimit = 256 * 1024;

// Writes the formatted text to the console and, while a RunLog is open, to
// the log; returns the text.
std::string Say(const char* format, ...);

// The log of one run, open for the object's lifetime (one at a time). Lines
// never hold a login: callers pass addresses through ParsedUrl::WithoutLogin.
class RunLog {
 public:
  explicit RunLog(const std::string& folder);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Appends one line (a line break is added when the text has none).
  void Line(const std::string& text);

 private:
  const std::string path_;
};

// One line into the open log, if any.
void LogLine(const std::string& text);

}  // namespace update
