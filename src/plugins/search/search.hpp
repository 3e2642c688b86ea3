#pragma once

// The community plugin search: the platform's index answers are untrusted
// discovery data. Each hit becomes a result map (every text field trimmed,
// bounded, tested for control characters and line-redacted; the capability
// list bounded; the identity compared with the installed plugins and with the
// answer's earlier hits) marked installable or not with short issue codes. A
// hit is never dropped for its own faults. The reply carries a digest of the
// normalised results so that a client can tell a changed answer from the
// same one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "plugins/control.hpp"
#include "plugins/runners.hpp"

namespace ombrel::plugins {

inline constexpr std::size_t kMaxSearchQueryBytes = 120;
inline constexpr std::size_t kMaxSearchHits = 100;
inline constexpr std::size_t kMaxHitCapabilities = 32;
inline constexpr std::size_t kMaxCapabilityChars = 64;
inline constexpr std::size_t kMaxSourceTierChars = 64;
inline constexpr std::string_view kSourceUnavailable = "unavailable";

inline constexpr std::string_view kSearchQueryRefused = "plugin search query must be at most 120 safe text characters";
inline constexpr std::string_view kSearchWarning =
    "Discovery metadata is untrusted and is not proof of code safety. Upstream index provenance is unavailable from "
    "the installed runtime.";
inline constexpr std::string_view kNonInstallableSuffix = "Search results are non-installable.";
inline constexpr std::string_view kSearchUnavailableDiagnostic =
    "Installed Tovrin community search is unavailable or returned invalid JSON.";
inline constexpr std::string_view kBadSourceDiagnostic =
    "Installed Tovrin returned invalid community search source metadata.";
inline constexpr std::string_view kTooManyHitsDiagnostic =
    "Community search returned more than 100 entries; excess entries were ignored.";
inline constexpr std::string_view kBadShapeDiagnostic =
    "Installed Tovrin returned community search results with an invalid shape.";

// What one answer's hits share; owned by the request and dropped with it.
struct SearchAnswerState {
  // ASCII lower-cased names of the hits seen so far.
  std::set<std::string> seen_names;
  // ASCII lower-cased names of the installed plugins, then the repos of the
  // hits that passed the identity step.
  std::set<std::string> installed;
  // The installed inventory could not be read: no hit is installable.
  bool inventory_unavailable = false;
};

// `key` of `value` (any JSON value) as displayed text: trimmed; refused
// (empty, code "invalid_<key>_characters") when it holds a control
// character; cut to `limit` scalar values ("<key>_too_long", the cut text not
// redacted); otherwise line-redacted. A missing, non-object or empty
// required field appends "missing_<key>", a non-string "invalid_<key>_type".
std::string sanitize_search_field(const nlohmann::json& value, std::string_view key, std::size_t limit,
                                  bool required, std::vector<std::string>& issues);

// The accepted capability texts of `capabilities` (the elements examined),
// in order and line-redacted; a refused element appends its issue code.
std::vector<std::string> sanitize_capability_list(const nlohmann::json& capabilities,
                                                  std::vector<std::string>& issues);

// One hit (any JSON value) as its result map; updates the state's two sets.
nlohmann::json validate_search_hit(const nlohmann::json& hit, SearchAnswerState& state, std::string_view source_tier);

// Whether a trimmed query may be searched: at most 120 bytes of ASCII
// letters, digits, space, "-", ".", "/" and "_", not beginning with "-".
bool is_safe_search_query(std::string_view query);

// "sha256:" and the hexadecimal SHA-256 of {"results": ..., "source": ...}
// written compact with keys in byte order.
std::string normalized_response_digest(const nlohmann::json& results, std::string_view source_tier);

struct PluginSearchRequest {
  std::string query;
};

struct PluginSearchReply {
  std::string schema_version{kPluginsSchemaVersion};
  std::string generated_at;
  bool read_only = true;
  bool provenance_available = false;
  std::optional<std::string> index_url;  // always null
  std::string source_tier{kSourceUnavailable};
  std::optional<std::string> publisher;          // always null
  std::optional<std::string> fetched_at;         // always null
  std::optional<std::int64_t> cache_age_seconds;  // always null
  std::optional<std::string> index_digest;       // always null
  std::string normalized_response_digest;
  std::string warning{kSearchWarning};
  nlohmann::json results = nlohmann::json::array();
  std::vector<std::string> diagnostics;
};

// The reply's results, source tier and diagnostics from the search's answer
// (or its failure) and the inventory's (names, or the failure's message);
// the diagnostics in the order they arise, the inventory's first. The
// digest is set; generated_at is the caller's.
PluginSearchReply assemble_search_reply(const std::expected<nlohmann::json, std::string>& search,
                                        const std::expected<std::vector<RuntimePluginListEntry>, std::string>& inventory);

}  // namespace ombrel::plugins

OMBREL_JSON_DECLARE_CODEC(ombrel::plugins::PluginSearchRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::plugins::PluginSearchReply);
