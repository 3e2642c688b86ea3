#pragma once

// The skills subsystem's service: the skills installed on this host (the
// listing, one skill's own files to browse, read and edit, its check, update
// and uninstall), the platform's skills hub, and the platform's own answer
// to which skills a profile has (the skill surface bridge), under the
// context's clock. Built once at start-up; every request reads the disk
// afresh, nothing is cached.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"
#include "skills/skill_bridge.hpp"
#include "store/service.hpp"
#include "tovrin/runners/cli_run.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::skills {

class SkillsService : public std::enable_shared_from_this<SkillsService> {
 public:
  // `duration_scale` (OMBREL_TEST_DURATION_SCALE) shortens the bridge's bound
  // and those of the platform's skills commands and hub scripts.
  SkillsService(const core::ServiceContext& context, store::StoreServicePtr store,
                std::shared_ptr<const tovrin::Layout> layout, double duration_scale);

  // run_skill_surface_bridge for `agent_id` (none: the default agent).
  boost::asio::awaitable<core::Result<std::vector<EffectiveSkillSummary>>> effective_skills(
      std::optional<std::string> agent_id) const;

  // Before any request: removes the temporaries that skill file writes cut
  // short by a crash left in the home skills folder, saying how many went.
  void start() const;

  // GET /api/skills, the skill file, action and hub routes, on the main set;
  // the effective-skill GET /api/skills on the owner broker's set.
  // The service must be held by a shared_ptr: the routes keep it.
  void register_routes(http::RouteSets& routes) const;

  const core::ServiceContext& context() const { return context_; }
  const tovrin::Layout& layout() const { return *layout_; }
  // The bound of the platform's skills commands and the hub scripts, on the
  // context's clock.
  const tovrin::CliTiming& cli_timing() const { return cli_timing_; }

 private:
  core::ServiceContext context_;
  std::shared_ptr<const tovrin::Layout> layout_;
  SkillBridge bridge_;
  tovrin::CliTiming cli_timing_;
};

}  // namespace ombrel::skills
