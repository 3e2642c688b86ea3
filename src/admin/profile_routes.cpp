#include "admin/profile_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tovrin/files/config_file.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/yaml.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::admin {

namespace {

constexpr std::string_view kInvalidEndpoint = "invalid configured endpoint";

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// model.base_url of the text, when it is a string that is not blank.
std::optional<std::string> configured_base_url(std::string_view text) {
  auto doc = json::read_strict_yaml(text);
  if (!doc || !(*doc)->is_mapping()) return std::nullopt;
  const json::YamlValue* model = (*doc)->find("model");
  if (model == nullptr || !model->is_mapping()) return std::nullopt;
  const json::YamlValue* base_url = model->find("base_url");
  if (base_url == nullptr || !base_url->is_scalar()) return std::nullopt;
  auto text_value = tovrin::yaml_string(base_url->scalar_node());
  if (!text_value || core::trim(*text_value).empty()) return std::nullopt;
  return text_value;
}

std::string endpoint_host(const std::string& base_url) {
  auto url = http::parse_whatwg_url(base_url);
  if (!url || !url->host) return std::string(kInvalidEndpoint);
  std::string host = url->host->serialize();
  return host.empty() ? std::string(kInvalidEndpoint) : host;
}

// The config.yaml's facts, from `files` when given; none when unreadable.
// Sets `exists` (the path names something, a folder included).
std::optional<ProfileConfigFacts> profile_config_facts(const std::filesystem::path& config, AdminFileCache* files,
                                                       bool& exists) {
  if (files != nullptr) {
    auto found = files->profile_config(config.string());
    exists = found.regular_file || path_exists(config);
    return found.value ? std::optional(*found.value) : std::nullopt;
  }
  auto text = core::read_file(config, kAdminFileReadCap);
  // A file that was read exists; only a failed read needs the look.
  exists = text.has_value() || path_exists(config);
  return text ? parse_profile_config_facts(*text) : std::nullopt;
}

}  // namespace

std::optional<ProfileConfigFacts> parse_profile_config_facts(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  ProfileConfigFacts out;
  auto summary = tovrin::read_config_model_summary(bytes);
  out.provider = std::move(summary.provider);
  out.model = std::move(summary.model);
  if (auto base_url = configured_base_url(bytes)) out.route_endpoint = endpoint_host(*base_url);
  return out;
}

records::AdminProfileSummary read_profile_model_config_for_admin(const std::string& name, std::string_view agent_root,
                                                                 bool is_root, std::string_view current_profile,
                                                                 std::string_view home, AdminFileCache* parsed) {
  const tovrin::ProfileHome files = is_root ? tovrin::ProfileHome(std::string(agent_root))
                                           : tovrin::ProfileHome::in_profiles(agent_root, name);
  const std::filesystem::path profile_home = files.dir();
  const std::filesystem::path config = files.config_yaml();
  const std::filesystem::path env = files.env_file();
  records::AdminProfileSummary out;
  out.name = name;
  out.active = name == current_profile;
  out.home_label = tovrin::display_home_relative_path(profile_home, home);
  if (out.home_label.starts_with("~/")) {
    // Inside the home, so are the files in it: their labels follow.
    out.config_path_label = tovrin::ProfileHome(out.home_label).config_yaml();
    out.env_path_label = tovrin::ProfileHome(out.home_label).env_file();
  } else {
    out.config_path_label = tovrin::display_home_relative_path(config, home);
    out.env_path_label = tovrin::display_home_relative_path(env, home);
  }
  auto facts = profile_config_facts(config, parsed, out.config_exists);
  out.env_exists = path_exists(env);
  if (facts) {
    out.provider = std::move(facts->provider);
    out.model = std::move(facts->model);
    if (facts->route_endpoint) {
      out.endpoint_override = true;
      out.route_endpoint = std::move(*facts->route_endpoint);
    }
  }
  return out;
}

std::vector<records::AdminProfileSummary> list_profile_dirs_with_default(std::string_view agent_root,
                                                                         std::string_view current_profile,
                                                                         std::string_view home, AdminFileCache* parsed) {
  std::vector<records::AdminProfileSummary> out;
  out.push_back(read_profile_model_config_for_admin("default", agent_root, true, current_profile, home, parsed));
  for (const tovrin::ProfileEntry& entry : tovrin::list_profile_entries(agent_root)) {
    // Following links: a link to a folder is a profile.
    if (!entry.is_folder) continue;
    const std::string& name = entry.name;
    if (!core::is_valid_utf8(name) || core::trim(name).empty() || name == "default") continue;
    out.push_back(read_profile_model_config_for_admin(name, agent_root, false, current_profile, home, parsed));
  }
  // Names are unique (one folder each, "default" left out), so any sort is
  // stable here.
  std::ranges::sort(out, {}, &records::AdminProfileSummary::name);
  return out;
}

}  // namespace ombrel::admin
