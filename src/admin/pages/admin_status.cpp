#include "admin/pages/admin_status.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>

#include "admin/profile_routes.hpp"
#include "http/error_status.hpp"
#include "tovrin/files/config_file.hpp"
#include "auth/guard/guards.hpp"
#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/json_payload.hpp"
#include "json/codec.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::admin {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kAgentFileCap = std::size_t{16} << 20;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A name that can be shown: 1 to 64 of A-Z a-z 0-9 . _ : / -.
bool is_plain_provider_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '/' || c == '-';
  });
}

bool names_a_provider(std::string_view lowered) {
  if (!contains(lowered, "provider")) return false;
  for (std::string_view word : {"key", "token", "secret", "password", "credential"}) {
    if (contains(lowered, word)) return false;
  }
  return true;
}

records::AuthPoolStatus pool_entry(const std::string& provider, const nlohmann::json& credentials) {
  records::AuthPoolStatus entry{provider, 1, 0, {}};
  if (credentials.is_array()) {
    entry.credential_count = credentials.size();
    entry.exhausted_count = static_cast<std::uint64_t>(std::count_if(credentials.begin(), credentials.end(), [](const auto& c) {
      if (!c.is_object()) return false;
      auto it = c.find("exhausted");
      return it != c.end() && it->is_boolean() && it->template get<bool>();
    }));
  } else if (credentials.is_null()) {
    entry.credential_count = 0;
  }
  if (entry.credential_count == 0) {
    entry.status = "empty";
  } else {
    entry.status = entry.exhausted_count < entry.credential_count ? "available" : "exhausted";
  }
  return entry;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = core::read_file(path, kAgentFileCap);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

records::EnvHealthSource key_source(std::string_view key, const std::optional<std::string>& profile_env,
                                    const std::string& root_env, const AdminSettings& settings) {
  if (env_file_has_key(profile_env, key)) return records::EnvHealthSource::profile_env;
  if (env_file_has_key(root_env, key)) return records::EnvHealthSource::root_env;
  if (settings.provider_key_set(key)) return records::EnvHealthSource::process_env;
  return records::EnvHealthSource::none;
}

std::vector<records::AuthPoolStatus> read_auth_status(const std::string& agent_home) {
  auto text = read_text_file(tovrin::ProfileHome(agent_home).auth_json());
  if (!text) return {};
  auto document = json::parse(*text);
  if (!document) return {};
  std::vector<records::AuthPoolStatus> entries;
  collect_auth_pool_entries(*document, entries);
  return merge_auth_pool_entries(entries);
}

// "default" unless TOVRIN_PROFILE is set, UTF-8 and not blank; then its
// value as given, blanks included.
std::string requested_profile(const AdminSettings& settings) {
  const auto& raw = settings.tovrin_profile;
  if (raw && core::is_valid_utf8(*raw) && !core::trim(*raw).empty()) return *raw;
  return "default";
}

records::AdminDiagnostic diagnostic(std::string name, bool ok, std::string_view bad, std::string summary,
                                    std::optional<std::string> details = std::nullopt) {
  return records::AdminDiagnostic{std::move(name), ok ? "ok" : std::string(bad), std::move(summary),
                                  std::move(details)};
}

records::AdminDiagnostic from_probe(CliDiagnostic probe) {
  records::AdminDiagnostic out{std::move(probe.name), std::move(probe.status), std::move(probe.summary), {}};
  if (!probe.details.empty()) out.details = std::move(probe.details);
  return out;
}

}  // namespace

bool env_file_has_key(const std::optional<std::string>& path, std::string_view key) {
  if (!path) return false;
  auto text = read_text_file(*path);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_start(line);
    if (line.empty() || line.front() == '#' || line.size() < key.size()) continue;
    if (!line.starts_with(key)) continue;
    if (core::trim_start(line.substr(key.size())).starts_with('=')) return true;
  }
  return false;
}

void collect_auth_pool_entries(const nlohmann::json& value, std::vector<records::AuthPoolStatus>& out) {
  if (value.is_array()) {
    for (const auto& element : value) collect_auth_pool_entries(element, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const std::string lowered = ascii_lower(key);
    if (names_a_provider(lowered) && member.is_string()) {
      const auto& name = member.get_ref<const std::string&>();
      if (is_plain_provider_name(name)) out.push_back(records::AuthPoolStatus{name, 1, 0, "configured"});
    }
    if ((contains(lowered, "credential") || contains(lowered, "pool")) && member.is_object()) {
      for (const auto& [provider, credentials] : member.items()) {
        if (is_plain_provider_name(provider)) out.push_back(pool_entry(provider, credentials));
      }
    }
    collect_auth_pool_entries(member, out);
  }
}

std::vector<records::AuthPoolStatus> merge_auth_pool_entries(const std::vector<records::AuthPoolStatus>& entries) {
  std::map<std::string, records::AuthPoolStatus> merged;
  for (const auto& entry : entries) {
    auto [it, added] = merged.try_emplace(entry.provider, records::AuthPoolStatus{entry.provider, 0, 0, "empty"});
    auto& total = it->second;
    total.credential_count += entry.credential_count;
    total.exhausted_count += entry.exhausted_count;
    total.status = records::auth_pool_status_text(total.credential_count, total.exhausted_count,
                                                  entry.status == "available" || total.status == "available");
  }
  std::vector<records::AuthPoolStatus> out;
  out.reserve(merged.size());
  for (auto& [name, total] : merged) out.push_back(std::move(total));
  return out;
}

records::AgentAdminStatus read_admin_status_files(const std::string& home, const AdminSettings& settings,
                                                  AdminFileCache* files) {
  const std::string agent_home = tovrin::platform_root_in(home);
  records::AgentAdminStatus status;
  status.profiles = list_profile_dirs_with_default(agent_home, requested_profile(settings), home, files);
  auto chosen = std::find_if(status.profiles.begin(), status.profiles.end(), [](const auto& p) { return p.active; });
  if (chosen == status.profiles.end()) {
    chosen = std::find_if(status.profiles.begin(), status.profiles.end(),
                          [](const auto& p) { return p.name == "default"; });
  }
  const records::AdminProfileSummary current = chosen != status.profiles.end() ? *chosen : records::AdminProfileSummary{};
  status.current_profile = current.name.empty() ? "default" : current.name;
  status.current_provider = current.provider;
  status.current_model = current.model;
  status.config_path_label = current.config_path_label;
  status.env_path_label = current.env_path_label;

  const std::string root_env = tovrin::ProfileHome(agent_home).env_file();
  std::optional<std::string> profile_env;
  if (status.current_profile != "default") {
    profile_env = tovrin::ProfileHome::in_profiles(agent_home, status.current_profile).env_file();
  }
  std::size_t present = 0;
  for (std::string_view key : records::kEnvHealthKeys) {
    auto entry = records::env_health_entry(key, key_source(key, profile_env, root_env, settings), current.env_path_label);
    present += entry.present ? 1 : 0;
    status.env_health.push_back(std::move(entry));
  }
  status.auth_status = read_auth_status(agent_home);

  status.diagnostics.push_back(diagnostic("Tovrin home", metadata_readable(agent_home), "error",
                                          tovrin::display_home_relative_path(agent_home, home)));
  status.diagnostics.push_back(diagnostic("Config file", current.config_exists, "warning", current.config_path_label,
                                          std::string(kConfigFileDetails)));
  status.diagnostics.push_back(diagnostic("Environment credentials", present > 0, "warning",
                                          fmt::format("{} provider key(s) present; values are hidden.", present)));
  const bool exhausted = std::any_of(status.auth_status.begin(), status.auth_status.end(),
                                     [](const auto& e) { return e.status == "exhausted"; });
  status.diagnostics.push_back(records::auth_credential_pool_diagnostic(status.auth_status.size(), exhausted));
  return status;
}

asio::awaitable<http::Reply> get_agent_admin_status(AdminPagesState& state, http::Request& request) {
  const AdminService& service = state.service();
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kAdminRequestLabel); !same) {
    co_return http::common_error_statuses.reply(same.error());
  }
  auto status = co_await core::blocking(service.context().blocking, [&service] {
    return read_admin_status_files(service.home(), service.settings(), service.files());
  });
  const CliTiming timing = state.timing();
  status.diagnostics.push_back(
      from_probe(co_await run_status_probe("tovrin doctor", {"doctor"}, status.current_profile, timing)));
  status.diagnostics.push_back(from_probe(
      co_await run_status_probe("tovrin status --all", {"status", "--all"}, status.current_profile, timing)));
  status.operation_gates = records::operation_gates();
  status.restart_guidance = std::string(kRestartGuidance);
  status.refreshed_at = core::DateTime::from_time_point(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(state.clock().wall_now()));
  co_return http::json_reply(json::to_text(status));
}

}  // namespace ombrel::admin
