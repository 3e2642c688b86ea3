#include "projects/service.hpp"

#include <utility>

#include "projects/routes.hpp"

namespace ombrel::projects {

ProjectsService::ProjectsService(const core::ServiceContext& context, ProjectsSettings settings)
    : context_(context), settings_(std::move(settings)) {}

void ProjectsService::register_routes(http::RouteSets& routes) const {
  register_projects_routes(routes.main, shared_from_this());
}

std::optional<ProjectsObservabilityReply> ProjectsService::snapshot(const std::string& key) const {
  std::lock_guard lock(snapshots_mutex_);
  auto it = snapshots_.find(key);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

void ProjectsService::keep_snapshot(const std::string& key, const ProjectsObservabilityReply& reply) const {
  std::lock_guard lock(snapshots_mutex_);
  snapshots_.insert_or_assign(key, reply);
}

void ProjectsService::note_token_withheld(const std::string& gateway_id) const {
  {
    std::lock_guard lock(warned_mutex_);
    if (!warned_.insert(gateway_id).second) return;
  }
  context_.diag.line("[WARN] projects: RPC token withheld from plain ws gateway " + gateway_id);
}

}  // namespace ombrel::projects
