#pragma once

// The agent registry turns the platform's files into the stored agent
// records: the root agent "kivo" from the agent root's config.yaml and
// SOUL.md, and one agent per directory under <home>/.tovrin/profiles.
//
// Reading and applying are separate steps: read_agent_registry_files() does
// every file read (and the persona masking) with no lock held, and
// load_agent_registry() only applies the result under the store's write lock.
// A caller that can also leave the building of the records and activities
// outside the lock splits the second step: prepare_agent_registry() with no
// lock held, then apply_agent_registry() under the write lock, which only
// merges what the stored records keep and swaps. The registry never saves;
// its callers do.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "records/activity.hpp"
#include "records/platform/agents.hpp"
#include "store/handle.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::tovrin {

class AgentFileCache;

// The largest config.yaml, root SOUL.md and agent_avatars.json read.
inline constexpr std::size_t kAgentTextReadLimit = 16 * 1024 * 1024;
// The largest avatar file used.
inline constexpr std::size_t kAgentAvatarLimit = 512 * 1024;

struct ConfigModelSummary {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::vector<std::string> toolsets;
  friend bool operator==(const ConfigModelSummary&, const ConfigModelSummary&) = default;
};

// Persona name and summary line of a profile's SOUL.md.
struct SoulSummary {
  std::optional<std::string> name;
  std::optional<std::string> summary;
  friend bool operator==(const SoulSummary&, const SoulSummary&) = default;
};

SoulSummary summarize_soul_md(std::string_view text);
// The root agent's display name: the first trimmed "You are **Name**" line
// with a 1 to 64 byte name free of control characters.
std::optional<std::string> default_agent_persona_name(std::string_view text);
// A line scan of config.yaml (not a YAML parse).
ConfigModelSummary read_config_model_summary(std::string_view text);
std::string clean_yaml_scalar(std::string_view value);
// The "fallback_providers" sequence of config.yaml.
std::vector<records::ModelDefaultPair> read_fallback_providers(std::string_view text);

// <data dir>/agent-avatars, `data_dir` being this service's data folder.
std::string agent_avatars_dir(std::string_view data_dir);

// The avatar files looked for, in order: <id><extension>, used when it
// passes `test`.
struct AvatarCandidate {
  std::string_view extension;
  std::string_view mime;
  bool (*test)(std::string_view bytes);
};
inline constexpr std::size_t kAvatarCandidateCount = 3;
const std::array<AvatarCandidate, kAvatarCandidateCount>& avatar_candidates();

// <dir>/<id>.webp, .png or .jpg as a data URL, the first that is a regular
// file of at most 512 KiB with the right leading bytes. With `files`, what
// it parsed before is used while the file is unchanged.
std::optional<std::string> load_agent_avatar(std::string_view dir, std::string_view id,
                                             AgentFileCache* files = nullptr);
std::optional<std::string> agent_avatar_data_url(std::string_view data_dir, std::string_view id);

// What the files said about the root agent.
struct DefaultAgentFiles {
  bool config_is_file = false;
  ConfigModelSummary config;  // "unknown", "unknown", ["chat"] when unreadable
  std::vector<records::ModelDefaultPair> fallbacks;
  std::string name;  // "Tovrin" without a persona line
};

// What the files said about one profile agent.
struct ProfileAgentFiles {
  std::string id;
  // The persona name and summary line; the id and "Tovrin Agent" when
  // SOUL.md is unreadable.
  std::optional<std::string> role;
  std::optional<std::string> bio;
  ConfigModelSummary config;
  std::vector<records::ModelDefaultPair> fallbacks;
  std::optional<records::SharedText> avatar_file;    // from the avatars folder
  std::optional<records::SharedText> listed_avatar;  // from agent_avatars.json
  std::optional<std::string> masked_soul;    // SOUL.md masked; none when unreadable
};

struct AgentRegistryFiles {
  DefaultAgentFiles default_agent;
  // In directory listing order.
  std::vector<ProfileAgentFiles> profiles;
};

// The root agent's files at the layout's root; the profiles of
// <home>/.tovrin/profiles with their avatars under `avatars_dir`. With
// `files`, each file's parse is taken from it while the file is unchanged.
DefaultAgentFiles read_default_agent_files(const Layout& layout, AgentFileCache* files = nullptr);
AgentRegistryFiles read_agent_registry_files(const Layout& layout, std::string_view avatars_dir,
                                             AgentFileCache* files = nullptr);

// Under the store's write lock. Returns whether anything changed. The
// records' last_seen and the activities are stamped with `clock`'s time.
bool load_default_agent(store::AppStore& store, const DefaultAgentFiles& files, const core::Clock& clock);
void load_agent_registry(store::AppStore& store, const AgentRegistryFiles& files, const core::Clock& clock);

// One profile's record as far as its files decide it (the fields the stored
// record keeps are merged in by the apply), and its activity with the
// message redacted for the name the record is expected to keep: the id.
struct PreparedProfileAgent {
  records::AgentStatus record;
  std::optional<records::SharedText> listed_avatar;
  std::optional<nlohmann::json> soul_md;  // the "soul_md" metadata member
  records::Activity activity;
};

struct PreparedAgentRegistry {
  DefaultAgentFiles default_agent;
  std::vector<PreparedProfileAgent> profiles;
  // The records the apply replaced: freed with this value, after the lock.
  std::vector<records::AgentStatus> replaced;
};

// With no lock held.
PreparedAgentRegistry prepare_agent_registry(AgentRegistryFiles files, const core::Clock& clock);
// Under the store's write lock; the same table and activities as
// load_agent_registry with the files the preparation was made from.
void apply_agent_registry(store::AppStore& store, PreparedAgentRegistry& prepared, const core::Clock& clock);

}  // namespace ombrel::tovrin
