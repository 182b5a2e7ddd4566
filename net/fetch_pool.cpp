#include "net/fetch_pool.h"

#include <atomic>
#include <thread>
#include <vector>

void RunSideBySide(std::size_t count, std::size_t parallel,
                   const std::function<void(std::size_t index)>& job) {
  if (parallel > count) parallel = count;
  if (parallel <= 1) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  // Each worker takes the next job not yet taken until none is left: a
  // large file holds up one worker, not the files behind it.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) job(i);
  };
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < parallel; ++w) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
}
