#pragma once

// The time that budgets of synchronous, CPU-bound work read (redaction's
// 100 ms, for one): the steady clock in the service. A test binary switches
// it, before its first test, to the calling thread's CPU time, so that a
// machine too busy to schedule the test cannot push a short piece of work
// over its budget; runaway work still reaches it.

#include <chrono>

namespace ombrel::core {

// Nanoseconds on the budget clock; only differences mean anything, and only
// between readings on one thread.
std::chrono::nanoseconds budget_clock_now();

// From now on budget_clock_now() counts the calling thread's CPU time. For
// test mains, before any work is timed.
void count_thread_cpu_time_for_budgets();

}  // namespace ombrel::core
