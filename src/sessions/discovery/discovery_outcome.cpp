#include "sessions/discovery/discovery_outcome.hpp"

namespace ombrel::sessions {

void DiscoveryOutcome::record(std::string_view outcome) {
  std::string text(outcome);
  std::lock_guard lock(mutex_);
  text_.swap(text);
}

std::string DiscoveryOutcome::last() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace ombrel::sessions
