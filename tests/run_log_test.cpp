// The run's log: texts of threads speaking at once, across the log's turn-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/recorder.h"
#include "updater/run_log.h"

using testsupport::PlatformRecorder;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Files fetched side by side speak at once, also while the log turns over:
// every text reaches the console and the log whole and once, and what the
// log held before is kept in the older log.
TEST(RunLogTest, TextsOfThreadsSpeakingAtOnceStayWhole) {
  TempDir dir;
  PlatformRecorder recorder;
  constexpr int kThreads = 8;
  constexpr int kTexts = 100;
  // Room for a few texts before the log turns over.
  const std::string earlier(update::kLogLimit - 100, 'x');
  ASSERT_TRUE(WriteFile(dir.File(update::kLogFile), earlier + "\n"));
  {
    update::RunLog log(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kTexts; ++i) {
          log.Say("thread %d says %d\n", t, i);
          log.Line("thread " + std::to_string(t) + " notes " + std::to_string(i));
        }
      });
    for (std::thread& thread : threads) thread.join();
  }
  const auto lines = [](const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::sort(all.begin(), all.end());
    return all;
  };
  std::vector<std::string> said, logged{earlier};
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kTexts; ++i) {
      said.push_back("thread " + std::to_string(t) + " says " + std::to_string(i));
      logged.push_back(said.back());
      logged.push_back("thread " + std::to_string(t) + " notes " + std::to_string(i));
    }
  std::sort(said.begin(), said.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(lines(recorder.console()), said);
  const std::string current = ReadFile(dir.File(update::kLogFile));
  EXPECT_LE(current.size(), static_cast<std::size_t>(update::kLogLimit));
  EXPECT_EQ(lines(ReadFile(dir.File(std::string(update::kLogFile) + update::kOldLogSuffix)) + current),
            logged);
}

}  // namespace
