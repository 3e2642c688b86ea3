#include "tovrin/model_route.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/files/fs.hpp"
#include "core/sqlite.hpp"
#include "core/text/text.hpp"
#include "store/paths.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/files/native_files.hpp"
#include "tovrin/native/native_state_db.hpp"
#include "tovrin/state/state_db.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::tovrin {

namespace {

std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = core::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_config_text(const Layout& layout, std::string_view profile,
                                            const core::DiagOutput& diag) {
  const auto home = layout.checked_profile_home(profile);
  if (!home) return std::nullopt;
  auto text =
      tovrin::read_platform_file(store::join_path(*home, "config.yaml"), tovrin::kMaxPlatformConfigBytes, diag);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// A column read as text: NULL is absent, any other kind fails.
bool read_text_column(const core::SqliteStatement& stmt, int index, std::optional<std::string>& out) {
  switch (stmt.column_kind(index)) {
    case core::SqliteKind::null:
      out.reset();
      return true;
    case core::SqliteKind::text: {
      const std::string_view raw = stmt.column_raw_text(index);
      if (!core::is_valid_utf8(raw)) return false;
      out = std::string(raw);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool is_valid_route_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ModelRoute read_profile_config_route(const Layout& layout, std::string_view profile, const core::DiagOutput& diag) {
  const auto text = read_config_text(layout, profile, diag);
  if (!text) return {};
  const auto summary = tovrin::read_config_model_summary(*text);
  return {trimmed_text(summary.provider), trimmed_text(summary.model)};
}

ModelRoute read_native_session_billing(std::string_view profile_home, const std::optional<std::string>& session_id) {
  const auto id = trimmed_text(session_id);
  // A path with a NUL byte would name another file to the system calls.
  if (!id || profile_home.find('\0') != std::string_view::npos) return {};
  const std::string path = tovrin::Layout::state_db(profile_home);
  // Never created: opened read-only, and only when a regular file is there.
  if (!is_regular_file(path)) return {};
  auto db = tovrin::StateDb::open(path, tovrin::StateDb::Use::kLookup);
  if (!db) return {};
  auto stmt = db->prepare("SELECT model, billing_provider, billing_base_url FROM sessions WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, *id)) return {};
  auto row = stmt->step();
  if (!row || !*row) return {};
  std::optional<std::string> model, billing_provider, billing_base_url;
  if (!read_text_column(*stmt, 0, model) || !read_text_column(*stmt, 1, billing_provider) ||
      !read_text_column(*stmt, 2, billing_base_url)) {
    return {};
  }
  ModelRoute route;
  route.provider = trimmed_text(billing_provider);
  if (!route.provider && billing_base_url) route.provider = tovrin::provider_from_base_url(*billing_base_url);
  route.model = trimmed_text(model);
  return route;
}

ModelRoute resolve_session_model_route(const Layout& layout, const std::optional<std::string>& provider,
                                       const std::optional<std::string>& model, std::string_view profile,
                                       const std::optional<std::string>& session_id, const core::DiagOutput& diag) {
  const auto home = layout.checked_profile_home(profile);
  const ModelRoute billing = home ? read_native_session_billing(*home, session_id) : ModelRoute{};
  const ModelRoute config = read_profile_config_route(layout, profile, diag);
  const auto given_provider = trimmed_text(provider);
  const auto given_model = trimmed_text(model);
  ModelRoute route;
  route.provider = billing.provider ? billing.provider : given_provider ? given_provider : config.provider;
  route.model = billing.model ? billing.model : given_model ? given_model : config.model;
  return route;
}

nlohmann::json read_profile_model_config(const Layout& layout, const std::optional<std::string>& profile,
                                         std::string_view error, const core::DiagOutput& diag) {
  nlohmann::json providers = nlohmann::json::array();
  nlohmann::json models = nlohmann::json::object();
  std::string source = "unavailable";
  if (profile) {
    if (const auto text = read_config_text(layout, *profile, diag)) {
      const auto summary = tovrin::read_config_model_summary(*text);
      if (summary.provider && !summary.provider->empty()) {
        const std::string& p = *summary.provider;
        nlohmann::json list = nlohmann::json::array();
        if (summary.model && !summary.model->empty()) list.push_back(*summary.model);
        models[p] = std::move(list);
        providers.push_back(
            {{"id", p}, {"label", p}, {"authenticated", false}, {"configured", true}, {"usable", false}});
        source = "fallback-config";
      }
    }
  }
  return {{"providers", std::move(providers)}, {"models", std::move(models)}, {"source", source}, {"error", error}};
}

void read_profile_model_route(const Layout& layout, nlohmann::json& catalogue, std::string_view profile) {
  if (!catalogue.is_object()) return;
  const auto unavailable = [&](std::string_view message) {
    catalogue["source"] = "unavailable";
    catalogue["error"] = message;
  };
  const auto home = layout.checked_profile_home(profile);
  if (!home) return;
  const std::string path = store::join_path(*home, "config.yaml");
  auto text = core::read_file(path, tovrin::kMaxPlatformConfigBytes);
  if (!text) {
    struct stat st{};
    if (text.error().errno_value == ENOENT && ::stat(path.c_str(), &st) != 0) return;
    unavailable(kRouteConfigUnreadable);
    return;
  }
  if (!core::is_valid_utf8(*text)) {
    unavailable(kRouteConfigUnreadable);
    return;
  }
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception&) {
    unavailable(kRouteConfigInvalidYaml);
    return;
  }
  const YAML::Node model = root.IsMap() ? root["model"] : YAML::Node();
  if (!model.IsDefined() || !model.IsMap()) return;
  std::string base_url(core::trim(tovrin::yaml_string(model["base_url"]).value_or("")));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (base_url.empty()) return;
  std::string endpoint(kRouteInvalidEndpoint);
  if (const auto url = boost::urls::parse_absolute_uri(base_url); url && url->has_authority()) {
    // An IPv6 host keeps its brackets.
    if (!url->encoded_host().empty()) endpoint = url->host();
  }
  catalogue["route"] = {{"endpoint", endpoint},
                        {"override", true},
                        {"provider", tovrin::yaml_string(model["provider"]).value_or("")}};
}

}  // namespace ombrel::tovrin
