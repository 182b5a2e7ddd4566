// RetryBudget: the retries of one transfer object, shared by all its flows
// (connect, probe, login, retrieval), set at construction and never refilled.
#pragma once

#include <cstdint>

class RetryBudget {
 public:
  RetryBudget(std::int32_t count, std::int32_t waitSeconds)
      : left_(count), waitSeconds_(waitSeconds) {}

  // Spends one unit; true when another attempt may follow (the caller then
  // traces and calls Wait). A count of 0 or 1 allows no retry.
  bool Take();
  // Sleeps the retry wait (a negative wait counts as 0).
  void Wait() const;

  std::int32_t left() const { return left_; }
  std::int32_t waitSeconds() const { return waitSeconds_; }

 private:
  std::int32_t left_;
  std::int32_t waitSeconds_;
};
