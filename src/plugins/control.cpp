#include "plugins/control.hpp"

#include <utility>

#include "core/text/text.hpp"
#include "json/record.hpp"

namespace ombrel::json {

template <>
struct Record<plugins::PluginFeatureFlags> {
  using T = plugins::PluginFeatureFlags;
  static constexpr std::string_view name = "PluginFeatureFlags";
  static constexpr FieldInfo fields[] = {
      field<&T::inventory>("inventory"),
      field<&T::manifest_compatibility>("manifest_compatibility"),
      field<&T::capability_registry>("capability_registry"),
      field<&T::dependency_graph>("dependency_graph"),
      field<&T::structured_search>("structured_search"),
      field<&T::structured_doctor>("structured_doctor"),
      field<&T::structured_pack_preview>("structured_pack_preview"),
  };
};

template <>
struct Record<plugins::PluginControlEntry> {
  using T = plugins::PluginControlEntry;
  static constexpr std::string_view name = "PluginControlEntry";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::profile>("profile"),
      field<&T::source>("source"),
      field<&T::revision>("revision"),
      field<&T::enabled>("enabled"),
      field<&T::load_state>("load_state"),
      field<&T::error>("error"),
      field<&T::version>("version"),
      field<&T::description>("description"),
      field<&T::manifest_version>("manifest_version"),
      field<&T::api_version>("api_version"),
      field<&T::compatibility>("compatibility"),
      field<&T::dependency_health>("dependency_health"),
      field<&T::doctor_state>("doctor_state"),
      field<&T::capabilities>("capabilities"),
      field<&T::settings_schema>("settings_schema"),
  };
};

template <>
struct Record<plugins::PluginsControlReply> {
  using T = plugins::PluginsControlReply;
  static constexpr std::string_view name = "PluginsControlReply";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::generated_at>("generated_at"),
      field<&T::active_profile>("active_profile"),
      field<&T::read_only>("read_only"),
      field<&T::consent_warning>("consent_warning"),
      field<&T::features>("features"),
      field<&T::inventory>("inventory"),
      field<&T::diagnostics>("diagnostics"),
  };
};

template <>
struct Record<plugins::PluginSettingSaveRequest> {
  using T = plugins::PluginSettingSaveRequest;
  static constexpr std::string_view name = "PluginSettingSaveRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::plugin_id>("plugin_id"),
      field<&T::key>("key"),
      field<&T::value>("value"),
  };
};

template <>
struct Record<plugins::PluginSettingSaveReply> {
  using T = plugins::PluginSettingSaveReply;
  static constexpr std::string_view name = "PluginSettingSaveReply";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::saved>("saved"),
      field<&T::plugin_id>("plugin_id"),
      field<&T::key>("key"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::plugins::PluginFeatureFlags);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::plugins::PluginControlEntry);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::plugins::PluginsControlReply);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::plugins::PluginSettingSaveRequest);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::plugins::PluginSettingSaveReply);

namespace ombrel::plugins {

namespace {

// The platform reports no capabilities through its command line.
nlohmann::json unsupported_capabilities() {
  nlohmann::json none = nlohmann::json::array();
  return {{"declared", none}, {"effective", none}, {"granted", none},
          {"legacy", none},   {"pending", none},   {"unsupported", true}};
}

}  // namespace

PluginControlEntry control_entry(const RuntimePluginListEntry& listed, const std::string& profile) {
  PluginControlEntry entry;
  entry.id = listed.name;
  entry.profile = profile;
  entry.source = listed.source.empty() ? "unknown" : listed.source;
  entry.enabled = core::ascii_iequals(listed.status, "enabled");
  entry.load_state = entry.enabled ? "enabled_not_probed" : "not_loaded";
  entry.version = listed.version;
  entry.description = listed.description;
  entry.capabilities = unsupported_capabilities();
  return entry;
}

bool is_structured_search_answer(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto results = answer.find("results");
  return results != answer.end() && results->is_array();
}

void attach_settings(std::vector<PluginControlEntry>& entries, const nlohmann::json& listing) {
  if (!listing.is_object()) return;
  auto plugins = listing.find("plugins");
  if (plugins == listing.end() || !plugins->is_object()) return;
  for (auto& entry : entries) {
    auto fields = plugins->find(entry.id);
    if (fields == plugins->end() || !fields->is_array() || fields->empty()) continue;
    entry.settings_schema = nlohmann::json{{"fields", *fields}};
  }
}

nlohmann::json settings_list_request(const std::vector<PluginControlEntry>& entries) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& entry : entries) ids.push_back(entry.id);
  return {{"op", "plugin_settings.list"}, {"plugin_ids", std::move(ids)}};
}

}  // namespace ombrel::plugins
