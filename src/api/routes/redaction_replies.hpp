#pragma once

// The replies of the three redaction routes, as pure functions of the
// registry and the request: POST /api/redaction (try a text), GET
// /api/redaction/snapshot (the rule set), GET /api/redaction/metrics (the
// counters). The route handlers only read the request and wrap these.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "records/auth/exposure.hpp"
#include "redaction/registry.hpp"

namespace ombrel::api {

using redaction::ExtensionRule;
using redaction::PathPolicy;
using redaction::RedactionOutcome;
using redaction::RedactionRegistry;

inline constexpr std::string_view kInvalidPathPolicyMessage = "invalid path policy";

// The JSON body of POST /api/redaction; other members are ignored.
using records::RedactionRequest;

// "none" -> None; "label", "label-only" -> Label; "basename" -> Basename;
// absent -> None. Any other word (case-sensitive) -> nothing.
std::optional<PathPolicy> path_policy_from_word(std::optional<std::string_view> word);

// The 200 reply object of POST /api/redaction, or the error (400, "invalid
// path policy") for an unknown policy word. Redacts with extension rules.
core::Result<nlohmann::json> redaction_reply(const RedactionRequest& request,
                                             const RedactionRegistry& registry = RedactionRegistry::global());

// value, contract_version, registry_digest, registry_generation, matches,
// paths_masked, truncated, input_bytes, output_bytes, elapsed_us.
nlohmann::json redaction_outcome_json(const RedactionOutcome& outcome);

nlohmann::json redaction_snapshot_reply(const RedactionRegistry& registry = RedactionRegistry::global());
nlohmann::json redaction_metrics_reply(const RedactionRegistry& registry = RedactionRegistry::global());

// Keeps ASCII letters, digits and ". : _ -", at most 128 of them; an empty
// result is `fallback`.
std::string sanitize_source_label(std::string_view text, std::string_view fallback);

// Extension rules grouped by their (cleaned) provenance and load generation,
// in ascending key order, each with its sorted pattern labels.
std::vector<records::RedactionSource> source_groups(std::span<const ExtensionRule> rules);

}  // namespace ombrel::api
