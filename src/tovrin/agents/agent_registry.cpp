#include "tovrin/agents/agent_registry.hpp"

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "records/activity.hpp"
#include "store/logs/activity.hpp"
#include "store/app_store.hpp"
#include "store/paths.hpp"
#include "tovrin/agents/agent_file_cache.hpp"
#include "tovrin/discovery.hpp"
#include "tovrin/agents/persona.hpp"
#include "tovrin/files/yaml_values.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace ombrel::tovrin {

namespace fs = std::filesystem;
using store::join_path;

namespace {

// The parse of a file as it reads now (the parses check the text is UTF-8);
// none when it cannot be read.
template <class T>
std::optional<T> read_parsed(const std::string& path, std::size_t limit, std::optional<T> (*parse)(std::string_view)) {
  auto bytes = core::read_file(path, limit);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

bool is_regular_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::DateTime now(const core::Clock& clock) { return core::DateTime::from_time_point(clock.wall_now()); }

// Lines split at "\n" with one trailing "\r" removed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::size_t leading_ws(std::string_view line) {
  std::string_view rest = core::trim_start(line);
  return line.size() - rest.size();
}

ConfigModelSummary unreadable_config() { return {"unknown", "unknown", {"chat"}}; }

records::Activity loaded_activity(const std::string& agent_id, std::string message, const core::Clock& clock) {
  records::Activity activity;
  activity.id = core::uuid_v4();
  activity.agent_id = agent_id;
  activity.activity_type = records::ActivityType::agent_connected;
  activity.message = std::move(message);
  activity.timestamp = now(clock);
  return activity;
}

}  // namespace

SoulSummary summarize_soul_md(std::string_view text) {
  SoulSummary out;
  constexpr std::string_view kOpen = "You are **";
  for_each_line(text, [&](std::string_view line) {
    if (line.size() >= kOpen.size() && line.starts_with(kOpen)) {
      std::optional<std::string_view> name;
      if (auto comma = line.find("**,"); comma != std::string_view::npos) {
        if (comma >= kOpen.size()) name = line.substr(kOpen.size(), comma - kOpen.size());
      } else if (auto last = line.rfind("**"); last != std::string_view::npos && last > kOpen.size()) {
        name = line.substr(kOpen.size(), last - kOpen.size());
      }
      if (name) out.name = std::string(core::trim(*name));
    }
    if (!out.summary && out.name) {
      std::string_view trimmed = core::trim(line);
      if (!trimmed.empty() && line.front() != '#' && line.front() != '-') out.summary = std::string(trimmed);
    }
  });
  return out;
}

std::optional<std::string> default_agent_persona_name(std::string_view text) {
  constexpr std::string_view kOpen = "You are **";
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view raw) {
    if (found) return;
    std::string_view line = core::trim(raw);
    if (line.size() < kOpen.size() || !line.starts_with(kOpen)) return;
    auto close = line.find("**", kOpen.size());
    if (close == std::string_view::npos) return;
    std::string_view name = core::trim(line.substr(kOpen.size(), close - kOpen.size()));
    if (name.empty() || name.size() > 64) return;
    for (std::size_t i = 0; i < name.size();) {
      auto step = core::utf8_decode_at(name, i);
      if (core::is_control(step.scalar)) return;
      i += step.length;
    }
    found = std::string(name);
  });
  return found;
}

std::string clean_yaml_scalar(std::string_view value) {
  std::string_view v = core::trim(value);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    if (auto close = v.find(v.front(), 1); close != std::string_view::npos) {
      return std::string(v.substr(1, close - 1));
    }
  }
  if (auto comment = v.find(" #"); comment != std::string_view::npos) v = v.substr(0, comment);
  return std::string(core::trim(v));
}

namespace {

// The service's own writers append keys such as mcp_servers and fallback_providers after
// the list, and their nested items are no toolsets: the list ends at the next top-level key,
// and only items at the first item's indentation count.
void scan_toolset_line(std::string_view t, std::size_t indent, bool& in_toolsets,
                       std::optional<std::size_t>& item_indent, std::vector<std::string>& toolsets) {
  if (t.empty() || t.starts_with('#')) return;
  const bool item = t == "-" || t.starts_with("- ");
  if (indent == 0 && !item) {
    in_toolsets = false;
    return;
  }
  if (!item) return;
  if (!item_indent) item_indent = indent;
  if (indent == *item_indent && t.size() > 1) toolsets.emplace_back(core::trim(t.substr(2)));
}

}  // namespace

ConfigModelSummary read_config_model_summary(std::string_view text) {
  ConfigModelSummary out{std::nullopt, std::nullopt, {"chat"}};
  bool in_model = false;
  bool in_toolsets = false;
  std::optional<std::size_t> child_indent;
  std::optional<std::size_t> item_indent;
  for_each_line(text, [&](std::string_view line) {
    std::string_view t = core::trim(line);
    std::size_t indent = leading_ws(line);
    if (t == "model:" && indent == 0) {
      in_model = true;
      child_indent.reset();
      return;
    }
    if (in_model) {
      if (indent == 0 && !t.empty() && !t.starts_with('#')) {
        in_model = false;
      } else if (t.empty()) {
        return;
      } else {
        if (!child_indent && !t.starts_with('#')) child_indent = indent;
        if (child_indent && indent == *child_indent) {
          if (t.starts_with("provider: ")) out.provider = clean_yaml_scalar(t.substr(10));
          if (t.starts_with("default: ")) out.model = clean_yaml_scalar(t.substr(9));
        }
      }
    }
    if (t == "toolsets:" && indent == 0) {
      in_toolsets = true;
      item_indent.reset();
      out.toolsets.clear();
      return;
    }
    if (in_toolsets) scan_toolset_line(t, indent, in_toolsets, item_indent, out.toolsets);
  });
  return out;
}

std::vector<records::ModelDefaultPair> read_fallback_providers(std::string_view text) {
  std::vector<records::ModelDefaultPair> out;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception&) {
    return out;
  }
  try {
    if (!root.IsMap()) return out;
    YAML::Node list = root["fallback_providers"];
    if (!list.IsDefined() || !list.IsSequence()) return out;
    for (const YAML::Node& item : list) {
      if (!item.IsMap()) continue;
      std::string provider(core::trim(yaml_string(item["provider"]).value_or("")));
      std::string model(core::trim(yaml_string(item["model"]).value_or("")));
      if (provider.empty() || model.empty()) continue;
      out.push_back({std::move(provider), std::move(model)});
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::string agent_avatars_dir(std::string_view data_dir) { return join_path(data_dir, "agent-avatars"); }

const std::array<AvatarCandidate, kAvatarCandidateCount>& avatar_candidates() {
  static constexpr std::array<AvatarCandidate, kAvatarCandidateCount> kCandidates{{
      {".webp", "image/webp",
       [](std::string_view b) { return b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }},
      {".png", "image/png", [](std::string_view b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }},
      {".jpg", "image/jpeg", [](std::string_view b) { return b.starts_with("\xff\xd8\xff"); }},
  }};
  return kCandidates;
}

std::optional<std::string> load_agent_avatar(std::string_view dir, std::string_view id, AgentFileCache* files) {
  if (id.empty() || id.size() > 64 || id.front() == '-' || id.front() == '.') return std::nullopt;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  const std::string stem = join_path(dir, id);
  std::string path;
  for (std::size_t i = 0; i < kAvatarCandidateCount; ++i) {
    path.assign(stem).append(avatar_candidates()[i].extension);
    if (files != nullptr) {
      if (auto found = files->avatar(i, path); found.value) return *found.value;
      continue;
    }
    if (!is_regular_following_links(path)) continue;
    auto bytes = core::read_file(path, kAgentAvatarLimit);
    if (!bytes) continue;
    if (auto url = parse_avatar(i, *bytes)) return url;
  }
  return std::nullopt;
}

std::optional<std::string> agent_avatar_data_url(std::string_view data_dir, std::string_view id) {
  return load_agent_avatar(agent_avatars_dir(data_dir), id);
}

namespace {

// A config.yaml's facts; with `regular_file`, also whether it is a regular
// file (links followed).
std::optional<AgentConfigFacts> config_facts(const std::string& path, AgentFileCache* files,
                                             bool* regular_file = nullptr) {
  if (files == nullptr) {
    if (regular_file != nullptr) *regular_file = is_regular_following_links(path);
    return read_parsed(path, kAgentTextReadLimit, &parse_agent_config);
  }
  auto found = files->config(path);
  if (regular_file != nullptr) *regular_file = found.regular_file;
  return found.value ? std::optional(*found.value) : std::nullopt;
}

std::optional<RootSoulFacts> root_soul_facts(const std::string& path, AgentFileCache* files) {
  if (files == nullptr) return read_parsed(path, kAgentTextReadLimit, &parse_root_soul);
  auto found = files->root_soul(path);
  return found.value ? std::optional(*found.value) : std::nullopt;
}

std::optional<ProfileSoulFacts> profile_soul_facts(const std::string& dir, AgentFileCache* files) {
  const std::string path = join_path(dir, "SOUL.md");
  if (files == nullptr) return read_parsed(path, kSoulReadLimit, &parse_profile_soul);
  auto found = files->profile_soul(path);
  return found.value ? std::optional(*found.value) : std::nullopt;
}

std::optional<AvatarListFacts> avatar_list_facts(const std::string& path, AgentFileCache* files) {
  if (files == nullptr) return read_parsed(path, kAgentTextReadLimit, &parse_avatar_list);
  auto found = files->avatar_list(path);
  return found.value ? std::optional(*found.value) : std::nullopt;
}

}  // namespace

DefaultAgentFiles read_default_agent_files(const Layout& layout, AgentFileCache* files) {
  DefaultAgentFiles out;
  const std::string& root = layout.root();
  auto config = config_facts(join_path(root, "config.yaml"), files, &out.config_is_file);
  if (config) {
    out.config = std::move(config->summary);
    out.fallbacks = std::move(config->fallbacks);
  } else {
    out.config = unreadable_config();
  }
  auto soul = root_soul_facts(join_path(root, "SOUL.md"), files);
  out.name = (soul ? std::move(soul->name) : std::nullopt).value_or("Tovrin");
  return out;
}

AgentRegistryFiles read_agent_registry_files(const Layout& layout, std::string_view avatars_dir,
                                             AgentFileCache* files) {
  AgentRegistryFiles out;
  out.default_agent = read_default_agent_files(layout, files);

  const std::string tovrin = layout.home_root();
  std::string profiles = join_path(tovrin, "profiles");
  std::error_code ec;
  fs::directory_iterator it(profiles, ec);
  if (ec) return out;

  const std::optional<AvatarListFacts> listed = avatar_list_facts(join_path(tovrin, "agent_avatars.json"), files);
  const std::string avatars(avatars_dir);

  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string dir = it->path().string();
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string name = it->path().filename().string();
    std::string id = core::is_valid_utf8(name) ? name : "unknown";
    if (id == "main" || id == "kivo") continue;

    ProfileAgentFiles p;
    p.id = id;
    if (auto soul = profile_soul_facts(dir, files)) {
      p.role = std::move(soul->summary.name);
      p.bio = std::move(soul->summary.summary);
      p.masked_soul = std::move(soul->masked);
    } else {
      p.role = id;
      p.bio = "Tovrin Agent";
    }
    if (auto config = config_facts(join_path(dir, "config.yaml"), files)) {
      p.config = std::move(config->summary);
      p.fallbacks = std::move(config->fallbacks);
    } else {
      p.config = unreadable_config();
    }
    if (listed) {
      if (auto found = listed->by_id.find(id); found != listed->by_id.end()) p.listed_avatar = found->second;
    }
    p.avatar_file = load_agent_avatar(avatars, id, files);
    out.profiles.push_back(std::move(p));
  }
  return out;
}

bool load_default_agent(store::AppStore& store, const DefaultAgentFiles& files, const core::Clock& clock) {
  bool changed = store.agents.erase("main") > 0;
  // Looked for first through the read-only view: any writing access to the
  // group table counts as a change of the group list (records/platform/agents.hpp).
  const records::AgentGroupMap& groups = store.groups;
  const bool listed_anywhere = std::any_of(groups.begin(), groups.end(), [](const auto& entry) {
    return std::find(entry.second.agent_ids.begin(), entry.second.agent_ids.end(), "main") !=
           entry.second.agent_ids.end();
  });
  if (listed_anywhere) {
    for (auto& [group_id, group] : store.groups) {
      auto before = group.agent_ids.size();
      std::erase(group.agent_ids, "main");
      if (group.agent_ids.size() != before) {
        group.updated_at = now(clock);
        changed = true;
      }
    }
  }

  const std::string id(kDefaultAgentId);
  std::optional<records::AgentStatus> existing;
  if (auto found = store.agents.find(id); found != store.agents.end()) existing = found->second;

  records::AgentStatus record;
  record.id = id;
  record.name = files.name;
  record.state = files.config_is_file ? records::AgentState::online : records::AgentState::offline;
  record.model = files.config.model;
  record.provider = files.config.provider;
  record.model_fallbacks = files.fallbacks;
  record.capabilities = files.config.toolsets;
  for (std::string_view extra : {"chat", "tovrin-cli", "default-profile"}) {
    if (std::find(record.capabilities.begin(), record.capabilities.end(), extra) == record.capabilities.end()) {
      record.capabilities.emplace_back(extra);
    }
  }
  record.bio = "Your default Tovrin agent";
  record.role = "Default agent";
  record.last_seen = now(clock);
  if (existing) {
    record.current_task = existing->current_task;
    record.sub_agents_active = existing->sub_agents_active;
    record.uptime_seconds = existing->uptime_seconds;
    record.message_count = existing->message_count;
    record.tool_calls_count = existing->tool_calls_count;
    record.avatar = existing->avatar;
    record.group_id = existing->group_id;
    record.metadata = existing->metadata;
    if (existing->state == record.state && existing->name == record.name && existing->role == record.role &&
        existing->bio == record.bio && existing->model == record.model && existing->provider == record.provider &&
        existing->capabilities == record.capabilities) {
      return changed;
    }
  }
  std::string message = fmt::format("Loaded Tovrin default agent: {}", record.name);
  store.agents.insert_or_assign(id, std::move(record));
  store::redact_record_fields(store, loaded_activity(id, std::move(message), clock));
  return true;
}

void load_agent_registry(store::AppStore& store, const AgentRegistryFiles& files, const core::Clock& clock) {
  PreparedAgentRegistry prepared = prepare_agent_registry(files, clock);
  apply_agent_registry(store, prepared, clock);
}

PreparedAgentRegistry prepare_agent_registry(AgentRegistryFiles files, const core::Clock& clock) {
  PreparedAgentRegistry out;
  out.default_agent = std::move(files.default_agent);
  out.profiles.reserve(files.profiles.size());
  for (auto& p : files.profiles) {
    PreparedProfileAgent prepared;
    records::AgentStatus& record = prepared.record;
    record.id = p.id;
    record.name = p.id;
    record.state = records::AgentState::online;
    record.model = std::move(p.config.model);
    record.provider = std::move(p.config.provider);
    record.model_fallbacks = std::move(p.fallbacks);
    record.last_seen = now(clock);
    record.avatar = std::move(p.avatar_file);
    record.bio = std::move(p.bio);
    record.role = std::move(p.role);
    record.capabilities = std::move(p.config.toolsets);
    prepared.listed_avatar = std::move(p.listed_avatar);
    prepared.soul_md = soul_md_metadata_member(p.masked_soul);
    prepared.activity = loaded_activity(p.id, fmt::format("Loaded Tovrin agent: {}", record.name), clock);
    store::redact_activity_fields(prepared.activity);
    out.profiles.push_back(std::move(prepared));
  }
  return out;
}

void apply_agent_registry(store::AppStore& store, PreparedAgentRegistry& prepared, const core::Clock& clock) {
  load_default_agent(store, prepared.default_agent, clock);
  std::vector<records::Activity> activities;
  activities.reserve(prepared.profiles.size());
  prepared.replaced.reserve(prepared.profiles.size());
  for (auto& p : prepared.profiles) {
    records::AgentStatus& record = p.record;
    std::optional<nlohmann::json> stored_metadata;
    auto found = store.agents.find(record.id);
    // The stored record is replaced below: what it keeps is moved, not copied.
    if (found != store.agents.end()) {
      records::AgentStatus& existing = found->second;
      record.name = std::move(existing.name);
      record.message_count = existing.message_count;
      record.tool_calls_count = existing.tool_calls_count;
      record.group_id = std::move(existing.group_id);
      if (!record.avatar) record.avatar = existing.avatar ? std::move(existing.avatar) : p.listed_avatar;
      stored_metadata = std::move(existing.metadata);
    } else if (!record.avatar) {
      record.avatar = p.listed_avatar;
    }
    record.metadata = refresh_agent_metadata_member(std::move(stored_metadata), std::move(p.soul_md));
    if (record.name != record.id) {
      // Renamed through this service: the message prepared for the id does not fit.
      p.activity.message = fmt::format("Loaded Tovrin agent: {}", record.name);
      store::redact_activity_fields(p.activity);
    }
    activities.push_back(std::move(p.activity));
    if (found != store.agents.end()) {
      std::swap(found->second, record);
      prepared.replaced.push_back(std::move(record));
    } else {
      std::string id = record.id;
      store.agents.emplace(std::move(id), std::move(record));
    }
  }
  store::append_redacted_activities(store, std::move(activities));
}

}  // namespace ombrel::tovrin
