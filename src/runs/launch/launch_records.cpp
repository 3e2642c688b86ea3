#include "runs/launch/launch_records.hpp"

#include <chrono>

namespace ombrel::runs {

std::uint64_t unix_now_seconds(const core::Clock& clock) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch());
  return seconds.count() > 0 ? static_cast<std::uint64_t>(seconds.count()) : 0;
}

}  // namespace ombrel::runs
