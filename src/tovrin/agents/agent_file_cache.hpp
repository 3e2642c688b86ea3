#pragma once

// The agent registry's files as parsed, each kept for as long as its file
// stays the same (core/files/file_cache.hpp): every config.yaml's model summary
// and fallback chain, the root's persona name, each profile's persona
// summary and masked SOUL.md, the avatar list and the avatar files' data
// URLs. The agent list asks for the root's files at every request, and a
// rediscovery for every profile's; each lookup still asks the file system,
// so what a file holds now is what the reply shows. Owned by the agents
// service.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "core/files/file_cache.hpp"
#include "records/platform/agents.hpp"
#include "tovrin/agents/agent_registry.hpp"

namespace ombrel::tovrin {

// What a config.yaml says to the registry.
struct AgentConfigFacts {
  ConfigModelSummary summary;
  std::vector<records::ModelDefaultPair> fallbacks;
};

// What the root's SOUL.md says: the default agent's display name.
struct RootSoulFacts {
  std::optional<std::string> name;
};

// What a profile's SOUL.md says: its persona and the text as stored.
struct ProfileSoulFacts {
  SoulSummary summary;
  std::string masked;
};

// The string members of agent_avatars.json.
struct AvatarListFacts {
  std::map<std::string, std::string, std::less<>> by_id;
};

class AgentFileCache {
 public:
  // Up to `max_entries` files of each kind.
  explicit AgentFileCache(const core::Clock& clock, std::size_t max_entries = 1024);

  // None (in `value`) when the file is unreadable or not UTF-8.
  core::ParsedFileCache<AgentConfigFacts>::Found config(const std::string& path) { return configs_.get(path); }
  core::ParsedFileCache<RootSoulFacts>::Found root_soul(const std::string& path) { return root_souls_.get(path); }
  core::ParsedFileCache<ProfileSoulFacts>::Found profile_soul(const std::string& path) {
    return profile_souls_.get(path);
  }
  core::ParsedFileCache<AvatarListFacts>::Found avatar_list(const std::string& path) {
    return avatar_lists_.get(path);
  }
  // The data URL of the avatar candidate `candidate` (an index into
  // avatar_candidates()) at `path`; none when it fails the candidate's test.
  core::ParsedFileCache<std::string>::Found avatar(std::size_t candidate, const std::string& path) {
    return avatars_.at(candidate).get(path);
  }

 private:
  core::ParsedFileCache<AgentConfigFacts> configs_;
  core::ParsedFileCache<RootSoulFacts> root_souls_;
  core::ParsedFileCache<ProfileSoulFacts> profile_souls_;
  core::ParsedFileCache<AvatarListFacts> avatar_lists_;
  std::array<core::ParsedFileCache<std::string>, kAvatarCandidateCount> avatars_;
};

// The parses the cache keeps, for the registry's reads that go without it.
std::optional<AgentConfigFacts> parse_agent_config(std::string_view bytes);
std::optional<RootSoulFacts> parse_root_soul(std::string_view bytes);
std::optional<ProfileSoulFacts> parse_profile_soul(std::string_view bytes);
std::optional<AvatarListFacts> parse_avatar_list(std::string_view bytes);
std::optional<std::string> parse_avatar(std::size_t candidate, std::string_view bytes);

}  // namespace ombrel::tovrin
