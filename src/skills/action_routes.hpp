#pragma once

// The Skills page's actions: check, update and uninstall of one installed
// skill, and the skills hub (search, inspect, install through the
// platform's command line; the structured search and browse through our
// hub scripts). Every value bound for a child's argument list that begins
// with "-" is refused before any child starts.

#include <memory>

#include "http/routing/router.hpp"

namespace ombrel::skills {

class SkillsService;

void register_skill_action_routes(http::Router& router, std::shared_ptr<const SkillsService> service);

}  // namespace ombrel::skills
