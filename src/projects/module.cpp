#include "projects/module.hpp"

#include <utility>

namespace ombrel::projects {

http::ModuleOf<ProjectsService> projects_module(const http::ModuleContext& context, ProjectsSettings settings) {
  auto service = std::make_shared<ProjectsService>(context.service, std::move(settings));
  return {http::service_module("projects", service), service};
}

}  // namespace ombrel::projects
