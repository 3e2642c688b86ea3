#include "tovrin/agents/agent_file_cache.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "tovrin/agents/persona.hpp"

namespace ombrel::tovrin {

namespace {

core::FileCacheLimits limits(std::size_t max_file_bytes, std::size_t max_entries) {
  return {max_file_bytes, max_entries};
}

core::ParsedFileCache<std::string> avatar_cache(const core::Clock& clock, std::size_t candidate,
                                                std::size_t max_entries) {
  return core::ParsedFileCache<std::string>(
      clock, limits(kAgentAvatarLimit, max_entries),
      [candidate](std::string_view bytes) { return parse_avatar(candidate, bytes); });
}

}  // namespace

std::optional<AgentConfigFacts> parse_agent_config(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  return AgentConfigFacts{read_config_model_summary(bytes), read_fallback_providers(bytes)};
}

std::optional<RootSoulFacts> parse_root_soul(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  return RootSoulFacts{default_agent_persona_name(bytes)};
}

std::optional<ProfileSoulFacts> parse_profile_soul(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  return ProfileSoulFacts{summarize_soul_md(bytes), mask_soul_text(bytes)};
}

std::optional<AvatarListFacts> parse_avatar_list(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  auto parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return AvatarListFacts{};
  AvatarListFacts out;
  for (auto& [id, value] : parsed.items()) {
    if (value.is_string()) out.by_id.emplace(id, value.get<std::string>());
  }
  return out;
}

std::optional<std::string> parse_avatar(std::size_t candidate, std::string_view bytes) {
  const AvatarCandidate& c = avatar_candidates().at(candidate);
  if (!c.test(bytes)) return std::nullopt;
  return fmt::format("data:{};base64,{}", c.mime, core::base64_encode(bytes));
}

AgentFileCache::AgentFileCache(const core::Clock& clock, std::size_t max_entries)
    : configs_(clock, limits(kAgentTextReadLimit, max_entries), &parse_agent_config),
      root_souls_(clock, limits(kAgentTextReadLimit, max_entries), &parse_root_soul),
      profile_souls_(clock, limits(kSoulReadLimit, max_entries), &parse_profile_soul),
      avatar_lists_(clock, limits(kAgentTextReadLimit, max_entries), &parse_avatar_list),
      avatars_{avatar_cache(clock, 0, max_entries), avatar_cache(clock, 1, max_entries),
               avatar_cache(clock, 2, max_entries)} {}

}  // namespace ombrel::tovrin
