#pragma once

// A store service on a test's context: the real clock, the file system in
// place, the process-wide blocking pool and the process's diagnostic writer
// (service_context_on), for the tests that build a store to serve something
// else. The arguments after the context are the service's own.

#include <memory>
#include <utility>

#include "core/time/clock.hpp"
#include "store/service.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace ombrel::test {

template <class... Args>
std::shared_ptr<store::StoreService> make_store_service(Args&&... args) {
  return std::make_shared<store::StoreService>(service_context_on(core::real_clock()), std::forward<Args>(args)...);
}

// A run-event registry on the same context; `linger_clock` as for the
// registry's own constructor.
inline std::shared_ptr<store::RunEventRegistry> make_run_event_registry(core::Clock* linger_clock = nullptr) {
  return std::make_shared<store::RunEventRegistry>(service_context_on(core::real_clock()), linger_clock);
}

}  // namespace ombrel::test
