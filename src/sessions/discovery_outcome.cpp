#include "sessions/discovery_outcome.hpp"

#include <mutex>

namespace ombrel::sessions {

namespace {

// The lock is held only for one assignment or copy, neither of which throws
// past it, so it is never left broken.
struct OutcomeRegister {
  std::mutex mutex;
  std::string text = "unknown";
};

OutcomeRegister& outcome_register() {
  static OutcomeRegister reg;
  return reg;
}

}  // namespace

void record_discovery_outcome(std::string_view outcome) {
  std::string text(outcome);
  auto& reg = outcome_register();
  std::lock_guard lock(reg.mutex);
  reg.text.swap(text);
}

std::string discovery_last_outcome() {
  auto& reg = outcome_register();
  std::lock_guard lock(reg.mutex);
  return reg.text;
}

void reset_discovery_outcome() { record_discovery_outcome("unknown"); }

}  // namespace ombrel::sessions
