#pragma once

// What the agent routes are handed at start-up: the store service (every
// change goes through its commit), where the platform keeps its files, the
// avatars folder, and the environment the profile admin client is built
// from. Copied into each handler as one shared value.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/env_lookup.hpp"
#include "core/semaphore.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/profile_admin.hpp"

namespace ombrel::agents {

struct AgentRoutes {
  store::StoreServicePtr store;
  std::shared_ptr<const tovrin::Layout> layout;
  // The service's data folder: the avatar files are in its agent-avatars.
  std::string data_dir;
  // Start-up's lookup of the environment: TOVRIN_CLI and the profile API's
  // base URL are taken from it for every request.
  core::EnvLookup env;
  // OMBREL_TEST_DURATION_SCALE: shortens the profile API's and the command
  // line's 15-second bounds.
  double duration_scale = 1.0;
  // Held by the agent editor while it writes an agent's files, so two edits
  // never interleave their writes to the platform's files.
  std::shared_ptr<core::Semaphore> editor_lock = std::make_shared<core::Semaphore>(1);
};

// The profile admin client of one request: built from `routes.env`, its
// bounds scaled.
std::shared_ptr<tovrin::ProfileApiClient> request_profile_client(const AgentRoutes& routes);

}  // namespace ombrel::agents
