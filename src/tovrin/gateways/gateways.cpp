#include "tovrin/gateways/gateways.hpp"

#include "core/env/env_lookup.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/record.hpp"
#include "store/paths.hpp"

#include <algorithm>

namespace ombrel::tovrin {

namespace {

constexpr std::string_view kRpcTokenVariable = "OMBREL_TOVRIN_RPC_TOKEN";
constexpr std::string_view kDashboardSessionTokenVariable = "TOVRIN_DASHBOARD_SESSION_TOKEN";

constexpr std::string_view kLocalId = "local";
constexpr std::string_view kLocalLabel = "This device";

std::optional<GatewayKind> parse_kind(std::string_view kind) {
  if (kind == "ssh") return GatewayKind::ssh;
  if (kind == "remote") return GatewayKind::remote;
  if (kind == "cloud") return GatewayKind::cloud;
  if (kind == "local") return GatewayKind::local;
  return std::nullopt;
}

FleetGateway builtin_local() { return {std::string(kLocalId), std::string(kLocalLabel), std::nullopt, GatewayKind::local}; }

}  // namespace

std::optional<std::string> normalize_gateway_base_url(std::string_view text) {
  auto url = http::parse_whatwg_url(core::trim(text));
  if (!url) return std::nullopt;
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  if (!url->host || url->host->kind == http::UrlHostKind::kEmpty || url->host->kind == http::UrlHostKind::kOpaque) {
    return std::nullopt;
  }
  if (url->has_credentials()) return std::nullopt;
  url->query.reset();
  url->fragment.reset();
  std::string out = url->href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> gateway_registry_path(const std::optional<std::string>& desktop_user_data_dir,
                                                 const Layout& layout) {
  if (auto dir = core::env_text_of(desktop_user_data_dir, {.trim = true, .empty_is_unset = true})) {
    return store::join_path(*dir, "connections.json");
  }
  const std::string& home = layout.discovery_home();
  if (home.empty()) return std::nullopt;
  return store::join_path(home, "Library/Application Support/Tovrin/connections.json");
}

GatewayRegistry gateway_registry_from_text(const std::optional<std::string>& text) {
  TovrinConnectionsRegistryFile file;
  if (text) {
    if (auto parsed = json::from_text<TovrinConnectionsRegistryFile>(*text)) file = std::move(*parsed);
  }
  GatewayRegistry registry;
  for (const auto& c : file.connections) {
    auto kind = parse_kind(c.kind);
    if (!kind) continue;
    std::string id;
    std::string default_label;
    if (*kind == GatewayKind::local) {
      id = kLocalId;
      default_label = kLocalLabel;
    } else {
      auto valid = validate_fleet_identifier(c.id, "gateway id");
      if (!valid) continue;
      id = *valid;
      default_label = id;
    }
    if (std::any_of(registry.gateways.begin(), registry.gateways.end(), [&](const FleetGateway& g) { return g.id == id; })) {
      continue;
    }
    std::optional<std::string> url;
    if (*kind == GatewayKind::remote || *kind == GatewayKind::cloud) {
      if (!c.url) continue;
      url = normalize_gateway_base_url(*c.url);
      if (!url) continue;
    }
    std::string_view label = core::trim(c.label);
    registry.gateways.push_back({std::move(id),
                                 (label.size() >= 1 && label.size() <= 80) ? std::string(label) : default_label,
                                 std::move(url), *kind});
  }
  if (std::none_of(registry.gateways.begin(), registry.gateways.end(),
                   [](const FleetGateway& g) { return g.kind == GatewayKind::local; })) {
    registry.gateways.insert(registry.gateways.begin(), builtin_local());
  }
  std::string_view primary = core::trim(file.primary);
  auto named = std::find_if(registry.gateways.begin(), registry.gateways.end(),
                            [&](const FleetGateway& g) { return g.id == primary; });
  if (named != registry.gateways.end()) {
    registry.primary_gateway_id = named->id;
  } else {
    registry.primary_gateway_id =
        std::find_if(registry.gateways.begin(), registry.gateways.end(), [](const FleetGateway& g) {
          return g.kind == GatewayKind::local;
        })->id;
  }
  return registry;
}

GatewayRegistry load_gateway_registry(const std::optional<std::string>& path) {
  if (!path) return {std::string(kLocalId), {builtin_local()}};
  std::optional<std::string> text;
  if (auto read = core::read_file(*path, kGatewayRegistryLimit)) text = std::move(*read);
  return gateway_registry_from_text(text);
}

std::string resolve_local_dashboard_url(const DashboardVariables& vars) {
  for (const auto* raw : {&vars.ombrel_dashboard_url, &vars.dashboard_url, &vars.profile_api_url}) {
    auto value = core::env_text_of(*raw);
    if (!value) continue;
    if (auto url = normalize_gateway_base_url(*value)) return *url;
  }
  return std::string(kDefaultLocalDashboardUrl);
}

std::string gateway_rpc_token_variable(std::string_view gateway_id) {
  std::string name = std::string(kRpcTokenVariable) + "_";
  for (std::size_t i = 0; i < gateway_id.size();) {
    char c = gateway_id[i];
    if (c >= 'a' && c <= 'z') {
      name.push_back(static_cast<char>(c - 'a' + 'A'));
      ++i;
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name.push_back(c);
      ++i;
    } else {
      name.push_back('_');
      i += std::max<std::size_t>(1, core::utf8_decode_at(gateway_id, i).length);
    }
  }
  return name;
}

bool is_gateway_token_variable(std::string_view name) {
  return name.starts_with(kRpcTokenVariable) || name == kDashboardSessionTokenVariable;
}

std::vector<std::string> gateway_rpc_token_variables(std::string_view gateway_id, bool not_local) {
  std::vector<std::string> names{gateway_rpc_token_variable(gateway_id), std::string(kRpcTokenVariable)};
  if (!not_local) names.emplace_back(kDashboardSessionTokenVariable);
  return names;
}

std::optional<std::string> resolve_gateway_rpc_token(const GatewayTokens& tokens, std::string_view gateway_id,
                                                     bool not_local) {
  for (const auto& name : gateway_rpc_token_variables(gateway_id, not_local)) {
    auto found = tokens.values.find(name);
    if (found == tokens.values.end()) continue;
    auto value = core::env_text_of(found->second);
    if (!value) continue;
    std::string_view token = core::trim(*value);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  return std::nullopt;
}

core::Result<std::string> validate_fleet_identifier(std::string_view value, std::string_view label) {
  std::string_view id = core::trim(value);
  if (!is_fleet_identifier_text(id)) return core::fail("invalid fleet " + std::string(label), core::ErrorCode::invalid_input);
  return std::string(id);
}

bool is_fleet_identifier_text(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace ombrel::tovrin

// The field tables: only this file instantiates their codecs.
template <>
struct ombrel::json::Record<ombrel::tovrin::TovrinRegistryConnection> {
  using T = ombrel::tovrin::TovrinRegistryConnection;
  static constexpr std::string_view name = "TovrinRegistryConnection";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id").or_default(),
      field<&T::kind>("kind").or_default(),
      field<&T::label>("label").or_default(),
      // Not defaulted: the array form must carry all four values.
      field<&T::url>("url"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::tovrin::TovrinRegistryConnection);

template <>
struct ombrel::json::Record<ombrel::tovrin::TovrinConnectionsRegistryFile> {
  using T = ombrel::tovrin::TovrinConnectionsRegistryFile;
  static constexpr std::string_view name = "TovrinConnectionsRegistryFile";
  static constexpr FieldInfo fields[] = {
      field<&T::primary>("primary").or_default(),
      field<&T::connections>("connections").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::tovrin::TovrinConnectionsRegistryFile);
