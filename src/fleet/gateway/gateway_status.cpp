#include "fleet/gateway/gateway_status.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "approvals/approvers.hpp"
#include "approvals/socket/probe.hpp"
#include "approvals/registry.hpp"
#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "fleet/service.hpp"
#include "fleet/peers/topology.hpp"
#include "http/error_status.hpp"
#include "json/codec.hpp"
#include "json/yaml.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"
#include "tovrin/files/gateway_files.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::fleet {

namespace {

namespace fs = std::filesystem;
using records::GatewayPlatformState;

// A file's text, or none when it is missing, not a regular file, over the
// bound or not UTF-8.
std::optional<std::string> read_agent_file(const std::string& path) {
  auto text = core::read_file(path, kAgentFileLimit);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool flag_of(const GatewayEnvFlags& flags, std::string_view key) {
  const auto it = flags.find(key);
  return it != flags.end() && it->second;
}

std::string_view strip_repeated(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

// The platforms value of config.yaml: gateway.platforms when "gateway" is a
// mapping holding it, else the top-level entry.
const json::YamlValue* platforms_value(const json::YamlValue& root) {
  if (!root.is_mapping()) return nullptr;
  if (const json::YamlValue* gateway = root.find("gateway"); gateway != nullptr && gateway->is_mapping()) {
    if (const json::YamlValue* platforms = gateway->find("platforms")) return platforms;
  }
  return root.find("platforms");
}

bool platform_enabled(const json::YamlValue& entry) {
  if (!entry.is_mapping()) return true;
  const json::YamlValue* flag = entry.find("enabled");
  if (flag == nullptr || !flag->is_scalar()) return true;
  return tovrin::yaml_platform_bool(flag->scalar_node()).value_or(true);
}

using PlatformTable = std::map<std::string, GatewayPlatformState, std::less<>>;

void add_configured_platforms(const std::optional<std::string>& config_text, const GatewayEnvFlags& flags,
                              PlatformTable& table) {
  if (!config_text) return;
  auto document = json::read_strict_yaml(*config_text);
  if (!document) return;
  const json::YamlValue* platforms = platforms_value(**document);
  if (platforms == nullptr || !platforms->is_mapping() || platforms->members.empty()) return;
  for (const auto& [key, value] : platforms->members) {
    if (!key->is_scalar()) continue;
    auto name = tovrin::yaml_string(key->scalar_node());
    if (!name) continue;
    GatewayPlatformState row;
    row.platform = *name;
    row.configured = true;
    row.enabled = platform_enabled(*value);
    row.home_configured = flag_of(flags, platform_home_env_key(*name));
    row.topic_configured = flag_of(flags, platform_topic_env_key(*name));
    if (!row.enabled) row.notes.emplace_back(kNoteDisabledInConfig);
    table.insert_or_assign(*name, std::move(row));
  }
}

void add_detected_platforms(const GatewayEnvFlags& flags, PlatformTable& table) {
  if (flags.empty()) return;
  for (std::string_view name : kBuiltInPlatforms) {
    const bool home = flag_of(flags, platform_home_env_key(name));
    const bool topic = flag_of(flags, platform_topic_env_key(name));
    if ((!home && !topic) || table.contains(name)) continue;
    GatewayPlatformState row;
    row.platform = std::string(name);
    row.configured = true;
    row.enabled = true;
    row.home_configured = home;
    row.topic_configured = topic;
    row.notes.emplace_back(kNoteDetectedFromEnv);
    table.emplace(std::string(name), std::move(row));
  }
}

// Component-wise: `inner` is `outer` or lies below it.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

records::GatewayApprovalsState approvals_state(bool available, std::uint64_t pending) {
  records::GatewayApprovalsState state;
  state.available = available;
  state.pending_count = pending;
  state.message = std::string(available ? kApprovalIpcAvailable : kApprovalIpcMissing);
  state.supported_choices = {"approve", "deny"};
  return state;
}

std::uint64_t pending_of(approvals::Registry* registry, const std::string& actor) {
  if (registry == nullptr) return 0;
  const auto rows = approvals::list_approvals(*registry, actor);
  return static_cast<std::uint64_t>(std::count_if(rows.begin(), rows.end(), [](const auto& row) {
    return row.status == records::ApprovalStatus::pending;
  }));
}

std::vector<records::GatewayProfileState> profile_states(const std::vector<tovrin::GatewayListEntry>& entries) {
  std::vector<records::GatewayProfileState> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) {
    rows.push_back({entry.name, entry.running, entry.current, entry.pid, entry.detail});
  }
  return rows;
}

records::GatewayTopology topology_of(const std::vector<tovrin::GatewayListEntry>& entries,
                                     GatewayAgentFiles& files) {
  const std::vector<std::string> status_warnings = gateway_state_warnings(files.gateway_state_text);
  GatewayTopologyInputs inputs;
  for (const auto& entry : entries) inputs.known_profiles.push_back(entry.name);
  inputs.gateway_state_text = std::move(files.gateway_state_text);
  inputs.config_text = std::move(files.root_config_text);
  inputs.migration_manifest_text = std::move(files.migration_manifest_text);
  records::GatewayTopology topology = build_gateway_topology(inputs);
  auto& warnings = topology.warnings;
  warnings.insert(warnings.end(), status_warnings.begin(), status_warnings.end());
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  return topology;
}

}  // namespace

std::vector<std::string> safe_actions() { return {"restart", "status", "setup"}; }

void add_gateway_env_lines(std::string_view text, GatewayEnvFlags& flags) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = core::trim(line.substr(0, eq));
    while (key.starts_with("export ")) key.remove_prefix(7);
    std::string_view value = strip_repeated(strip_repeated(core::trim(line.substr(eq + 1)), '"'), '\'');
    flags.insert_or_assign(std::string(key), !value.empty());
  }
}

GatewayEnvFlags read_gateway_env_flags(const std::string& agent_home) {
  GatewayEnvFlags flags;
  const tovrin::ProfileHome home(agent_home);
  if (auto text = read_agent_file(home.env_file())) add_gateway_env_lines(*text, flags);
  if (auto text = read_agent_file(tovrin::gateway_config_env_file(agent_home))) add_gateway_env_lines(*text, flags);
  return flags;
}

std::string platform_home_env_key(std::string_view platform) {
  const std::string lower = core::ascii_lower(platform);
  if (lower == "matrix") return "MATRIX_HOME_ROOM";
  if (lower == "email") return "EMAIL_HOME_ADDRESS";
  if (lower == "qqbot" || lower == "qq") return "QQBOT_HOME_CHANNEL";
  std::string upper(platform);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
  }
  return fmt::format("{}_HOME_CHANNEL", upper);
}

std::string platform_topic_env_key(std::string_view platform) {
  return fmt::format("{}_THREAD_ID", platform_home_env_key(platform));
}

std::string resolve_status_root_home(const std::string& agent_home, const GatewayStatusSettings& settings) {
  if (settings.tovrin_root) return *settings.tovrin_root;
  const fs::path h(agent_home);
  if (settings.home && !settings.home->empty()) {
    const fs::path tovrin_root = tovrin::platform_root_in(*settings.home);
    if (path_within(h, tovrin_root)) return tovrin_root.string();
  }
  const fs::path parent = h.parent_path();
  if (h.has_relative_path() && parent.filename() == "profiles") {
    const fs::path x = parent.parent_path();
    if (!x.empty()) return x.string();
  }
  return agent_home;
}

records::GatewayServiceState gateway_service_state(const std::vector<tovrin::GatewayListEntry>& entries,
                                                   std::string raw, const std::optional<std::string>& tovrin_profile) {
  const std::string wanted = tovrin_profile.value_or("default");
  auto chosen = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.current; });
  if (chosen == entries.end()) {
    chosen = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == wanted; });
  }
  records::GatewayServiceState state;
  if (chosen != entries.end()) {
    state = {chosen->running, chosen->name, chosen->pid, chosen->detail, {}};
  } else {
    state = {false, wanted, std::nullopt, std::string(kServiceNotListed), {}};
  }
  state.raw = std::move(raw);
  return state;
}

std::vector<GatewayPlatformState> gateway_platform_rows(const std::optional<std::string>& config_text,
                                                        const GatewayEnvFlags& flags) {
  PlatformTable table;
  add_configured_platforms(config_text, flags, table);
  add_detected_platforms(flags, table);
  std::vector<GatewayPlatformState> rows;
  rows.reserve(table.size());
  for (auto& [name, row] : table) rows.push_back(std::move(row));
  return rows;
}

std::vector<records::GatewayHomeState> gateway_home_rows(const std::vector<GatewayPlatformState>& platforms,
                                                         const GatewayEnvFlags& flags) {
  std::vector<records::GatewayHomeState> rows;
  rows.reserve(platforms.size());
  for (const auto& platform : platforms) {
    records::GatewayHomeState row;
    row.platform = platform.platform;
    row.env_key = platform_home_env_key(platform.platform);
    row.configured = flag_of(flags, row.env_key);
    row.thread_env_key = platform_topic_env_key(platform.platform);
    row.thread_configured = flag_of(flags, row.thread_env_key);
    rows.push_back(std::move(row));
  }
  // The platform rows are already in byte order, so these are too.
  return rows;
}

std::vector<std::string> gateway_state_warnings(const std::optional<std::string>& state_text) {
  if (!state_text) return {};
  auto state = json::parse(*state_text);
  if (!state || !state->is_object()) return {};
  const auto pid = state->find("pid");
  if (pid == state->end() || !pid->is_number_integer()) return {};
  constexpr std::uint64_t kMaxPid = 4294967295ULL;
  if (pid->is_number_unsigned()) {
    const auto value = pid->get<std::uint64_t>();
    if (value < 1 || value > kMaxPid) return {};
  } else if (const auto value = pid->get<std::int64_t>(); value < 1 || static_cast<std::uint64_t>(value) > kMaxPid) {
    return {};
  }
  const auto gateway_state = state->find("gateway_state");
  const bool stopped = gateway_state != state->end() && gateway_state->is_string() &&
                       gateway_state->get_ref<const std::string&>() == "stopped";
  return {std::string(stopped ? kWarnGatewayStateStopped : kWarnGatewayPidUnverifiable)};
}

GatewayAgentFiles read_gateway_agent_files(const std::string& agent_home, const std::string& root) {
  GatewayAgentFiles files;
  files.env_flags = read_gateway_env_flags(agent_home);
  const tovrin::ProfileHome home(agent_home);
  const tovrin::ProfileHome root_home(root);
  files.config_text = read_agent_file(home.config_yaml());
  files.root_config_text =
      root_home.config_yaml() == home.config_yaml() ? files.config_text : read_agent_file(root_home.config_yaml());
  files.gateway_state_text = read_agent_file(tovrin::gateway_state_file(root));
  files.migration_manifest_text = read_agent_file(tovrin::gateway_migration_file(root));
  return files;
}

boost::asio::awaitable<core::Result<records::GatewayStatusResponse>> get_gateway_status(
    const FleetService& service, const records::AuthSession& caller) {
  if (auto allowed = approvals::require_approval_approver(service.settings().approver, caller); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  const tovrin::Layout& layout = service.layout();
  const std::string& agent_home = layout.agent_home();
  const auto deadline = service.timings().command_deadline;
  auto listing = co_await tovrin::run_command_with_timeout({"gateway", "list"}, deadline);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  auto pairing = co_await tovrin::run_command_with_timeout({"pairing", "list"}, deadline);

  const GatewayStatusSettings& settings = service.settings().gateway_status;
  const std::vector<tovrin::GatewayListEntry> entries = tovrin::parse_gateway_list(listing->stdout_text);
  records::GatewayStatusResponse reply;
  reply.tovrin_home = core::utf8_lossy(agent_home);
  reply.service = gateway_service_state(entries, listing->stdout_text, settings.tovrin_profile);
  reply.profiles = profile_states(entries);

  const std::string root = resolve_status_root_home(agent_home, settings);
  // Every agent file is read on the blocking pool, each bounded: a FIFO or a
  // huge file never holds a worker.
  GatewayAgentFiles files = co_await core::blocking(
      service.context().blocking, [agent_home, root] { return read_gateway_agent_files(agent_home, root); });
  reply.platforms = gateway_platform_rows(files.config_text, files.env_flags);
  reply.homes = gateway_home_rows(reply.platforms, files.env_flags);
  reply.topology = topology_of(entries, files);

  auto probe = co_await approvals::probe_approval_ipc_support(layout, settings.approval_probe_limit);
  reply.approvals = approvals_state(probe.has_value(), pending_of(service.approval_registry().get(), caller.sub));
  if (pairing) reply.pairings = {std::move(pairing->stdout_text), pairing->success};
  reply.safe_actions = safe_actions();
  reply.refreshed_at = core::format_time_text(core::DateTime::from_time_point(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(service.context().clock.wall_now())));
  co_return reply;
}

}  // namespace ombrel::fleet
