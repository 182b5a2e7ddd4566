// Fetches side by side: RunSideBySide runs count jobs, at most parallel of
// them at once, each on a worker thread of its own, and returns when all
// have ended. A job is one fetch with its own transfer handle and observer
// (net/fetch.h); the connection pool shares kept connections between them,
// so at most `parallel` connections go to one server at a time.
//
// With parallel 1 (or a single job) the jobs run in order on the calling
// thread.
#pragma once

#include <cstddef>
#include <functional>

void RunSideBySide(std::size_t count, std::size_t parallel,
                   const std::function<void(std::size_t index)>& job);
