#pragma once

// The plugins page's records: the read-only control listing (every installed
// plugin with its declared settings and the flags of what the installed
// platform offers) and one setting's save. The listing never fails because
// the platform misbehaves: each failed source becomes a flag, a null or a
// diagnostic line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "plugins/runners.hpp"

namespace ombrel::plugins {

inline constexpr std::string_view kPluginsSchemaVersion = "ombrel.plugins.v1";
inline constexpr std::string_view kPluginsRequestLabel = "Tovrin admin request";
inline constexpr std::string_view kConsentWarning =
    "Capability consent is not a sandbox; enabled plugins execute with the Tovrin process authority.";
inline constexpr std::string_view kNotReportedByRuntime = "unsupported_by_runtime_contract";
// The query of the search probe: it matches no plugin, so the answer only
// tells whether the platform searches with a machine-readable result.
inline constexpr std::string_view kStructuredProbeQuery = "ombrel-structured-probe-no-match";
inline constexpr std::size_t kMaxPluginIdBytes = 120;
inline constexpr std::size_t kMaxSettingKeyBytes = 256;

struct PluginFeatureFlags {
  bool inventory = false;
  bool manifest_compatibility = false;
  bool capability_registry = false;
  bool dependency_graph = false;
  bool structured_search = false;
  bool structured_doctor = false;
  bool structured_pack_preview = false;
};

struct PluginControlEntry {
  std::string id;
  std::string profile;
  std::string source;
  std::optional<std::string> revision;  // always null
  bool enabled = false;
  std::string load_state;
  std::optional<std::string> error;  // always null
  std::string version;
  std::string description;
  std::string manifest_version{kNotReportedByRuntime};
  std::string api_version{kNotReportedByRuntime};
  std::string compatibility{"unknown_read_only"};
  std::string dependency_health{"unsupported"};
  std::string doctor_state{"unsupported"};
  nlohmann::json capabilities;
  // Null, or {"fields": [...]} with the plugin's declared settings.
  nlohmann::json settings_schema;
};

struct PluginsControlReply {
  std::string schema_version{kPluginsSchemaVersion};
  std::string generated_at;
  std::string active_profile;
  bool read_only = true;
  std::string consent_warning{kConsentWarning};
  PluginFeatureFlags features;
  std::vector<PluginControlEntry> inventory;
  std::vector<std::string> diagnostics;
};

// Body of POST /api/plugins/control/settings: `value` is required and may
// be null.
struct PluginSettingSaveRequest {
  std::string plugin_id;
  std::string key;
  nlohmann::json value;
};

struct PluginSettingSaveReply {
  std::string schema_version{kPluginsSchemaVersion};
  bool saved = true;
  std::string plugin_id;
  std::string key;
};

// One listed plugin as the page shows it, in `profile`; no settings yet.
PluginControlEntry control_entry(const RuntimePluginListEntry& listed, const std::string& profile);

// Whether the probe's answer is a structured search: an object whose
// "results" is an array.
bool is_structured_search_answer(const nlohmann::json& answer);

// Sets each entry's settings_schema from the bridge's plugin_settings.list
// value: {"fields": [...]} where that value's "plugins" object maps the
// entry's id to a non-empty array; any other shape leaves it null.
void attach_settings(std::vector<PluginControlEntry>& entries, const nlohmann::json& listing);

// The bridge's plugin_settings.list request for these entries, ids in entry
// order (repeats kept).
nlohmann::json settings_list_request(const std::vector<PluginControlEntry>& entries);

}  // namespace ombrel::plugins

OMBREL_JSON_DECLARE_CODEC(ombrel::plugins::PluginFeatureFlags);
OMBREL_JSON_DECLARE_CODEC(ombrel::plugins::PluginControlEntry);
OMBREL_JSON_DECLARE_CODEC(ombrel::plugins::PluginsControlReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::plugins::PluginSettingSaveRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::plugins::PluginSettingSaveReply);
