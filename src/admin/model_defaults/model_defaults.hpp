#pragma once

// The platform's default model route: a primary provider/model pair and a
// fallback chain of at most five pairs. The root profile's config.yaml is
// the authority; the store settings keep the copy the web client shows.
// Everything here is pure (no file, no store lock): the routes read the
// files and take the locks around these.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "records/administration.hpp"
#include "records/settings.hpp"

namespace ombrel::admin {

inline constexpr std::size_t kMaxModelFallbacks = 5;

// Nothing when the pair is acceptable: both ids non-empty after trimming and
// made only of ASCII letters, digits and "-", ".", "/", ":", "_". Otherwise
// a 400 naming `label` ("primary", "fallback 2") and the field.
core::Result<void> validate_model_pair(const records::ModelDefaultPair& pair, std::string_view label);

// The primary, then the chain's length, then each chain entry.
core::Result<void> validate_model_defaults(const records::ModelDefaultsPayload& payload);

// `fallbacks` when it has entries, else the legacy `fallback` alone, else
// empty.
std::vector<records::ModelDefaultPair> clone_fallback_list(const records::ModelDefaultsPayload& payload);

// The chain's first pair, or two empty texts: what the legacy single
// fallback fields hold.
records::ModelDefaultPair clone_model_pair_if_set(const std::vector<records::ModelDefaultPair>& chain);

// The defaults the store holds, as stored: the chain is model_fallbacks, or
// the legacy pair alone when that list is empty and the pair is not blank.
records::ModelDefaultsPayload clone_model_defaults(const records::AppConfig& settings);

// Sets all five store fields from a primary and a chain.
void assign_model_defaults(records::AppConfig& settings, const records::ModelDefaultPair& primary,
                           const std::vector<records::ModelDefaultPair>& chain);

// config.yaml's text with model.provider and model.default set (trimmed; the
// rest of `model` kept in place) and fallback_providers set in place (or
// appended) to the chain, trimmed. A blank text or a root that is no mapping
// starts from an empty mapping. Failures: "parse config yaml failed: ..."
// and "serialize config yaml failed: ...".
std::expected<std::string, std::string> edit_config_yaml_model(std::string_view text,
                                                               const records::ModelDefaultPair& primary,
                                                               const std::vector<records::ModelDefaultPair>& chain);

// The root route config.yaml names: a complete primary (both strings,
// trimmed, non-empty) and the complete items of fallback_providers.
struct ConfigModelDefaults {
  records::ModelDefaultPair primary;
  std::vector<records::ModelDefaultPair> chain;
};

// What config.yaml's text names; nothing when it does not parse or names no
// complete primary.
std::optional<ConfigModelDefaults> read_config_model_defaults(std::string_view text);

// Whether adopting `config` would change the stored defaults (compared byte
// for byte, the stored side untrimmed).
bool model_defaults_differ(const records::AppConfig& settings, const ConfigModelDefaults& config);

// Scheduled jobs of the root scheduler file (cron/jobs.json): how many and
// how many name a provider or model of their own (a string, empty included).
// Anything but an object with a "jobs" array counts as none.
struct CronJobCounts {
  std::uint64_t total = 0;
  std::uint64_t with_overrides = 0;
};
CronJobCounts count_cron_job_overrides(std::string_view jobs_json);

}  // namespace ombrel::admin
