#pragma once

// The projects module: the projects observability route and its last good
// document of each gateway and profile.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "projects/service.hpp"

namespace ombrel::projects {

inline http::ModuleOf<ProjectsService> projects_module(const http::ModuleContext& context, ProjectsSettings settings) {
  auto service = std::make_shared<ProjectsService>(context.service, std::move(settings));
  return {http::service_module("projects", service), service};
}

}  // namespace ombrel::projects
