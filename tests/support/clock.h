// A clock played by the test for the lifetime of the object: every reading of
// platform::MonotonicMs asks the function given, so a test moves time on at
// each look instead of waiting. The other seams stay as installed before.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/platform.h"

namespace testsupport {

class ScriptedClock : public platform::Seams {
 public:
  explicit ScriptedClock(std::function<std::int64_t()> now) : now_(std::move(now)) {}
  std::int64_t Now() override { return now_(); }

 private:
  std::function<std::int64_t()> now_;
  platform::ScopedSeams scope_{*this};  // last: installed once now_ exists
};

}  // namespace testsupport
