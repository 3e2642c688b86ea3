#include "api/routes/redaction_replies.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"

namespace ombrel::api {
namespace {

using nlohmann::json;

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '_' || c == '-';
}

}  // namespace

std::optional<PathPolicy> path_policy_from_word(std::optional<std::string_view> word) {
  if (!word || *word == "none") return PathPolicy::None;
  if (*word == "label" || *word == "label-only") return PathPolicy::Label;
  if (*word == "basename") return PathPolicy::Basename;
  return std::nullopt;
}

json redaction_outcome_json(const RedactionOutcome& outcome) {
  json reply = json::object();
  reply["value"] = outcome.text;
  reply["contract_version"] = outcome.contract_version;
  reply["registry_digest"] = outcome.registry_digest;
  reply["registry_generation"] = outcome.registry_generation;
  reply["matches"] = static_cast<std::uint64_t>(outcome.matches);
  reply["paths_masked"] = static_cast<std::uint64_t>(outcome.paths_masked);
  reply["truncated"] = outcome.truncated;
  reply["input_bytes"] = static_cast<std::uint64_t>(outcome.input_bytes);
  reply["output_bytes"] = static_cast<std::uint64_t>(outcome.output_bytes);
  reply["elapsed_us"] = outcome.elapsed_us;
  return reply;
}

core::Result<json> redaction_reply(const RedactionRequest& request, const RedactionRegistry& registry) {
  const std::optional<PathPolicy> policy =
      path_policy_from_word(request.path_policy ? std::optional<std::string_view>(*request.path_policy)
                                                : std::nullopt);
  if (!policy) return core::fail(std::string(kInvalidPathPolicyMessage));
  return redaction_outcome_json(registry.redact(request.text, *policy, true));
}

std::string sanitize_source_label(std::string_view text, std::string_view fallback) {
  std::string out;
  for (char c : text) {
    if (!is_label_char(c)) continue;
    out.push_back(c);
    if (out.size() == 128) break;
  }
  if (out.empty()) out.assign(fallback);
  return out;
}

std::vector<records::RedactionSource> source_groups(std::span<const ExtensionRule> rules) {
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::uint64_t>;
  std::map<Key, std::vector<std::string>> groups;
  for (const ExtensionRule& rule : rules) {
    Key key{sanitize_source_label(rule.plugin_id, "plugin"),
            sanitize_source_label(rule.plugin_version, "unknown"),
            sanitize_source_label(rule.plugin_content_digest, "unknown"),
            sanitize_source_label(rule.manifest_digest, "unknown"),
            sanitize_source_label(rule.tovrin_runtime_sha, "unknown"),
            sanitize_source_label(rule.ombrel_build_sha, "unknown"),
            rule.load_generation};
    groups[std::move(key)].push_back(sanitize_source_label(rule.pattern_label, "pattern"));
  }
  std::vector<records::RedactionSource> out;
  out.reserve(groups.size());
  for (auto& [key, labels] : groups) {
    std::sort(labels.begin(), labels.end());
    out.push_back(records::RedactionSource{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key),
                              std::get<4>(key), std::get<5>(key), std::get<6>(key), std::move(labels)});
  }
  return out;
}

json redaction_snapshot_reply(const RedactionRegistry& registry) {
  json sources = json::array();
  for (const records::RedactionSource& source : source_groups(registry.extension_rules())) {
    sources.push_back(ombrel::json::to_value(source));
  }
  const std::size_t builtin_count = redaction::builtin_rules().size();
  const std::size_t extension_count = registry.extension_rules().size();
  json reply = json::object();
  reply["contract_version"] = redaction::kContractVersion;
  reply["validator_version"] = redaction::kValidatorVersion;
  reply["generation"] = registry.generation();
  reply["digest"] = registry.digest();
  reply["builtin_count"] = static_cast<std::uint64_t>(builtin_count);
  reply["extension_count"] = static_cast<std::uint64_t>(extension_count);
  reply["total_count"] = static_cast<std::uint64_t>(builtin_count + extension_count);
  reply["sources"] = std::move(sources);
  reply["last_rebuild"] = registry.last_rebuild();
  return reply;
}

json redaction_metrics_reply(const RedactionRegistry& registry) {
  const redaction::RedactionCounters c = registry.counters();
  json reply = json::object();
  reply["registrations_attempted"] = c.registrations_attempted;
  reply["registrations_accepted"] = c.registrations_accepted;
  reply["registrations_rejected"] = c.registrations_rejected;
  reply["registry_rebuild_total"] = c.registry_rebuild_total;
  reply["registry_rebuild_failures_total"] = c.registry_rebuild_failures_total;
  reply["redaction_calls_total"] = c.redaction_calls_total;
  reply["redaction_failures_total"] = c.redaction_failures_total;
  reply["redaction_matches_total"] = c.redaction_matches_total;
  reply["paths_masked_total"] = c.paths_masked_total;
  reply["input_bytes"] = c.input_bytes;
  reply["output_bytes"] = c.output_bytes;
  return reply;
}

}  // namespace ombrel::api
