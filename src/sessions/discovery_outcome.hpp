#pragma once

// How the last chat-v3 discovery refresh went, process-wide, for the
// scan-state route: "stale_fallback", "degraded", "cache_refreshed", or
// "unknown" until the first outcome is recorded.

#include <string>
#include <string_view>

namespace ombrel::sessions {

void record_discovery_outcome(std::string_view outcome);
std::string discovery_last_outcome();

// Tests only: back to "unknown".
void reset_discovery_outcome();

}  // namespace ombrel::sessions
