#pragma once

// The projects module: the projects observability route and its last good
// document of each gateway and profile.

#include <memory>

#include "http/module.hpp"
#include "projects/service.hpp"

namespace ombrel::projects {

http::ModuleOf<ProjectsService> projects_module(const http::ModuleContext& context, ProjectsSettings settings);

}  // namespace ombrel::projects
