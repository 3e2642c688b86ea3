#include "fleet/peers/topology.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/codec.hpp"
#include "json/yaml.hpp"
#include "tovrin/gateways/gateways.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::fleet {

namespace {

using Json = nlohmann::json;
using records::GatewayTopology;
using records::GatewayTopologyMode;

constexpr std::string_view kDefaultProfile = "default";

// A JSON object from `text`; none when the text is absent, not JSON or not
// an object.
std::optional<Json> read_object(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool non_empty_object(const Json& value) { return value.is_object() && !value.empty(); }

// An http or https URL with a host and no user information.
bool usable_http(const std::optional<http::WhatwgUrl>& url) {
  return url && (url->scheme == "http" || url->scheme == "https") && url->host &&
         url->host->kind != http::UrlHostKind::kEmpty && !url->has_credentials();
}

// The WHATWG reading of such a URL from a text.
std::optional<http::WhatwgUrl> parse_http_url(std::string_view text) {
  auto url = http::parse_whatwg_url(core::trim(text));
  if (!usable_http(url)) return std::nullopt;
  return url;
}

std::string origin_of(const http::WhatwgUrl& url) {
  const std::string host = url.host->serialize();
  if (url.port) return fmt::format("{}://{}:{}", url.scheme, host, *url.port);
  return fmt::format("{}://{}", url.scheme, host);
}

// The switch is read as the platform reads it: a YAML boolean as itself, a
// string by its words, anything else (a number too) as off.
bool switch_value(const json::YamlValue& value) {
  if (!value.is_scalar()) return false;
  const YAML::Node node = value.scalar_node();
  if (auto flag = tovrin::yaml_bool(node)) return *flag;
  auto text = tovrin::yaml_string(node);
  if (!text) return false;
  const std::string word = core::ascii_lower(core::trim(*text));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

struct ConfigReading {
  bool read = false;
  bool multiplex = false;
};

ConfigReading read_multiplex_switch(const std::optional<std::string>& text) {
  if (!text) return {};
  auto document = json::read_strict_yaml(*text);
  // An empty file reads as a configuration with nothing in it.
  if (!document) return {document.error() == json::StrictYamlError::no_document, false};
  const json::YamlValue& root = **document;
  if (!root.is_mapping()) return {true, false};
  const json::YamlValue* flag = nullptr;
  if (const json::YamlValue* gateway = root.find("gateway"); gateway != nullptr && gateway->is_mapping()) {
    flag = gateway->find("multiplex_profiles");
  }
  if (flag == nullptr) flag = root.find("multiplex_profiles");
  return {true, flag != nullptr && switch_value(*flag)};
}

NameSet served_profiles(const Json& state) {
  NameSet served;
  const Json* list = member(state, "served_profiles");
  if (list == nullptr || !list->is_array()) return served;
  for (const Json& item : *list) {
    if (item.is_string() && is_topology_profile_name(item.get_ref<const std::string&>())) {
      served.insert(item.get<std::string>());
    }
  }
  if (!served.empty()) served.emplace(kDefaultProfile);
  return served;
}

NameSet manifest_profiles(const Json& manifest) {
  NameSet names;
  if (const Json* v = member(manifest, "default")) collect_profile_name(*v, names);
  if (const Json* v = member(manifest, "primary")) collect_profile_name(*v, names);
  if (const Json* list = member(manifest, "secondaries"); list != nullptr && list->is_array()) {
    for (const Json& item : *list) collect_profile_name(item, names);
  }
  return names;
}

struct ListenerEntry {
  NameSet platforms;
  bool ingress = false;
};
using ListenerMap = std::map<std::string, ListenerEntry, std::less<>>;

std::string masked(const http::WhatwgUrl& url, const std::optional<std::string>& profile) {
  const std::string origin = origin_of(url);
  if (profile) {
    const std::string path = url.pathname();
    const std::string needle = fmt::format("/p/{}/", *profile);
    if (const auto at = path.find(needle); at != std::string::npos) {
      return fmt::format("{}{}{}", origin, std::string_view(path).substr(0, at + needle.size()), kMaskEllipsis);
    }
  }
  return fmt::format("{}/{}", origin, kMaskEllipsis);
}

bool state_is_one_of(const Json& value, std::initializer_list<std::string_view> states) {
  const std::string* state = string_member(value, "state");
  if (state == nullptr) return false;
  for (std::string_view s : states) {
    if (*state == s) return true;
  }
  return false;
}

// A profile-qualified entry's callback, kept for its profile until the
// profiles are known.
struct QualifiedCallback {
  std::string platform;
  std::string url_masked;
  bool unparsable = false;
};

// One pass over the state's "platforms": the listeners they announce and
// each profile-qualified entry's callback, every URL parsed once.
struct PlatformScan {
  ListenerMap listeners;
  std::map<std::string, std::vector<QualifiedCallback>, std::less<>> callbacks;
};

void add_listener(PlatformScan& scan, NameSet& warnings, const std::optional<http::WhatwgUrl>& url,
                  const std::string& platform, bool ingress) {
  if (!usable_http(url)) {
    warnings.emplace(kWarnListenerBaseUnparsable);
    return;
  }
  ListenerEntry& entry = scan.listeners[origin_of(*url)];
  entry.platforms.insert(platform);
  if (ingress) entry.ingress = true;
}

void scan_ingress(PlatformScan& scan, NameSet& warnings, const std::string& key, const Json& value,
                  const std::string& ingress, std::size_t colon) {
  const std::string_view trimmed = core::trim(ingress);
  const auto url = http::parse_whatwg_url(trimmed);
  const std::string platform = colon == std::string::npos ? key : key.substr(colon + 1);
  add_listener(scan, warnings, url, platform, colon != std::string::npos);
  if (colon == std::string::npos || trimmed.empty()) return;
  if (state_is_one_of(value, {"disconnected", "stopped", "fatal"})) return;
  std::string profile = key.substr(0, colon);
  std::string shown = usable_http(url) ? masked(*url, profile) : std::string(kMaskEllipsis);
  scan.callbacks[std::move(profile)].push_back({platform, std::move(shown), !url});
}

PlatformScan scan_platforms(const Json& platforms, NameSet& warnings) {
  PlatformScan scan;
  for (const auto& [key, value] : platforms.items()) {
    if (!non_empty_object(value)) continue;
    const auto colon = key.find(':');
    if (colon == std::string::npos ? key.empty() : colon + 1 == key.size()) continue;
    const std::string platform = colon == std::string::npos ? key : key.substr(colon + 1);
    if (const std::string* base = string_member(value, "listener_base")) {
      add_listener(scan, warnings, http::parse_whatwg_url(core::trim(*base)), platform, false);
    }
    if (const std::string* ingress = string_member(value, "ingress_url")) {
      scan_ingress(scan, warnings, key, value, *ingress, colon);
    }
  }
  return scan;
}

records::GatewayListener listener_row(const std::string& origin, const ListenerEntry& entry) {
  // The origin came from a parsed URL, so it parses again.
  const auto url = http::parse_whatwg_url(origin);
  records::GatewayListener row;
  row.host = url->host->serialize();
  row.port = url->port.value_or(http::default_port(url->scheme).value_or(0));
  row.base_url = origin;
  row.platforms.assign(entry.platforms.begin(), entry.platforms.end());
  return row;
}

std::optional<records::GatewayListener> primary_listener(const ListenerMap& listeners) {
  for (const auto& [origin, entry] : listeners) {
    if (entry.ingress) return listener_row(origin, entry);
  }
  if (listeners.empty()) return std::nullopt;
  return listener_row(listeners.begin()->first, listeners.begin()->second);
}

using CallbackSet = std::set<std::pair<std::string, std::string>>;

void qualified_callbacks(const PlatformScan& scan, const std::string& profile, CallbackSet& out, NameSet& warnings) {
  const auto found = scan.callbacks.find(profile);
  if (found == scan.callbacks.end()) return;
  for (const auto& callback : found->second) {
    if (callback.unparsable) warnings.emplace(kWarnCallbackUrlUnparsable);
    out.emplace(callback.platform, callback.url_masked);
  }
}

void multiplexer_callbacks(const Json& platforms, const std::string& profile, CallbackSet& out) {
  static constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {{"api_server", "/v1"},
                                                                             {"webhook", "/webhooks/<route>"}};
  for (const auto& [platform, suffix] : kBuiltIn) {
    const Json* value = member(platforms, platform);
    if (value == nullptr || !non_empty_object(*value)) continue;
    if (!state_is_one_of(*value, {"connected", "connecting", "retrying"})) continue;
    const std::string* base = string_member(*value, "listener_base");
    if (base == nullptr) continue;
    auto origin = normalize_http_origin(*base);
    if (!origin) continue;
    out.emplace(std::string(platform), mask_callback_url(fmt::format("{}/p/{}{}", *origin, profile, suffix), profile));
  }
}

// What the steps share once the three texts are read.
struct Reading {
  std::optional<Json> state;
  // The state's "platforms" when it is an object.
  const Json* platforms = nullptr;
  PlatformScan scan;
  NameSet served;
  NameSet manifest;
  NameSet warnings;
};

records::GatewayTopologyProfile profile_route(const Reading& reading, const std::string& profile) {
  records::GatewayTopologyProfile row;
  row.profile = profile;
  row.served = reading.served.contains(profile);
  const bool is_default = profile == kDefaultProfile;
  row.serving = !row.served ? "not-served" : is_default ? "own-process" : "default-multiplexer";
  if (row.served && !is_default) row.ingress_path = fmt::format("p/{}/", profile);
  return row;
}

void add_profiles(GatewayTopology& topology, Reading& reading, const std::vector<std::string>& known) {
  NameSet profiles = reading.served;
  profiles.insert(reading.manifest.begin(), reading.manifest.end());
  for (const auto& name : known) {
    if (is_topology_profile_name(name)) profiles.insert(name);
  }
  if (reading.state) profiles.emplace(kDefaultProfile);
  for (const auto& profile : profiles) {
    records::GatewayTopologyProfile row = profile_route(reading, profile);
    CallbackSet callbacks;
    if (reading.platforms != nullptr) {
      qualified_callbacks(reading.scan, profile, callbacks, reading.warnings);
      if (row.served && profile != kDefaultProfile) multiplexer_callbacks(*reading.platforms, profile, callbacks);
    }
    for (auto& [platform, shown] : callbacks) row.callback_urls.push_back({platform, shown});
    topology.profiles.push_back(std::move(row));
  }
}

// The listeners come from the same scan that found the callbacks; its
// warnings count whatever the mode.
void add_listeners(GatewayTopology& topology, const Reading& reading, bool secondaries) {
  for (const auto& [origin, entry] : reading.scan.listeners) topology.listeners.push_back(listener_row(origin, entry));
  if (secondaries) topology.listener = primary_listener(reading.scan.listeners);
}

}  // namespace

bool is_topology_profile_name(std::string_view name) { return tovrin::is_fleet_identifier_text(core::trim(name)); }

void collect_profile_name(const Json& value, NameSet& names) {
  if (value.is_string()) {
    if (is_topology_profile_name(value.get_ref<const std::string&>())) names.insert(value.get<std::string>());
    return;
  }
  if (!value.is_object()) return;
  for (std::string_view key : {"name", "profile", "profile_name"}) {
    const std::string* name = string_member(value, key);
    if (name != nullptr && is_topology_profile_name(*name)) {
      names.insert(*name);
      return;
    }
  }
}

std::optional<std::string> normalize_http_origin(std::string_view text) {
  auto url = parse_http_url(text);
  if (!url) return std::nullopt;
  return origin_of(*url);
}

std::string mask_callback_url(std::string_view text, const std::optional<std::string>& profile) {
  auto url = parse_http_url(text);
  if (!url) return std::string(kMaskEllipsis);
  return masked(*url, profile);
}

records::GatewayTopology build_gateway_topology(const GatewayTopologyInputs& inputs) {
  GatewayTopology topology;
  topology.source = std::string(kTopologySource);
  topology.live_pid = inputs.live_pid;
  Reading reading;
  reading.state = read_object(inputs.gateway_state_text);
  if (reading.state) {
    const Json* platforms = member(*reading.state, "platforms");
    if (platforms != nullptr && platforms->is_object()) {
      reading.platforms = platforms;
      reading.scan = scan_platforms(*platforms, reading.warnings);
    }
  }
  if (!reading.state) {
    reading.warnings.emplace(kWarnGatewayStateUnreadable);
  } else if (!inputs.live_pid) {
    reading.warnings.emplace(kWarnGatewayStateNotLive);
  } else {
    reading.served = served_profiles(*reading.state);
  }
  NameSet secondaries = reading.served;
  secondaries.erase(std::string(kDefaultProfile));
  topology.served_profiles.assign(reading.served.begin(), reading.served.end());

  const ConfigReading config = read_multiplex_switch(inputs.config_text);
  if (!config.multiplex && !secondaries.empty()) reading.warnings.emplace(kWarnMultiplexFlagOff);
  topology.multiplex_profiles_flag = config.multiplex;

  topology.migration_manifest_present = inputs.migration_manifest_text.has_value();
  if (inputs.migration_manifest_text) {
    if (auto manifest = read_object(inputs.migration_manifest_text)) {
      reading.manifest = manifest_profiles(*manifest);
    } else {
      reading.warnings.emplace(kWarnMigrationManifestMalformed);
    }
  }
  for (const auto& name : reading.manifest) {
    if (!reading.served.contains(name)) topology.migration_pending_profiles.push_back(name);
  }

  if (!reading.state && !config.read) {
    topology.mode = GatewayTopologyMode::unknown;
  } else {
    if (topology.migration_manifest_present && !topology.migration_pending_profiles.empty()) {
      topology.mode = GatewayTopologyMode::migrating;
    } else {
      topology.mode = secondaries.empty() ? GatewayTopologyMode::standalone : GatewayTopologyMode::multiplexed;
    }
    add_listeners(topology, reading, !secondaries.empty());
  }
  add_profiles(topology, reading, inputs.known_profiles);
  topology.warnings.assign(reading.warnings.begin(), reading.warnings.end());
  return topology;
}

}  // namespace ombrel::fleet
