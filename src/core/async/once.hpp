#pragma once

// Process-wide set-up that must happen exactly once, before its first use,
// whichever thread gets there first: a C library's global initialisation, a
// signal disposition. Keyed by the set-up function itself, so every caller
// that needs it calls it on its own path and none can be forgotten.

#include <mutex>

namespace ombrel::core {

template <void (*Setup)()>
void once_per_process() {
  static std::once_flag done;
  std::call_once(done, Setup);
}

}  // namespace ombrel::core
