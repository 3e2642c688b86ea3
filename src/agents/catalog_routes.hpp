#pragma once

// The catalogues the web client's pickers read: the model catalogue of an
// agent (GET /api/models/catalog) and the slash commands chat knows
// (GET /api/slash-commands). Relayed requests get the slash commands with
// the skills the platform itself reports available instead of those scanned
// from disk.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/context.hpp"
#include "chat/send/send.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "skills/skill_bridge.hpp"

namespace ombrel::agents {

struct SlashCommandEntry {
  std::string name;  // without the "/"
  std::vector<std::string> aliases;
  chat::ChatScope scope = chat::ChatScope::skill;
  std::string description;
};

// The built-in commands, then the skills found under `home` that no earlier
// entry names (by name or alias), sorted by name in byte order (stable).
std::vector<SlashCommandEntry> build_slash_command_catalog(std::string_view home);

// `catalog` without its skills, with an entry for each summary the platform
// reports "available" whose name no entry has yet (aliases are not
// compared), sorted as above.
std::vector<SlashCommandEntry> with_effective_skills(std::vector<SlashCommandEntry> catalog,
                                                     const std::vector<skills::EffectiveSkillSummary>& summaries);

// GET /api/models/catalog (also served to relayed requests) and
// GET /api/slash-commands on the own router.
void register_catalog_routes(http::Router& router, std::shared_ptr<const AgentRoutes> routes);

// The owner broker's own GET /api/slash-commands, answered from the
// platform's skill surface: registered on the broker's route set only.
void register_owner_set_catalog_routes(http::Router& set, std::shared_ptr<const AgentRoutes> routes);

}  // namespace ombrel::agents

OMBREL_JSON_DECLARE_CODEC(ombrel::agents::SlashCommandEntry);
