#pragma once

// The agent service's timings for tests against the stand-in: generous
// waits for a busy machine, a short grace and exit poll so a stopped
// service is noticed quickly.

#include <chrono>

#include "tovrin/agent_service/service.hpp"

namespace ombrel::test {

inline tovrin::ServiceTimings stand_in_service_timings() {
  using namespace std::chrono_literals;
  tovrin::ServiceTimings t;
  t.ready = 20s;
  t.connect = 10s;
  t.gateway_ready = 5s;
  t.capabilities = 10s;
  t.plugin_enable = 10s;
  t.stop_grace = 2s;
  t.exit_poll = 100ms;
  return t;
}

}  // namespace ombrel::test
