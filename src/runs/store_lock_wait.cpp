#include "runs/store_lock_wait.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/diag.hpp"

namespace ombrel::runs {

namespace {

std::int64_t elapsed_ms(core::Clock::MonoTime began, const core::Clock& clock) {
  const auto now = clock.mono_now();
  if (now <= began) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count();
}

std::string_view run_id_or_dash(std::optional<std::string_view> run_id) { return run_id ? *run_id : "-"; }

}  // namespace

std::vector<std::string> store_lock_wait_lines(std::string_view step, std::optional<std::string_view> run_id,
                                               std::int64_t waited_ms) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("[chat-send-phase] phase=store_lock_wait ms={} run_id={} step={}", waited_ms,
                              run_id_or_dash(run_id), step));
  if (waited_ms >= kSlowStoreLockWaitMs) {
    lines.push_back(fmt::format("[chat-send-phase] phase=store_lock_wait_slow ms={} threshold_ms={} run_id={} step={}",
                                waited_ms, kSlowStoreLockWaitMs, run_id_or_dash(run_id), step));
  }
  return lines;
}

void log_store_lock_wait(std::string_view step, std::optional<std::string_view> run_id, core::Clock::MonoTime began,
                         const core::Clock& clock, const core::DiagOutput& diag) {
  // The diagnostic writer escapes control characters, so a run id from a
  // request cannot start a line of its own.
  for (const auto& line : store_lock_wait_lines(step, run_id, elapsed_ms(began, clock))) diag.line(line);
}

void log_store_lock_wait_bounded(std::string_view step, std::optional<std::string_view> run_id,
                                 core::Clock::MonoTime began, const core::Clock& clock, const core::DiagOutput& diag) {
  diag.line(fmt::format("[chat-send-phase] phase=store_lock_wait_bounded ms={} limit_ms={} run_id={} step={}",
                        elapsed_ms(began, clock), kBoundedStoreWaitMs, run_id_or_dash(run_id), step));
}

}  // namespace ombrel::runs
