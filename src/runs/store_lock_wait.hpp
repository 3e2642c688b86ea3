#pragma once

// The diagnostics of every wait for the store lock on a run's road.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"

namespace ombrel::runs {

inline constexpr std::int64_t kSlowStoreLockWaitMs = 250;
inline constexpr std::int64_t kBoundedStoreWaitMs = 2000;

// Every wait for the store lock: the wait line, and the slow line from 250 ms.
void log_store_lock_wait(std::string_view step, std::optional<std::string_view> run_id, core::Clock::MonoTime began,
                         const core::Clock& clock, const core::DiagOutput& diag);
std::vector<std::string> store_lock_wait_lines(std::string_view step, std::optional<std::string_view> run_id,
                                               std::int64_t waited_ms);

// A bounded wait that gave up after 2 s.
void log_store_lock_wait_bounded(std::string_view step, std::optional<std::string_view> run_id,
                                 core::Clock::MonoTime began, const core::Clock& clock, const core::DiagOutput& diag);

}  // namespace ombrel::runs
