#include "tovrin/layout.hpp"

#include "core/env/env_lookup.hpp"
#include "core/text/text.hpp"
#include "store/paths.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace ombrel::tovrin {

namespace {

using store::join_path;

using store::path_last_component;
using store::path_parent;

// The parent's last component, for the "<root>/profiles/<name>" tests.
bool parent_is_named(std::string_view path, std::string_view name) {
  auto parts = store::path_components(path);
  return parts.size() >= 2 && parts[parts.size() - 2] == name;
}

// <root> of <root>/profiles/<name>, rebuilt from the components.
std::string grandparent_path(std::string_view path) {
  auto parts = store::path_components(path);
  std::string out = (!path.empty() && path.front() == '/') ? "/" : "";
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) out = join_path(out, parts[i]);
  return out;
}

bool exists_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_install_dir(std::string_view dir) {
  return is_regular_following_links(join_path(join_path(dir, "tovrin_cli"), "models.py"));
}

bool is_ops_bridge_install(std::string_view dir) {
  return is_regular_following_links(join_path(join_path(dir, "tovrin_cli"), "__init__.py")) &&
         is_regular_following_links(join_path(join_path(dir, "tools"), "__init__.py"));
}

constexpr core::EnvTextOptions kTrimmed{.trim = true, .empty_is_unset = true};

std::string platform_root(const std::optional<std::string>& tovrin_home, const std::string& home) {
  if (tovrin_home && !tovrin_home->empty() && tovrin_home->front() == '/') {
    auto parent = path_parent(*tovrin_home);
    std::optional<std::string_view> grandparent;
    if (parent) grandparent = path_parent(*parent);
    if (parent && grandparent && path_last_component(*parent) == std::string_view("profiles")) {
      return std::string(*grandparent);
    }
    return *tovrin_home;
  }
  return join_path(home, ".tovrin");
}

std::string profiles_root_of(const std::optional<std::string>& tovrin_home, const std::string& home) {
  if (auto value = core::env_text_of(tovrin_home)) {
    if (path_last_component(*value) == std::string_view(".tovrin")) return *value;
    auto parent = path_parent(*value);
    std::optional<std::string_view> grandparent;
    if (parent) grandparent = path_parent(*parent);
    if (parent && grandparent && path_last_component(*grandparent) == std::string_view(".tovrin")) {
      return std::string(*grandparent);
    }
  }
  return join_path(home, ".tovrin");
}

std::string current_profile_of(const LayoutVariables& vars) {
  if (auto profile = core::env_text_of(vars.tovrin_profile); profile && !core::trim(*profile).empty()) {
    return *profile;
  }
  // The profile whose home TOVRIN_HOME names: <...>/profiles/<name>, the
  // name a plain one (not "." or "..").
  if (auto home = core::env_text_of(vars.tovrin_home); home && parent_is_named(*home, "profiles")) {
    auto name = path_last_component(*home);
    if (name && *name != "." && *name != "..") return std::string(*name);
  }
  return std::string(kDefaultProfileName);
}

}  // namespace

std::string platform_root_in(std::string_view home) { return join_path(home, ".tovrin"); }

std::string install_dir_in(std::string_view agent_home) { return join_path(agent_home, "tovrin-agent"); }

std::string private_data_dir_in(std::string_view home) { return join_path(platform_root_in(home), "ombrel"); }

std::array<std::string, 2> install_interpreters(std::string_view install) {
  return {join_path(install, "venv/bin/python"), join_path(install, ".venv/bin/python")};
}

std::optional<std::string> skills_interpreter_in(std::string_view home) {
  for (auto& candidate : install_interpreters(install_dir_in(platform_root_in(home)))) {
    if (is_regular_following_links(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

std::string cron_interpreter_in(std::string_view home) {
  return install_interpreters(install_dir_in(platform_root_in(home)))[0];
}

std::string skills_hub_interpreter_in(std::string_view home) {
  return install_interpreters(install_dir_in(platform_root_in(home)))[0];
}

ProfileHome ProfileHome::named(std::string_view root, std::string_view profile_name) {
  if (profile_name == kDefaultProfileName) return ProfileHome(std::string(root));
  return in_profiles(root, profile_name);
}

ProfileHome ProfileHome::in_profiles(std::string_view root, std::string_view profile_name) {
  return ProfileHome(join_path(join_path(root, "profiles"), profile_name));
}

std::string ProfileHome::config_yaml() const { return join_path(dir_, kConfigFileName); }
std::string ProfileHome::config_yml() const { return join_path(dir_, "config.yml"); }
std::string ProfileHome::config_lock() const { return config_yaml() + ".lock"; }
std::string ProfileHome::config_temp(std::string_view tag) const { return config_yaml() + ".om-" + std::string(tag); }
std::string ProfileHome::env_file() const { return join_path(dir_, ".env"); }
std::string ProfileHome::sessions_dir() const { return join_path(dir_, "sessions"); }
std::string ProfileHome::state_db() const { return join_path(dir_, "state.db"); }
std::string ProfileHome::skills_dir() const { return join_path(dir_, "skills"); }
std::string ProfileHome::cron_dir() const { return join_path(dir_, "cron"); }
std::string ProfileHome::cron_jobs() const { return join_path(cron_dir(), "jobs.json"); }
std::string ProfileHome::rules_file() const { return join_path(dir_, "RULES.md"); }
std::string ProfileHome::webhook_subscriptions() const { return join_path(dir_, "webhook_subscriptions.json"); }
std::string ProfileHome::themes_dir() const { return join_path(dir_, "om-themes"); }
std::string ProfileHome::profiles_dir() const { return join_path(dir_, "profiles"); }
std::string ProfileHome::auth_json() const { return join_path(dir_, "auth.json"); }
std::string ProfileHome::memories_dir() const { return join_path(dir_, "memories"); }
std::string ProfileHome::plugins_dir() const { return join_path(dir_, "plugins"); }
std::string ProfileHome::soul_file() const { return join_path(dir_, "SOUL.md"); }
std::string ProfileHome::scripts_dir() const { return join_path(dir_, "scripts"); }
std::string ProfileHome::cron_notepad() const { return join_path(cron_dir(), "notepad.db"); }
std::string ProfileHome::cron_output_dir() const { return join_path(cron_dir(), "output"); }
std::string ProfileHome::logs_dir() const { return join_path(dir_, "logs"); }
std::string ProfileHome::agent_log() const { return join_path(logs_dir(), "agent.log"); }
std::string ProfileHome::auth_log() const { return join_path(logs_dir(), "ombrel-auth.log"); }
std::string ProfileHome::security_audit_log() const {
  return join_path(logs_dir(), "ombrel-security-audit.jsonl");
}
std::string ProfileHome::session_bindings_dir() const {
  return join_path(join_path(dir_, ".ombrel"), "session-bindings");
}

std::string ProfileHome::files_registry() const { return join_path(dir_, "ombrel-files.json"); }
std::string ProfileHome::reasoning_bridges_dir() const { return join_path(dir_, ".ombrel-bridges"); }

std::vector<ProfileEntry> list_profile_entries(std::string_view root) {
  std::vector<ProfileEntry> out;
  const std::string profiles = ProfileHome(std::string(root)).profiles_dir();
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(profiles.c_str()), &::closedir);
  if (!handle) return out;
  while (const dirent* entry = ::readdir(handle.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ProfileHome home = ProfileHome::in_profiles(root, name);
    struct stat st{};
    const bool is_folder = ::stat(home.dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::string(name), std::move(home), is_folder});
  }
  return out;
}

std::string activity_log_in(std::string_view home) { return join_path(join_path(home, "logs"), "om-activity.log"); }
std::string dashboard_auth_log_in(std::string_view home) {
  return join_path(join_path(home, "logs"), "dashboard-auth.log");
}

std::string skill_file(std::string_view skill_dir) { return join_path(skill_dir, "SKILL.md"); }
std::string bundled_skills_manifest(std::string_view skills_dir) { return join_path(skills_dir, ".bundled_manifest"); }

std::string optional_mcps_dir_in(std::string_view install) { return join_path(install, "optional-mcps"); }
std::string install_pyproject(std::string_view install) { return join_path(install, "pyproject.toml"); }
std::string optional_mcp_manifest(std::string_view server_dir) { return join_path(server_dir, "manifest.yaml"); }

bool is_valid_agent_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

core::Result<Layout> Layout::resolve(const LayoutVariables& vars) {
  const std::optional<std::string>& home_raw = vars.home;
  auto home = core::resolve_home_dir(home_raw);
  if (!home) return std::unexpected(home.error());
  const std::optional<std::string>& tovrin_home = vars.tovrin_home;

  Layout out;
  out.home_ = std::move(*home);
  if (auto text = core::env_text_of(home_raw)) {
    out.discovery_home_ = std::move(*text);
  } else if (home_raw && !home_raw->empty()) {
    out.discovery_home_ = *home_raw;
  } else {
    out.discovery_home_ = out.home_;
  }
  out.root_ = platform_root(tovrin_home, out.home_);
  out.profiles_root_ = profiles_root_of(tovrin_home, out.home_);
  const std::string discovered_root = join_path(out.discovery_home_, ".tovrin");
  out.agent_home_ = core::env_text_of(tovrin_home).value_or(discovered_root);
  out.agent_home_trimmed_ = core::env_text_of(tovrin_home, kTrimmed).value_or(discovered_root);
  out.current_profile_ = current_profile_of(vars);
  out.approval_runtime_dir_ = core::env_text_of(vars.runtime_dir)
                                  .value_or(join_path(join_path(out.home_, ".tovrin"), "tovrin-agent"));
  out.approval_interpreter_ = join_path(join_path(join_path(out.approval_runtime_dir_, "venv"), "bin"), "python");
  out.skills_hub_interpreter_ = skills_hub_interpreter_in(out.home_);
  out.agent_dir_ = core::env_text_of(vars.agent_dir, kTrimmed);
  out.executable_ = core::env_text_of(vars.executable, kTrimmed);
  out.pythonpath_ = vars.pythonpath;
  if (auto path = core::env_text_of(vars.catalog_pythonpath); path && !core::trim(*path).empty()) {
    out.catalog_pythonpath_ = std::move(path);
  }
  out.ops_bridge_pythonpath_ = core::env_text_of(vars.ops_bridge_pythonpath, kTrimmed);
  return out;
}

std::string Layout::home_root() const { return join_path(home_, ".tovrin"); }

std::string Layout::skills_dir() const { return join_path(home_root(), "skills"); }

std::string Layout::agent_avatars() const { return join_path(home_root(), "agent_avatars.json"); }

std::pair<std::string, std::optional<std::string>> Layout::profile_home(std::string_view agent_id) const {
  if (agent_id == kDefaultAgentId) return {root_, std::nullopt};
  return {join_path(join_path(root_, "profiles"), agent_id), std::string(agent_id)};
}

std::optional<std::string> Layout::checked_profile_home(std::string_view agent_id) const {
  if (agent_id != kDefaultAgentId && !is_valid_agent_profile_id(agent_id)) return std::nullopt;
  return profile_home(agent_id).first;
}

std::string Layout::profile_sessions_dir(std::string_view profile) const {
  const std::string root = home_root();
  if (profile == kDefaultProfileName) return join_path(root, "sessions");
  return join_path(join_path(join_path(root, "profiles"), profile), "sessions");
}

std::string Layout::state_db(std::string_view profile_home) { return join_path(profile_home, "state.db"); }

std::string Layout::transcripts_dir(std::string_view profile_home) { return join_path(profile_home, "sessions"); }

std::string Layout::latest_update_receipt(std::string_view agent_home) {
  return join_path(agent_home, "logs/update_receipts/latest.json");
}

InstallRuntime Layout::install_runtime() const {
  InstallRuntime out;
  out.install = install_dir();
  out.interpreter = interpreter(out.install);
  out.module_path = module_path(out.install);
  return out;
}

std::optional<std::string> Layout::install_dir() const {
  if (agent_dir_) return agent_dir_;
  for (std::string& candidate : install_places()) {
    if (is_install_dir(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

std::vector<std::string> Layout::install_places() const {
  std::vector<std::string> places{join_path(agent_home_trimmed_, "tovrin-agent")};
  if (parent_is_named(agent_home_trimmed_, "profiles")) {
    places.push_back(join_path(grandparent_path(agent_home_trimmed_), "tovrin-agent"));
  }
  places.push_back(join_path(join_path(discovery_home_, ".tovrin"), "tovrin-agent"));
  std::vector<std::string> unique;
  for (std::string& place : places) {
    if (std::find(unique.begin(), unique.end(), place) == unique.end()) unique.push_back(std::move(place));
  }
  return unique;
}

std::string Layout::interpreter(const std::optional<std::string>& install) const {
  std::vector<std::string> candidates;
  if (install) {
    candidates.push_back(join_path(*install, "venv/bin/python"));
    candidates.push_back(join_path(*install, ".venv/bin/python"));
  }
  std::string agent = join_path(agent_home_trimmed_, "tovrin-agent");
  candidates.push_back(join_path(agent, "venv/bin/python"));
  candidates.push_back(join_path(agent, ".venv/bin/python"));
  for (const auto& c : candidates) {
    if (exists_following_links(c)) return core::utf8_lossy(c);
  }
  return "python3";
}

std::optional<std::string> Layout::module_path(const std::optional<std::string>& install) const {
  if (catalog_pythonpath_) return catalog_pythonpath_;
  std::vector<std::string> entries;
  if (install) entries.push_back(*install);
  if (pythonpath_) {
    std::string_view rest = *pythonpath_;
    while (true) {
      auto colon = rest.find(':');
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (entries.empty()) return std::nullopt;
  if (install && install->find(':') != std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

std::optional<std::string> Layout::ops_bridge_dir() const {
  if (agent_dir_) return agent_dir_;
  if (std::string candidate = join_path(agent_home_trimmed_, "tovrin-agent"); is_ops_bridge_install(candidate)) {
    return candidate;
  }
  if (std::string candidate = join_path(join_path(discovery_home_, ".tovrin"), "tovrin-agent");
      is_ops_bridge_install(candidate)) {
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> Layout::ops_bridge_module_path() const {
  return ops_bridge_module_path_with(ops_bridge_dir());
}

std::optional<std::string> Layout::ops_bridge_module_path_with(const std::optional<std::string>& dir) const {
  if (ops_bridge_pythonpath_) return ops_bridge_pythonpath_;
  if (dir) return core::utf8_lossy(*dir);
  return std::nullopt;
}

InstallRuntime Layout::ops_bridge_runtime() const {
  InstallRuntime out;
  out.install = ops_bridge_dir();
  out.interpreter = interpreter(out.install);
  out.module_path = ops_bridge_module_path_with(out.install);
  return out;
}

std::string Layout::executable() const { return executable_for_home(home_); }

std::string Layout::executable_for_home(std::string_view home) const {
  if (executable_) return *executable_;
  for (std::string candidate : {std::string("/usr/local/bin/tovrin"), std::string("/usr/bin/tovrin"),
                                join_path(home, ".local/bin/tovrin"), join_path(home, ".cargo/bin/tovrin")}) {
    if (exists_following_links(candidate)) return candidate;
  }
  return "tovrin";
}

std::string Layout::scripts_dir() const { return join_path(root_, ".ombrel-scripts"); }

std::string Layout::quick_worker_dir() const { return join_path(root_, ".ombrel-voice"); }

std::string Layout::quick_worker_script() const { return join_path(quick_worker_dir(), "quick_worker.py"); }

}  // namespace ombrel::tovrin
