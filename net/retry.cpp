/*
 * Counts down one transfer's retries and sleeps the wait between them, turning whole seconds into
 * milliseconds.
 */
#include "net/retry.h"

#include <limits>

#include "platform/platform.h"

bool RetryBudget::Take() {
  // Stops at the minimum, so calls after the budget runs out cannot underflow.
  if (left_ > std::numeric_limits<std::int32_t>::min()) --left_;
  return left_ > 0;
}

void RetryBudget::Wait() const {
  std::int64_t ms = waitSeconds_ > 0 ? std::int64_t{waitSeconds_} * 1000 : 0;
  if (ms > std::numeric_limits<std::uint32_t>::max()) ms = std::numeric_limits<std::uint32_t>::max();
  platform::SleepMs(static_cast<std::uint32_t>(ms));
}
