#pragma once

// Waiting in tests: every wait has a deadline, generous enough for a slow,
// loaded machine, so a fault fails the test instead of hanging the suite.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace ombrel::test {

inline constexpr std::chrono::seconds kWaitDeadline{60};

// Polls `condition` until it holds; false when the deadline passed first.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// wait_until, throwing when the deadline passes: the test fails there with
// `what` in its message.
template <class Condition>
void wait_or_throw(Condition&& condition, const std::string& what, std::chrono::milliseconds deadline = kWaitDeadline) {
  if (!wait_until(condition, deadline)) throw std::runtime_error("timed out waiting for " + what);
}

}  // namespace ombrel::test
