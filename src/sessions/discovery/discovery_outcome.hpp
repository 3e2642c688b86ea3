#pragma once

// How the last chat-v3 discovery refresh went, for the scan-state route:
// "stale_fallback", "degraded", "cache_refreshed", or "unknown" until the
// first outcome is recorded. Written by requests and by scan workers on the
// blocking pool, so it is shared by pointer with whatever outlives a request.

#include <mutex>
#include <string>
#include <string_view>

namespace ombrel::sessions {

class DiscoveryOutcome {
 public:
  void record(std::string_view outcome);
  std::string last() const;

 private:
  // Held for one assignment or copy, neither of which throws past it.
  mutable std::mutex mutex_;
  std::string text_ = "unknown";
};

}  // namespace ombrel::sessions
