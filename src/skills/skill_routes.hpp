#pragma once

// The Skills page's routes: GET /api/skills, and one skill's files (GET
// .../files, GET and PUT .../files/*file_path). Their file work runs on the
// context's blocking pool.

#include <memory>

#include "http/routing/router.hpp"

namespace ombrel::skills {

class SkillsService;

void register_skill_routes(http::Router& router, std::shared_ptr<const SkillsService> service);

// The owner broker's GET /api/skills: the skills the platform itself
// resolves for a profile (the skill surface bridge), not the folder scan of
// the HTTP port's route of the same path.
void register_owner_set_routes(http::Router& set, std::shared_ptr<const SkillsService> service);

// The reply of one file's GET as it leaves the service: the content with
// secrets masked but paths and embedded JSON as written (so that saving it
// back writes the same text), the path as the reply boundary would show it.
// The route declares itself exempt from the boundary.
std::string skill_file_display_body(std::string_view path, std::string_view content);

}  // namespace ombrel::skills
