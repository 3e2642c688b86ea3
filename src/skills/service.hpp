#pragma once

// The skills subsystem's service: the platform's own answer to which skills
// a profile has (the skill surface bridge), under the context's clock.
// Built once at start-up; it serves no route of its own (the agents'
// catalogue asks it).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/service_context.hpp"
#include "http/route_sets.hpp"
#include "skills/skill_bridge.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::skills {

class SkillsService {
 public:
  // `duration_scale` (OMBREL_TEST_DURATION_SCALE) shortens the bridge's bound.
  SkillsService(const core::ServiceContext& context, store::StoreServicePtr store,
                std::shared_ptr<const tovrin::Layout> layout, double duration_scale);

  // run_skill_surface_bridge for `agent_id` (none: the default agent).
  boost::asio::awaitable<std::expected<std::vector<EffectiveSkillSummary>, http::ApiError>> effective_skills(
      std::optional<std::string> agent_id) const;

  // Nothing: the skills are served through the agents' catalogue.
  void register_routes(http::RouteSets& routes) const;

 private:
  core::ServiceContext context_;
  SkillBridge bridge_;
};

}  // namespace ombrel::skills
