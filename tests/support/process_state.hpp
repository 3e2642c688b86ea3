#pragma once

// What the service keeps process-wide between calls, emptied so a test starts
// from nothing an earlier test (or its own earlier round) left behind.

#include <mutex>

#include "approvals/registry.hpp"

namespace ombrel::test {

// Every approval, pending or decided.
inline void clear_approvals() {
  auto& registry = approvals::approval_registry();
  std::lock_guard lock(registry.mutex);
  registry.entries.clear();
}

}  // namespace ombrel::test
