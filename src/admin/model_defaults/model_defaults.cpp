#include "admin/model_defaults/model_defaults.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "json/yaml.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::admin {

namespace {

using records::ModelDefaultPair;
using json::YamlRef;
using json::YamlValue;

bool allowed_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

core::Result<void> validate_id(std::string_view value, std::string_view label, std::string_view field) {
  const std::string_view id = core::trim(value);
  if (id.empty())
    return std::unexpected(
        core::Error{fmt::format("{} {} cannot be empty", label, field), core::ErrorCode::invalid_input});
  for (char c : id) {
    if (!allowed_id_char(c)) {
      return std::unexpected(core::Error{fmt::format("{} {} contains unsupported characters", label, field),
                                         core::ErrorCode::invalid_input});
    }
  }
  return {};
}

std::string trimmed(std::string_view text) { return std::string(core::trim(text)); }

// A scalar's value as the platform's loader types it, when a string.
std::optional<std::string> string_value(const YamlValue* value) {
  if (value == nullptr || !value->is_scalar()) return std::nullopt;
  return tovrin::yaml_string(value->scalar_node());
}

std::optional<std::string> member_string(const YamlValue& map, std::string_view key) {
  if (!map.is_mapping()) return std::nullopt;
  return string_value(map.find(key));
}

YamlRef pair_node(const ModelDefaultPair& pair) {
  auto item = std::make_shared<YamlValue>(*json::yaml_empty_mapping());
  json::yaml_set(*item, "provider", json::yaml_string_value(trimmed(pair.provider)));
  json::yaml_set(*item, "model", json::yaml_string_value(trimmed(pair.model)));
  return item;
}

// The complete pair an item of fallback_providers names (both members
// strings, non-blank; trimmed), or nothing: such items are skipped.
std::optional<ModelDefaultPair> next_config_fallback_entry(const YamlValue& item) {
  auto provider = member_string(item, "provider");
  auto model = member_string(item, "model");
  if (!provider || !model) return std::nullopt;
  ModelDefaultPair pair{trimmed(*provider), trimmed(*model)};
  if (pair.provider.empty() || pair.model.empty()) return std::nullopt;
  return pair;
}

bool same_chain(const std::vector<ModelDefaultPair>& a, const std::vector<ModelDefaultPair>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].provider != b[i].provider || a[i].model != b[i].model) return false;
  }
  return true;
}

}  // namespace

core::Result<void> validate_model_pair(const ModelDefaultPair& pair, std::string_view label) {
  if (auto ok = validate_id(pair.provider, label, "provider"); !ok) return ok;
  return validate_id(pair.model, label, "model");
}

core::Result<void> validate_model_defaults(const records::ModelDefaultsPayload& payload) {
  if (auto ok = validate_model_pair(payload.primary, "primary"); !ok) return ok;
  const auto chain = clone_fallback_list(payload);
  if (chain.size() > kMaxModelFallbacks) {
    return std::unexpected(
        core::Error{fmt::format("at most {} fallback provider/model options are supported", kMaxModelFallbacks),
                    core::ErrorCode::invalid_input});
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (auto ok = validate_model_pair(chain[i], fmt::format("fallback {}", i + 1)); !ok) return ok;
  }
  return {};
}

std::vector<ModelDefaultPair> clone_fallback_list(const records::ModelDefaultsPayload& payload) {
  return records::effective_fallback_chain(payload);
}

ModelDefaultPair clone_model_pair_if_set(const std::vector<ModelDefaultPair>& chain) {
  return chain.empty() ? ModelDefaultPair{} : chain.front();
}

records::ModelDefaultsPayload clone_model_defaults(const records::AppConfig& settings) {
  records::ModelDefaultsPayload out;
  out.primary = {settings.model_default_provider, settings.model_default_model};
  if (!settings.model_fallbacks.empty()) {
    out.fallbacks = settings.model_fallbacks;
  } else if (!core::trim(settings.model_fallback_provider).empty() ||
             !core::trim(settings.model_fallback_model).empty()) {
    out.fallbacks.push_back({settings.model_fallback_provider, settings.model_fallback_model});
  }
  if (!out.fallbacks.empty()) out.fallback = out.fallbacks.front();
  return out;
}

void assign_model_defaults(records::AppConfig& settings, const ModelDefaultPair& primary,
                           const std::vector<ModelDefaultPair>& chain) {
  const ModelDefaultPair first = clone_model_pair_if_set(chain);
  settings.model_default_provider = primary.provider;
  settings.model_default_model = primary.model;
  settings.model_fallback_provider = first.provider;
  settings.model_fallback_model = first.model;
  settings.model_fallbacks = chain;
}

std::expected<std::string, std::string> edit_config_yaml_model(std::string_view text, const ModelDefaultPair& primary,
                                                               const std::vector<ModelDefaultPair>& chain) {
  auto doc = std::make_shared<YamlValue>(*json::yaml_empty_mapping());
  if (!core::trim(text).empty()) {
    auto read = json::read_strict_yaml_explained(text);
    if (!read && read.error().error != json::StrictYamlError::no_document) {
      return std::unexpected("parse config yaml failed: " + read.error().detail);
    }
    // A root that is no mapping is dropped; the file's backup keeps it.
    if (read && (*read)->is_mapping()) doc = std::make_shared<YamlValue>(**read);
  }
  const YamlValue* old_model = doc->find("model");
  auto model =
      std::make_shared<YamlValue>(old_model != nullptr && old_model->is_mapping() ? *old_model : *json::yaml_empty_mapping());
  json::yaml_set(*model, "provider", json::yaml_string_value(trimmed(primary.provider)));
  json::yaml_set(*model, "default", json::yaml_string_value(trimmed(primary.model)));
  json::yaml_set(*doc, "model", std::move(model));
  std::vector<YamlRef> items;
  items.reserve(chain.size());
  for (const auto& pair : chain) items.push_back(pair_node(pair));
  json::yaml_set(*doc, "fallback_providers", json::yaml_sequence(std::move(items)));
  auto written = json::write_yaml(*doc);
  if (!written) return std::unexpected("serialize config yaml failed: " + written.error());
  return std::move(*written);
}

std::optional<ConfigModelDefaults> read_config_model_defaults(std::string_view text) {
  auto read = json::read_strict_yaml(text);
  if (!read || !(*read)->is_mapping()) return std::nullopt;
  const YamlValue& root = **read;
  const YamlValue* model = root.find("model");
  if (model == nullptr || !model->is_mapping()) return std::nullopt;
  ConfigModelDefaults out;
  out.primary.provider = trimmed(member_string(*model, "provider").value_or(""));
  out.primary.model = trimmed(member_string(*model, "default").value_or(""));
  if (out.primary.provider.empty() || out.primary.model.empty()) return std::nullopt;
  if (const YamlValue* chain = root.find("fallback_providers"); chain != nullptr && chain->is_sequence()) {
    for (const YamlRef& item : chain->items) {
      if (auto pair = next_config_fallback_entry(*item)) out.chain.push_back(std::move(*pair));
    }
  }
  return out;
}

bool model_defaults_differ(const records::AppConfig& settings, const ConfigModelDefaults& config) {
  const auto current = clone_model_defaults(settings);
  return config.primary.provider != current.primary.provider || config.primary.model != current.primary.model ||
         !same_chain(config.chain, current.fallbacks);
}

CronJobCounts count_cron_job_overrides(std::string_view jobs_json) {
  CronJobCounts out;
  auto doc = json::from_text<nlohmann::json>(jobs_json);
  if (!doc || !doc->is_object()) return out;
  auto jobs = doc->find("jobs");
  if (jobs == doc->end() || !jobs->is_array()) return out;
  out.total = jobs->size();
  for (const auto& job : *jobs) {
    if (!job.is_object()) continue;
    auto provider = job.find("provider");
    auto model = job.find("model");
    if ((provider != job.end() && provider->is_string()) || (model != job.end() && model->is_string())) {
      ++out.with_overrides;
    }
  }
  return out;
}

}  // namespace ombrel::admin
