#pragma once

// The agents subsystem's service: one set of agent routes' state (the store,
// the platform's layout, the avatars folder, the profile client's settings,
// the editor lock, the group list cache and the parsed platform files),
// built once at start-up and
// shared by the main router and the owner broker's route set.

#include <memory>
#include <string>

#include "agents/context.hpp"
#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"
#include "skills/service.hpp"

namespace ombrel::agents {

class AgentsService {
 public:
  // `data_dir` is the service's data folder (the avatars are in its
  // agent-avatars); `duration_scale` (OMBREL_TEST_DURATION_SCALE) shortens
  // the profile client's bounds.
  AgentsService(const core::ServiceContext& context, AgentsSettings settings, store::StoreServicePtr store,
                std::shared_ptr<const tovrin::Layout> layout, std::string data_dir, double duration_scale,
                std::shared_ptr<const skills::SkillsService> skills);

  // The agent, group and catalogue routes on the main router (most also in
  // the owner broker's set), and the owner broker's own slash commands.
  void register_routes(http::RouteSets& routes) const;

 private:
  core::ServiceContext context_;
  std::shared_ptr<AgentRoutes> routes_;
};

}  // namespace ombrel::agents
