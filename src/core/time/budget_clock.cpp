#include "core/time/budget_clock.hpp"

#include <atomic>

#include <time.h>

namespace ombrel::core {
namespace {

std::atomic<bool> thread_cpu_time{false};

}  // namespace

std::chrono::nanoseconds budget_clock_now() {
  if (!thread_cpu_time.load(std::memory_order_relaxed)) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void count_thread_cpu_time_for_budgets() { thread_cpu_time.store(true); }

}  // namespace ombrel::core
