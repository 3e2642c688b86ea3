#include "tovrin/agents/profile_admin.hpp"

#include "core/env/env_lookup.hpp"
#include "core/runtime/blocking.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"
#include "http/client/client.hpp"
#include "json/record.hpp"
#include "store/app_store.hpp"
#include "tovrin/discovery.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>

namespace ombrel::tovrin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBlackDiamond = "\u25c6";

struct TovrinProfilesReply {
  std::vector<ProfileInventoryEntry> profiles;
};

std::string trimmed(std::string_view text) { return std::string(core::trim(text)); }


}  // namespace

}  // namespace ombrel::tovrin

template <>
struct ombrel::json::Record<ombrel::tovrin::TovrinProfilesReply> {
  using T = ombrel::tovrin::TovrinProfilesReply;
  static constexpr std::string_view name = "TovrinProfilesReply";
  static constexpr FieldInfo fields[] = {field<&T::profiles>("profiles")};
};

namespace ombrel::tovrin {

ProfileResult<std::string> validate_profile_id(std::string_view text) {
  std::string id = core::ascii_lower(core::trim(text));
  auto invalid = [] { return std::unexpected(ProfileAdminError{std::string(kProfileIdMessage), true}); };
  if (id.empty() || id.size() > 64) return invalid();
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return invalid();
  }
  return id;
}

core::Error map_profile_api_error(std::string message) {
  core::ErrorCode code = core::ErrorCode::upstream;
  if (message.find("must be 1-64") != std::string::npos || message.find("cannot be deleted") != std::string::npos) {
    code = core::ErrorCode::invalid_input;
  } else if (message.find("409") != std::string::npos || message.find("already exists") != std::string::npos) {
    code = core::ErrorCode::conflict;
  }
  return core::Error{std::move(message), code};
}

std::string status_with_reason(long status) {
  static const std::pair<long, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {425, "Too Early"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

asio::awaitable<ProfileResult<std::string>> ProfileApiClient::profile_api_request(std::string method,
                                                                                 std::string path,
                                                                                 std::optional<std::string> body) {
  if (!base_url) co_return std::unexpected(ProfileAdminError{"Tovrin profile API is not configured", false});
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = *base_url + path;
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  http::ClientOptions options;
  options.connect_timeout = request_timeout;
  options.total_timeout = request_timeout;
  options.max_body = max_reply_bytes;
  options.report_oversized_body = true;
  const std::string url = request.url;
  auto reply = co_await http::fetch(pool_, std::move(request), options);
  if (!reply) {
    co_return std::unexpected(ProfileAdminError{
        fmt::format("Tovrin profile API is unreachable at {}: {}", url, reply.error().message), false});
  }
  const std::string status = status_with_reason(reply->status);
  if (reply->body_too_large) {
    co_return std::unexpected(ProfileAdminError{
        fmt::format("Tovrin profile API {} response failed: response body is larger than {} bytes", status,
                    max_reply_bytes),
        true});
  }
  const std::string text = core::utf8_lossy(reply->body);
  if (reply->status >= 200 && reply->status <= 299) {
    std::string value = trimmed(text);
    if (value.empty()) co_return value;
    if (auto parsed = json::parse(value); !parsed) {
      co_return std::unexpected(
          ProfileAdminError{fmt::format("Tovrin profile API returned invalid JSON: {}", parsed.error().text()), true});
    }
    co_return value;
  }
  std::string message = trimmed(text);
  if (auto parsed = json::parse(text); parsed && parsed->is_object()) {
    if (auto detail = parsed->find("detail"); detail != parsed->end()) {
      if (detail->is_string()) message = detail->get<std::string>();
    } else if (auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
      message = error->get<std::string>();
    }
  }
  co_return std::unexpected(ProfileAdminError{fmt::format("Tovrin profile API {}: {}", status, message), true});
}

asio::awaitable<ProfileResult<void>> ProfileApiClient::create_profile_via_api(CreateAgentProfilePayload payload) {
  std::string body = R"({"name":)" + nlohmann::json(payload.name).dump() + R"(,"clone_from":)" +
                     (payload.clone_from ? nlohmann::json(*payload.clone_from).dump() : std::string("null")) + "}";
  auto reply = co_await profile_api_request("POST", "/api/profiles", std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ProfileResult<void>{};
}

asio::awaitable<ProfileResult<void>> ProfileApiClient::delete_profile_via_api(std::string name) {
  auto reply = co_await profile_api_request("DELETE", "/api/profiles/" + name, std::nullopt);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ProfileResult<void>{};
}

asio::awaitable<ProfileResult<std::vector<TovrinProfile>>> ProfileApiClient::list_profiles_via_api() {
  auto reply = co_await profile_api_request("GET", "/api/profiles", std::nullopt);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Read from the text, where a repeated member is still visible.
  auto read = json::from_text<TovrinProfilesReply>(*reply);
  if (!read) {
    co_return std::unexpected(ProfileAdminError{"Tovrin profile API inventory was invalid", true});
  }
  co_return std::move(read->profiles);
}

asio::awaitable<ProfileResult<std::string>> ProfileApiClient::run_profile_cli(std::vector<std::string> args) {
  const std::string label = cli + " " + core::join_with_spaces(args);
  core::process::Command command(cli);
  command.args = std::move(args);
  core::process::RunOptions options;
  options.deadline = cli_deadline;
  options.max_stdout = max_output_bytes;
  options.max_stderr = max_output_bytes;
  auto run = co_await core::process::run(std::move(command), std::move(options));
  if (!run) {
    if (run.error().kind == core::process::RunError::Kind::kTimedOut) {
      co_return std::unexpected(ProfileAdminError{fmt::format("{} timed out after 15 seconds", label), true});
    }
    co_return std::unexpected(ProfileAdminError{fmt::format("failed to start {}: {}", label, run.error().message), true});
  }
  std::string out = trimmed(core::utf8_lossy(run->stdout_bytes));
  std::string err = trimmed(core::utf8_lossy(run->stderr_bytes));
  if (run->status.success()) co_return out;
  co_return std::unexpected(ProfileAdminError{
      fmt::format("{} exited {}: {}", label, run->status.code(), err.empty() ? out : err), true});
}

asio::awaitable<ProfileResult<void>> ProfileApiClient::create_profile_via_cli(CreateAgentProfilePayload payload) {
  std::vector<std::string> args{"profile", "create", payload.name};
  if (payload.clone_from) {
    args.emplace_back("--clone-from");
    args.push_back(*payload.clone_from);
  }
  auto run = co_await run_profile_cli(std::move(args));
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return ProfileResult<void>{};
}

asio::awaitable<ProfileResult<void>> ProfileApiClient::delete_profile_via_cli(std::string name) {
  auto run = co_await run_profile_cli({"profile", "delete", std::move(name), "--yes"});
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return ProfileResult<void>{};
}

asio::awaitable<ProfileResult<std::vector<TovrinProfile>>> ProfileApiClient::list_profiles_via_cli() {
  auto run = co_await run_profile_cli({"profile", "list"});
  if (!run) co_return std::unexpected(std::move(run.error()));
  auto profiles = parse_profile_list_output(*run);
  // Sorted by name, the first of equal names kept (all equal names are the
  // same entry, so order among them does not matter).
  std::sort(profiles.begin(), profiles.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  profiles.erase(std::unique(profiles.begin(), profiles.end(),
                             [](const auto& a, const auto& b) { return a.name == b.name; }),
                 profiles.end());
  if (profiles.empty()) {
    co_return std::unexpected(ProfileAdminError{"tovrin profile list returned no parseable profiles", true});
  }
  co_return profiles;
}

ProfileApiTarget profile_api_target(const ProfileApiVariables& vars) {
  ProfileApiTarget target;
  for (const auto* raw : {&vars.profile_api_url, &vars.dashboard_url, &vars.ombrel_dashboard_url}) {
    auto value = core::env_text_of(*raw);
    if (!value) continue;
    std::string_view url = core::trim(*value);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.empty()) continue;
    target.base_url = std::string(url);
    break;
  }
  if (auto cli = core::env_text_of(vars.cli); cli && !core::trim(*cli).empty()) target.cli = *cli;
  return target;
}

std::vector<TovrinProfile> parse_profile_list_output(std::string_view output) {
  std::vector<TovrinProfile> out;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::string_view line = core::trim(output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    while (line.starts_with(kBlackDiamond)) line.remove_prefix(kBlackDiamond.size());
    line = core::trim(line);
    std::size_t end = 0;
    while (end < line.size()) {
      auto step = core::utf8_decode_at(line, end);
      if (step.valid && core::is_white_space(step.scalar)) break;
      end += step.length;
    }
    auto id = validate_profile_id(line.substr(0, end));
    if (!id || *id == "profile") continue;
    out.push_back({*id, *id == "default"});
  }
  return out;
}

void sync_agents_with_profiles(store::AppStore& store, const std::vector<TovrinProfile>& profiles,
                               const std::vector<std::string>& profile_dirs, const core::Clock& clock) {
  std::set<std::string> wanted{std::string(kDefaultAgentId)};
  std::vector<std::string> created;
  for (const auto& p : profiles) {
    if (p.is_default || p.name == "default") continue;
    // The inventory lower-cases what it lists; the folder's own spelling is
    // the agent's id, so one folder never becomes two agents.
    bool on_disk = false;
    for (const auto& dir : profile_dirs) {
      if (core::ascii_lower(dir) != core::ascii_lower(p.name)) continue;
      wanted.insert(dir);
      on_disk = true;
    }
    // "main" is the default agent's legacy id, never a profile agent.
    if (on_disk || p.name == "main" || p.name == kDefaultAgentId) continue;
    wanted.insert(p.name);
    created.push_back(p.name);
  }
  std::set<std::string> removed;
  for (const auto& [id, agent] : store.agents) {
    if (!wanted.contains(id)) removed.insert(id);
  }
  for (const auto& id : removed) store.agents.erase(id);
  for (const auto& name : created) {
    if (store.agents.contains(name)) continue;
    records::AgentStatus agent;
    agent.id = name;
    agent.name = name;
    agent.state = records::AgentState::idle;
    agent.role = "assistant";
    agent.last_seen = core::DateTime::from_time_point(clock.wall_now());
    store.agents.emplace(name, std::move(agent));
  }
  for (auto& [group_id, group] : store.groups) {
    std::erase_if(group.agent_ids, [&](const std::string& id) { return removed.contains(id); });
  }
}

}  // namespace ombrel::tovrin

// The field tables: only this file instantiates their codecs.
template <>
struct ombrel::json::Record<ombrel::tovrin::ProfileInventoryEntry> {
  using T = ombrel::tovrin::ProfileInventoryEntry;
  static constexpr std::string_view name = "TovrinProfile";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::is_default>("is_default").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::tovrin::ProfileInventoryEntry);

template <>
struct ombrel::json::Record<ombrel::tovrin::CreateAgentProfilePayload> {
  using T = ombrel::tovrin::CreateAgentProfilePayload;
  static constexpr std::string_view name = "CreateAgentProfilePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::clone_from>("clone_from").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::tovrin::CreateAgentProfilePayload);
