#pragma once

// Pushing the stored model defaults out to the platform's files: every
// profile's config.yaml (its model route and fallback chain), and the root
// config.yaml's fallback_providers, the one chain the platform's scheduler
// uses for every job. The file work here is blocking and runs under the
// writer lock of the file it changes; no store lock is ever held here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrin/files/config_file.hpp"
#include "json/yaml.hpp"
#include "records/administration.hpp"

namespace ombrel::admin {

inline constexpr std::string_view kChangedStatus = "changed";
inline constexpr std::string_view kSkippedStatus = "skipped";
inline constexpr std::string_view kFailedStatus = "failed";

// Items whose status is exactly one of the three; any other is counted
// nowhere.
records::ModelDefaultsApplySummary count_apply_outcomes(const std::vector<records::ModelDefaultsApplyItem>& items);

// Equality of YAML values as the platform's loader reads them: scalars by
// their typed value (a quoted "a" equals a plain a), mappings whatever their
// key order, sequences in order. Two null pointers (absent on both sides)
// are equal, one alone is not.
bool yaml_values_equal(const json::YamlValue* a, const json::YamlValue* b);

// Whether two config texts name the same model.base_url (a text that does
// not parse, or has no string there, names none; none equals none only).
bool same_model_route(std::string_view before, std::string_view after);

// The identity of a fallback entry: provider, model and base URL trimmed and
// ASCII-lower-cased, the base URL without trailing "/" (empty when absent or
// not a string). None when the entry is no mapping or lacks a non-blank
// provider or model string.
using YamlModelRoute = std::tuple<std::string, std::string, std::string>;
std::optional<YamlModelRoute> read_yaml_model_route(const json::YamlValue& entry);

// "p/m -> p/m", or "(none)" for an empty chain.
std::string format_fallback_chain(const std::vector<records::ModelDefaultPair>& chain);

// What is being applied.
struct AppliedDefaults {
  records::ModelDefaultPair primary;
  std::vector<records::ModelDefaultPair> chain;
  bool override_existing = false;
};

// One profile as the listing found it.
struct ApplyProfile {
  std::string name;   // "default" for the agent root
  std::string label;  // its config.yaml, home-relative
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::filesystem::path config_path;
};

// The item every outcome of `profile` starts from: its current route before
// and after, no backup.
records::ModelDefaultsApplyItem profile_item(const ApplyProfile& profile);

// The checks made before any file is touched: the primary, then every
// fallback against the profile's catalogue, then whether an existing choice
// must be kept. None when the profile may be written.
std::optional<records::ModelDefaultsApplyItem> check_profile_defaults(const nlohmann::json& catalog,
                                                                      const ApplyProfile& profile,
                                                                      const AppliedDefaults& defaults);

struct ProfileWriteOptions {
  std::string home;  // where "~/" points in the backup's path
  // Names the backup by its wall time.
  const core::Clock& clock;
  // Where the backup is created.
  core::FileSystem& files;
  // The read that verifies the written file; the capped file read when
  // empty.
  tovrin::ConfigReader verify_read = {};
};

// Reads, rewrites, verifies and, when the file does not verify, restores
// the profile's config.yaml, all under the file's writer lock. Blocking.
records::ModelDefaultsApplyItem write_profile_defaults(const ApplyProfile& profile, const AppliedDefaults& defaults,
                                                       const ProfileWriteOptions& options);

// The root step of the scheduler's chain: what it found and did.
struct CronChainOutcome {
  // The job entries of the root jobs.json.
  nlohmann::json jobs = nlohmann::json::array();
  bool changed = false;
  std::optional<std::string> backup_path;
};

// Reads cron/jobs.json and config.yaml under `agent_root`, makes the chain
// config.yaml's fallback_providers (merged with the entries there unless
// overriding) and writes the file when that changes it. Every failure is a
// text for the single failed item. Blocking.
std::expected<CronChainOutcome, std::string> apply_chain_to_root_config(const std::filesystem::path& agent_root,
                                                                        const AppliedDefaults& defaults,
                                                                        const std::string& home,
                                                                        const core::Clock& clock,
                                                                        core::FileSystem& files);

// The fallback_providers edit alone, on a parsed root mapping.
void merge_scheduler_chain(json::YamlValue& root, const AppliedDefaults& defaults);

// One item per job entry, then the chain item when no job uses an agent.
std::vector<records::ModelDefaultsApplyItem> cron_job_items(const CronChainOutcome& outcome,
                                                            const AppliedDefaults& defaults);

// The single item of a root step that failed.
records::ModelDefaultsApplyItem cron_root_failure(std::string message);

}  // namespace ombrel::admin
