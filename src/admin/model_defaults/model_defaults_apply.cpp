#include "admin/model_defaults/model_defaults_apply.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::admin {

namespace {

using records::ModelDefaultsApplyItem;
using json::YamlRef;
using json::YamlValue;

// Platform configuration and job files are small; a larger one is not one.
constexpr std::size_t kPlatformFileCap = std::size_t{16} << 20;

constexpr std::string_view kOverrideKept =
    "Existing profile model override preserved; choose Override existing to replace it.";
constexpr std::string_view kAlreadyApplied = "Already using the configured primary and fallback defaults.";
constexpr std::string_view kVerifyMismatch = "Verification failed: profile model route or fallback chain differs";

bool blank(const std::optional<std::string>& value) { return !value || core::trim(*value).empty(); }

const YamlValue* top_level(const YamlRef& doc, std::string_view key) {
  if (!doc || !doc->is_mapping()) return nullptr;
  return doc->find(key);
}

// A scalar's typed value as one comparable text: every string (plain or
// quoted) by its text, anything else by its tag and text.
std::string scalar_identity(const YamlValue& v) {
  if (auto text = tovrin::yaml_string(v.scalar_node())) return "s" + *text;
  return "o" + v.tag + "\n" + v.text;
}

// None when the text does not parse; an empty text parses to null.
std::optional<YamlRef> parse_or_null(std::string_view text) {
  if (core::trim(text).empty()) return YamlRef{};
  auto doc = json::read_strict_yaml(text);
  if (!doc) {
    if (doc.error() == json::StrictYamlError::no_document) return YamlRef{};
    return std::nullopt;
  }
  return std::move(*doc);
}

std::optional<std::string> base_url_of(std::string_view text) {
  auto doc = json::read_strict_yaml(text);
  if (!doc) return std::nullopt;
  const YamlValue* model = top_level(*doc, "model");
  if (model == nullptr || !model->is_mapping()) return std::nullopt;
  const YamlValue* url = model->find("base_url");
  if (url == nullptr || !url->is_scalar()) return std::nullopt;
  return tovrin::yaml_string(url->scalar_node());
}

std::optional<std::string> trimmed_string(const YamlValue* v) {
  if (v == nullptr || !v->is_scalar()) return std::nullopt;
  auto text = tovrin::yaml_string(v->scalar_node());
  if (!text) return std::nullopt;
  return std::string(core::trim(*text));
}

std::string error_text(const core::Error& e) { return e.message; }

ModelDefaultsApplyItem failed(ModelDefaultsApplyItem item, std::string message) {
  item.status = std::string(kFailedStatus);
  item.message = std::move(message);
  return item;
}

// Why the written file does not hold what was meant, or none.
std::optional<std::string> verify_written(const std::filesystem::path& path, std::string_view before,
                                          const std::string& expected, const records::ModelDefaultPair& primary,
                                          const tovrin::ConfigReader& read) {
  auto text = read ? read(path) : core::read_file(path, kPlatformFileCap);
  if (!text) return "verify config failed: " + error_text(text.error());
  const auto scanned = tovrin::read_config_model_summary(*text);
  auto read_doc = json::read_strict_yaml_explained(*text);
  if (!read_doc) return "verify config parse failed: " + read_doc.error().detail;
  auto expected_doc = json::read_strict_yaml_explained(expected);
  if (!expected_doc) return "verify expected config parse failed: " + expected_doc.error().detail;
  const bool route_ok = scanned.provider == primary.provider && scanned.model == primary.model;
  const bool chain_ok = yaml_values_equal(top_level(*read_doc, "fallback_providers"),
                                          top_level(*expected_doc, "fallback_providers"));
  if (route_ok && chain_ok && same_model_route(before, *text)) return std::nullopt;
  return std::string(kVerifyMismatch);
}

// Puts the previous text back, or removes a file that did not exist before.
core::Result<void> restore_previous(const std::filesystem::path& path, const std::optional<std::string>& previous) {
  if (!previous) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return core::fail_errno(ec.message(), ec.value());
    return {};
  }
  return core::write_file_atomic(path, *previous, tovrin::file_mode_or_default(path));
}


// A mutable copy of a mapping (children stay shared and unchanged).
YamlValue mapping_copy(const YamlValue& v) { return v; }

// The list a removed fallback_providers value stands for.
std::vector<YamlRef> entries_of(const YamlRef& removed) {
  if (!removed) return {};
  if (removed->is_sequence()) return removed->items;
  if (removed->is_mapping()) return {removed};
  return {};
}

std::string jobs_read_error(const core::Error& e) {
  return e.errno_value == EFBIG ? std::string("file too large") : e.message;
}

// cron/jobs.json's job entries.
std::expected<nlohmann::json, std::string> read_root_jobs(const std::filesystem::path& agent_root) {
  auto text = core::read_file(tovrin::ProfileHome(agent_root.string()).cron_jobs(), kPlatformFileCap);
  if (!text) return std::unexpected("read jobs.json failed: " + jobs_read_error(text.error()));
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected("parse jobs.json failed: " + doc.error().message);
  if (!doc->is_object()) return std::unexpected(std::string("jobs.json missing jobs array"));
  auto jobs = doc->find("jobs");
  if (jobs == doc->end() || !jobs->is_array()) return std::unexpected(std::string("jobs.json missing jobs array"));
  return std::move(*jobs);
}

// The root config.yaml as a mapping; a missing or blank file is an empty one.
std::expected<YamlRef, std::string> read_root_mapping(const std::filesystem::path& path) {
  std::string text;
  if (auto read = core::read_file(path, kPlatformFileCap)) {
    text = std::move(*read);
  } else if (read.error().errno_value != ENOENT) {
    return std::unexpected("read config.yaml failed: " + error_text(read.error()));
  }
  if (core::trim(text).empty()) return json::yaml_empty_mapping();
  auto doc = json::read_strict_yaml_explained(text);
  if (!doc && doc.error().error != json::StrictYamlError::no_document) {
    return std::unexpected("parse config yaml failed: " + doc.error().detail);
  }
  // A file of comments only holds no document: null, no mapping.
  if (!doc || !(*doc)->is_mapping()) return std::unexpected(std::string("config yaml root must be a mapping"));
  return std::move(*doc);
}

std::optional<std::string> explicit_text(const nlohmann::json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  if (core::trim(text).empty()) return std::nullopt;
  return text;
}

bool uses_agent(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto found = entry.find("no_agent");
  return !(found != entry.end() && found->is_boolean() && found->get<bool>());
}

ModelDefaultsApplyItem cron_job_item(const nlohmann::json& entry, const CronChainOutcome& outcome,
                                     const AppliedDefaults& defaults, const std::string& chain) {
  ModelDefaultsApplyItem item;
  if (!entry.is_object()) {
    item.id = item.label = "unknown";
    return failed(item, "Cron job entry is not a JSON object.");
  }
  auto id = entry.find("id");
  item.id = id != entry.end() && id->is_string() ? id->get<std::string>() : "unknown";
  auto name = entry.find("name");
  item.label = name != entry.end() && name->is_string() ? name->get<std::string>() : item.id;
  const auto provider = explicit_text(entry, "provider");
  const auto model = explicit_text(entry, "model");
  if (!uses_agent(entry)) {
    item.status = std::string(kSkippedStatus);
    item.message = "Script-only cron job (no_agent=true) does not use an LLM fallback.";
  } else if (!provider && !model) {
    item.status = std::string(outcome.changed ? kChangedStatus : kSkippedStatus);
    item.message = outcome.changed
                       ? fmt::format("Cron fallback chain updated; this job keeps its scheduler-resolved inherited "
                                     "primary and can fall back to {}.",
                                     chain)
                       : fmt::format("No explicit cron primary; this job keeps its scheduler-resolved inherited "
                                     "primary, and {} is already the first fallback.",
                                     chain);
    if (outcome.changed) item.backup_path = outcome.backup_path;
    return item;
  } else if (outcome.changed) {
    item.status = std::string(kChangedStatus);
    item.message = fmt::format("{}; explicit primary preserved and {} is now the scheduler fallback chain.",
                               defaults.override_existing ? "Cron fallback chain reset" : "Cron fallback chain updated",
                               chain);
    item.backup_path = outcome.backup_path;
  } else {
    item.status = std::string(kSkippedStatus);
    item.message = "Explicit primary preserved; the configured fallback chain is already the scheduler fallback chain.";
  }
  item.before_provider = item.after_provider = provider;
  item.before_model = item.after_model = model;
  return item;
}

}  // namespace

records::ModelDefaultsApplySummary count_apply_outcomes(const std::vector<ModelDefaultsApplyItem>& items) {
  records::ModelDefaultsApplySummary out;
  for (const auto& item : items) {
    if (item.status == kChangedStatus) ++out.changed;
    if (item.status == kSkippedStatus) ++out.skipped;
    if (item.status == kFailedStatus) ++out.failed;
  }
  return out;
}

bool yaml_values_equal(const YamlValue* a, const YamlValue* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case YamlValue::Kind::scalar:
      return scalar_identity(*a) == scalar_identity(*b);
    case YamlValue::Kind::sequence:
      if (a->items.size() != b->items.size()) return false;
      for (std::size_t i = 0; i < a->items.size(); ++i) {
        if (!yaml_values_equal(a->items[i].get(), b->items[i].get())) return false;
      }
      return true;
    case YamlValue::Kind::mapping:
      if (a->members.size() != b->members.size()) return false;
      for (const auto& [key, value] : a->members) {
        // Keys repeat nowhere (the reader refuses that), so a match per key
        // and equal sizes make the mappings equal.
        const auto found = std::find_if(b->members.begin(), b->members.end(), [&](const auto& member) {
          return yaml_values_equal(key.get(), member.first.get());
        });
        if (found == b->members.end() || !yaml_values_equal(value.get(), found->second.get())) return false;
      }
      return true;
  }
  return false;
}

bool same_model_route(std::string_view before, std::string_view after) {
  return base_url_of(before) == base_url_of(after);
}

std::optional<YamlModelRoute> read_yaml_model_route(const YamlValue& entry) {
  if (!entry.is_mapping()) return std::nullopt;
  auto provider = trimmed_string(entry.find("provider"));
  auto model = trimmed_string(entry.find("model"));
  if (!provider || !model || provider->empty() || model->empty()) return std::nullopt;
  std::string base = trimmed_string(entry.find("base_url")).value_or(std::string());
  while (base.ends_with('/')) base.pop_back();
  return YamlModelRoute{core::ascii_lower(*provider), core::ascii_lower(*model), core::ascii_lower(base)};
}

std::string format_fallback_chain(const std::vector<records::ModelDefaultPair>& chain) {
  if (chain.empty()) return "(none)";
  std::string out;
  for (const auto& pair : chain) {
    if (!out.empty()) out += " -> ";
    out += pair.provider + "/" + pair.model;
  }
  return out;
}

ModelDefaultsApplyItem profile_item(const ApplyProfile& profile) {
  ModelDefaultsApplyItem item;
  item.id = profile.name;
  item.label = profile.label;
  item.before_provider = profile.provider;
  item.before_model = profile.model;
  item.after_provider = profile.provider;
  item.after_model = profile.model;
  return item;
}

std::optional<ModelDefaultsApplyItem> check_profile_defaults(const nlohmann::json& catalog,
                                                             const ApplyProfile& profile,
                                                             const AppliedDefaults& defaults) {
  auto skipped = [&](std::string message) {
    ModelDefaultsApplyItem item = profile_item(profile);
    item.status = std::string(kSkippedStatus);
    item.message = std::move(message);
    return item;
  };
  auto routes = defaults.chain;
  routes.insert(routes.begin(), defaults.primary);
  for (const auto& route : routes) {
    if (auto ok = tovrin::check_model_selection(catalog, route.provider, route.model); !ok) {
      return skipped("Profile route not verified: " + ok.error().message);
    }
  }
  const bool has_override = !blank(profile.provider) || !blank(profile.model);
  if (has_override && !defaults.override_existing) return skipped(std::string(kOverrideKept));
  return std::nullopt;
}

ModelDefaultsApplyItem write_profile_defaults(const ApplyProfile& profile, const AppliedDefaults& defaults,
                                              const ProfileWriteOptions& options) {
  ModelDefaultsApplyItem item = profile_item(profile);
  const auto& path = profile.config_path;
  // One writer of the file from its read to its verified (or restored)
  // state: a change landing meanwhile would be lost or rolled back.
  auto lock = tovrin::lock_platform_file(path);
  std::optional<std::string> previous;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto text = core::read_file(path, kPlatformFileCap);
    if (!text) return failed(item, "read config failed: " + error_text(text.error()));
    if (!core::is_valid_utf8(*text)) return failed(item, "read config failed: stream did not contain valid UTF-8");
    previous = std::move(*text);
  }
  const std::string before = previous.value_or(std::string());
  auto proposed = tovrin::render_profile_model_route(before, defaults.primary, defaults.chain);
  if (!proposed) return failed(item, std::move(proposed.error()));
  const YamlRef before_doc = parse_or_null(before).value_or(YamlRef{});
  auto proposed_doc = json::read_strict_yaml_explained(*proposed);
  if (!proposed_doc) return failed(item, "parse proposed config failed: " + proposed_doc.error().detail);
  if (yaml_values_equal(top_level(before_doc, "model"), top_level(*proposed_doc, "model")) &&
      yaml_values_equal(top_level(before_doc, "fallback_providers"),
                        top_level(*proposed_doc, "fallback_providers"))) {
    item.status = std::string(kSkippedStatus);
    item.message = std::string(kAlreadyApplied);
    item.after_provider = defaults.primary.provider;
    item.after_model = defaults.primary.model;
    return item;
  }
  auto written = tovrin::write_profile_config_with_backup(path, *proposed, {options.home, options.clock, options.files});
  if (!written) return failed(item, std::move(written.error()));
  const auto expected_primary = records::ModelDefaultPair{std::string(core::trim(defaults.primary.provider)),
                                                          std::string(core::trim(defaults.primary.model))};
  if (auto reason = verify_written(path, before, *proposed, expected_primary, options.verify_read)) {
    auto restored = restore_previous(path, previous);
    return failed(item, restored ? *reason + "; previous config restored (backup retained)"
                                 : *reason + "; rollback failed: " + error_text(restored.error()));
  }
  item.status = std::string(kChangedStatus);
  item.message = "Profile config updated.";
  item.after_provider = defaults.primary.provider;
  item.after_model = defaults.primary.model;
  item.backup_path = std::move(*written);
  return item;
}

void merge_scheduler_chain(YamlValue& root, const AppliedDefaults& defaults) {
  const std::vector<YamlRef> old = entries_of(json::yaml_take(root, "fallback_providers"));
  std::set<YamlModelRoute> seen;
  std::vector<YamlRef> merged;
  for (const auto& pair : defaults.chain) {
    const std::string provider(core::trim(pair.provider));
    const std::string model(core::trim(pair.model));
    YamlModelRoute key{core::ascii_lower(provider), core::ascii_lower(model), std::string()};
    if (!seen.insert(key).second) continue;
    auto entry = std::make_shared<YamlValue>(*json::yaml_empty_mapping());
    if (!defaults.override_existing) {
      for (const auto& existing : old) {
        if (read_yaml_model_route(*existing) == key) {
          // Its other keys (timeouts, headers) stay with the route.
          *entry = mapping_copy(*existing);
          break;
        }
      }
    }
    json::yaml_set(*entry, "provider", json::yaml_string_value(provider));
    json::yaml_set(*entry, "model", json::yaml_string_value(model));
    merged.push_back(std::move(entry));
  }
  if (defaults.override_existing) {
    json::yaml_take(root, "fallback_model");
  } else {
    for (const auto& existing : old) {
      auto key = read_yaml_model_route(*existing);
      if (key && !seen.insert(*key).second) continue;
      merged.push_back(existing);
    }
  }
  json::yaml_set(root, "fallback_providers", json::yaml_sequence(std::move(merged)));
}

std::expected<CronChainOutcome, std::string> apply_chain_to_root_config(const std::filesystem::path& agent_root,
                                                                        const AppliedDefaults& defaults,
                                                                        const std::string& home,
                                                                        const core::Clock& clock,
                                                                        core::FileSystem& files) {
  CronChainOutcome out;
  auto jobs = read_root_jobs(agent_root);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  out.jobs = std::move(*jobs);
  const std::filesystem::path path = tovrin::ProfileHome(agent_root.string()).config_yaml();
  // One writer of config.yaml from its read to its replacement.
  auto lock = tovrin::lock_platform_file(path);
  auto original = read_root_mapping(path);
  if (!original) return std::unexpected(std::move(original.error()));
  YamlValue root = mapping_copy(**original);
  merge_scheduler_chain(root, defaults);
  out.changed = !yaml_values_equal(&root, original->get());
  auto text = json::write_yaml(root);
  if (!text) return std::unexpected("serialize config yaml failed: " + text.error());
  if (!out.changed) return out;
  auto written = tovrin::write_profile_config_with_backup(path, *text, {home, clock, files});
  if (!written) return std::unexpected(std::move(written.error()));
  out.backup_path = std::move(*written);
  return out;
}

std::vector<ModelDefaultsApplyItem> cron_job_items(const CronChainOutcome& outcome, const AppliedDefaults& defaults) {
  const std::string chain = format_fallback_chain(defaults.chain);
  std::vector<ModelDefaultsApplyItem> items;
  items.reserve(outcome.jobs.size() + 1);
  bool any_agent = false;
  for (const auto& entry : outcome.jobs) {
    items.push_back(cron_job_item(entry, outcome, defaults, chain));
    any_agent = any_agent || uses_agent(entry);
  }
  if (any_agent) return items;
  ModelDefaultsApplyItem item;
  item.id = std::string(tovrin::kConfigFileName);
  item.label = "~/.tovrin/config.yaml cron fallback chain";
  item.status = std::string(outcome.changed ? kChangedStatus : kSkippedStatus);
  item.message = outcome.changed
                     ? fmt::format("Fallback chain updated for future agent-backed cron jobs: {}.", chain)
                     : fmt::format("Configured fallback chain is already the scheduler fallback chain: {}.", chain);
  if (!defaults.chain.empty()) {
    item.after_provider = defaults.chain.front().provider;
    item.after_model = defaults.chain.front().model;
  }
  item.backup_path = outcome.backup_path;
  items.push_back(std::move(item));
  return items;
}

ModelDefaultsApplyItem cron_root_failure(std::string message) {
  ModelDefaultsApplyItem item;
  item.id = "jobs.json";
  item.label = "~/.tovrin/cron/jobs.json";
  return failed(std::move(item), std::move(message));
}

}  // namespace ombrel::admin
