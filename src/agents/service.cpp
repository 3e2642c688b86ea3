#include "agents/service.hpp"

#include "agents/catalog_routes.hpp"
#include "agents/routes.hpp"
#include "tovrin/agents/agent_file_cache.hpp"

namespace ombrel::agents {

AgentsService::AgentsService(const core::ServiceContext& context, AgentsSettings settings,
                             store::StoreServicePtr store, std::shared_ptr<const tovrin::Layout> layout,
                             std::string data_dir, double duration_scale,
                             std::shared_ptr<const skills::SkillsService> skills)
    : context_(context), routes_(std::make_shared<AgentRoutes>()) {
  routes_->store = std::move(store);
  routes_->layout = std::move(layout);
  routes_->data_dir = std::move(data_dir);
  routes_->settings = std::move(settings);
  routes_->duration_scale = duration_scale;
  routes_->clock = &context_.clock;
  routes_->pool = &context_.blocking;
  routes_->diag = &context_.diag;
  routes_->file_system = &context_.files;
  routes_->skills = std::move(skills);
  routes_->files = std::make_shared<tovrin::AgentFileCache>(context_.clock);
}

void AgentsService::register_routes(http::RouteSets& routes) const {
  agents::register_routes(routes.main, routes_);
  register_owner_set_catalog_routes(routes.owner_set, routes_);
}

}  // namespace ombrel::agents
