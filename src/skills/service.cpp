#include "skills/service.hpp"

#include "core/diag.hpp"
#include "skills/action_routes.hpp"
#include "skills/skill_routes.hpp"
#include "skills/files/skill_tree.hpp"

namespace ombrel::skills {

SkillsService::SkillsService(const core::ServiceContext& context, store::StoreServicePtr store,
                             std::shared_ptr<const tovrin::Layout> layout, double duration_scale)
    : context_(context),
      layout_(layout),
      bridge_{std::move(store), std::move(layout), duration_scale, &context_.clock, &context_.blocking},
      cli_timing_{duration_scale, tovrin::CliTiming{}.terminate_grace, &context_.clock} {}

boost::asio::awaitable<core::Result<std::vector<EffectiveSkillSummary>>> SkillsService::effective_skills(
    std::optional<std::string> agent_id) const {
  return run_skill_surface_bridge(std::move(agent_id), bridge_);
}

void SkillsService::start() const {
  const std::size_t removed = sweep_skill_write_temporaries(layout_->skills_dir(), context_.files);
  if (removed == 0) return;
  context_.diag.line(core::DiagLine("WARN")
                         .text("removed temporary files that interrupted skill file writes left behind")
                         .kv("files", removed)
                         .str());
}

void SkillsService::register_routes(http::RouteSets& routes) const {
  register_skill_routes(routes.main, shared_from_this());
  register_skill_action_routes(routes.main, shared_from_this());
  register_owner_set_routes(routes.owner_set, shared_from_this());
}

}  // namespace ombrel::skills
