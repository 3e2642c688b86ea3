#include "plugins/search/search.hpp"

#include <utility>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "redaction/command_output.hpp"

namespace ombrel::json {

template <>
struct Record<plugins::PluginSearchRequest> {
  using T = plugins::PluginSearchRequest;
  static constexpr std::string_view name = "PluginSearchRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::query>("query").or_default(),
  };
};

template <>
struct Record<plugins::PluginSearchReply> {
  using T = plugins::PluginSearchReply;
  static constexpr std::string_view name = "PluginSearchReply";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::generated_at>("generated_at"),
      field<&T::read_only>("read_only"),
      field<&T::provenance_available>("provenance_available"),
      field<&T::index_url>("index_url"),
      field<&T::source_tier>("source_tier"),
      field<&T::publisher>("publisher"),
      field<&T::fetched_at>("fetched_at"),
      field<&T::cache_age_seconds>("cache_age_seconds"),
      field<&T::index_digest>("index_digest"),
      field<&T::normalized_response_digest>("normalized_response_digest"),
      field<&T::warning>("warning"),
      field<&T::results>("results"),
      field<&T::diagnostics>("diagnostics"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::plugins::PluginSearchRequest);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::plugins::PluginSearchReply);

namespace ombrel::plugins {

namespace {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string issue(std::string_view prefix, std::string_view key, std::string_view suffix) {
  std::string code(prefix);
  code += key;
  code += suffix;
  return code;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_exact_revision(std::string_view ref) {
  if (ref.size() != 40) return false;
  for (char c : ref) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

bool is_repo_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// owner/name: one slash, both sides non-empty ASCII letters, digits, "-",
// "." and "_".
bool is_well_formed_repo(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return is_repo_part(repo.substr(0, slash)) && is_repo_part(repo.substr(slash + 1));
}

// The hit's declared API version when it is a non-negative integer; an
// invalid value appends its code.
std::optional<std::uint64_t> read_api_version(const nlohmann::json& hit, std::vector<std::string>& issues) {
  const auto* v = member(hit, "api_version");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  issues.emplace_back("invalid_api_version_type");
  return std::nullopt;
}

std::vector<std::string> read_capabilities(const nlohmann::json& hit, std::vector<std::string>& issues) {
  const auto* caps = member(hit, "capabilities");
  if (!caps) return {};
  if (!caps->is_array()) {
    issues.emplace_back("invalid_capabilities_type");
    return {};
  }
  if (caps->size() <= kMaxHitCapabilities) return sanitize_capability_list(*caps, issues);
  issues.emplace_back("too_many_capabilities");
  const nlohmann::json examined(caps->begin(), caps->begin() + kMaxHitCapabilities);
  return sanitize_capability_list(examined, issues);
}

// The identity step: whether the hit's name or repo is empty, repeats an
// earlier hit's name, or its repo names an installed plugin or an earlier
// hit's repo.
bool identifier_taken(const std::string& name, const std::string& repo, SearchAnswerState& state) {
  if (name.empty() || repo.empty()) return true;
  auto lowered_name = core::ascii_lower(name);
  if (state.seen_names.contains(lowered_name)) return true;
  state.seen_names.insert(std::move(lowered_name));
  return !state.installed.insert(core::ascii_lower(repo)).second;
}

}  // namespace

std::string sanitize_search_field(const nlohmann::json& value, std::string_view key, std::size_t limit,
                                  bool required, std::vector<std::string>& issues) {
  const auto* field = member(value, key);
  if (!field) {
    if (required) issues.push_back(issue("missing_", key, ""));
    return {};
  }
  if (!field->is_string()) {
    issues.push_back(issue("invalid_", key, "_type"));
    return {};
  }
  const std::string_view text = core::trim(field->get_ref<const std::string&>());
  if (core::contains_control(text)) {
    issues.push_back(issue("invalid_", key, "_characters"));
    return {};
  }
  // A text of at most `limit` bytes cannot hold more scalar values.
  if (text.size() > limit && core::count_scalars(text) > limit) {
    issues.push_back(issue("", key, "_too_long"));
    return std::string(core::truncate_scalars(text, limit));
  }
  if (text.empty() && required) issues.push_back(issue("missing_", key, ""));
  return redaction::redact_text_lines(text);
}

std::vector<std::string> sanitize_capability_list(const nlohmann::json& capabilities,
                                                  std::vector<std::string>& issues) {
  std::vector<std::string> accepted;
  for (const auto& element : capabilities) {
    if (!element.is_string()) {
      issues.emplace_back("invalid_capability_type");
      continue;
    }
    const std::string_view text = core::trim(element.get_ref<const std::string&>());
    if (text.empty() || core::contains_control(text) ||
        (text.size() > kMaxCapabilityChars && core::count_scalars(text) > kMaxCapabilityChars)) {
      issues.emplace_back("invalid_capability");
      continue;
    }
    accepted.push_back(redaction::redact_text_lines(text));
  }
  return accepted;
}

nlohmann::json validate_search_hit(const nlohmann::json& hit, SearchAnswerState& state, std::string_view source_tier) {
  std::vector<std::string> issues;
  std::string name = sanitize_search_field(hit, "name", 128, true, issues);
  std::string repo = sanitize_search_field(hit, "repo", 256, true, issues);
  std::string ref = sanitize_search_field(hit, "ref", 40, true, issues);
  std::string description = sanitize_search_field(hit, "description", 512, false, issues);
  std::string author = sanitize_search_field(hit, "author", 128, false, issues);
  std::string subdir = sanitize_search_field(hit, "subdir", 256, false, issues);
  std::vector<std::string> capabilities = read_capabilities(hit, issues);
  const auto api_version = read_api_version(hit, issues);

  if (identifier_taken(name, repo, state)) issues.emplace_back("duplicate_or_taken_identifier");
  if (state.inventory_unavailable) issues.emplace_back("installed_inventory_unavailable");
  if (!is_well_formed_repo(repo)) issues.emplace_back("unsafe_or_malformed_repo");
  const bool exact = is_exact_revision(ref);
  if (!exact) issues.emplace_back("non_exact_revision");
  if (api_version != std::optional<std::uint64_t>(1)) issues.emplace_back("unsupported_api_version");

  nlohmann::json result = nlohmann::json::object();
  result["api_version"] = api_version ? nlohmann::json(*api_version) : nlohmann::json(nullptr);
  nlohmann::json& accepted = result["capabilities"] = nlohmann::json::array();
  for (auto& capability : capabilities) accepted.push_back(std::move(capability));
  result["description"] = std::move(description);
  result["exact_sha"] = exact ? nlohmann::json(core::ascii_lower(ref)) : nlohmann::json(nullptr);
  result["id"] = std::move(name);
  result["installable"] = issues.empty();
  result["publisher"] = std::move(author);
  result["repo"] = std::move(repo);
  result["source_tier"] = source_tier;
  result["subdir"] = subdir.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::move(subdir));
  result["validation_errors"] = std::move(issues);
  return result;
}

bool is_safe_search_query(std::string_view query) {
  if (query.size() > kMaxSearchQueryBytes) return false;
  if (!query.empty() && query.front() == '-') return false;
  for (char c : query) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != ' ' && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  return true;
}

// The map {"results": [...], "source": ...} written compact by the JSON
// writer, exactly as json::dump writes it (the two keys are in byte order),
// one result at a time into the hash: the whole text is never held.
std::string normalized_response_digest(const nlohmann::json& results, std::string_view source_tier) {
  core::Sha256 hasher;
  std::string piece = R"({"results":)";
  if (results.is_array()) {
    piece.push_back('[');
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i > 0) piece.push_back(',');
      json::Writer(piece).value(results[i]);
      hasher.update(piece);
      piece.clear();
    }
    piece.push_back(']');
  } else {
    json::Writer(piece).value(results);
  }
  piece += R"(,"source":)";
  json::append_quoted(piece, source_tier);
  piece.push_back('}');
  hasher.update(piece);
  return "sha256:" + core::hex_encode(core::digest_bytes(hasher.finish()));
}

namespace {

// The answer's source tier and hits into the reply.
void take_search_answer(const nlohmann::json& answer, SearchAnswerState& state, PluginSearchReply& reply) {
  std::vector<std::string> source_issues;
  auto source = sanitize_search_field(answer, "source", kMaxSourceTierChars, false, source_issues);
  if (!source.empty()) reply.source_tier = std::move(source);
  if (!source_issues.empty()) reply.diagnostics.emplace_back(kBadSourceDiagnostic);
  const auto* hits = member(answer, "results");
  if (!hits || !hits->is_array()) {
    reply.diagnostics.emplace_back(kBadShapeDiagnostic);
    return;
  }
  std::size_t kept = hits->size();
  if (kept > kMaxSearchHits) {
    reply.diagnostics.emplace_back(kTooManyHitsDiagnostic);
    kept = kMaxSearchHits;
  }
  for (std::size_t i = 0; i < kept; ++i) reply.results.push_back(validate_search_hit((*hits)[i], state, reply.source_tier));
}

}  // namespace

PluginSearchReply assemble_search_reply(const std::expected<nlohmann::json, std::string>& search,
                                        const std::expected<std::vector<RuntimePluginListEntry>, std::string>& inventory) {
  PluginSearchReply reply;
  SearchAnswerState state;
  if (inventory) {
    for (const auto& plugin : *inventory) state.installed.insert(core::ascii_lower(plugin.name));
  } else {
    state.inventory_unavailable = true;
    reply.diagnostics.push_back(inventory.error() + " " + std::string(kNonInstallableSuffix));
  }
  if (search) {
    take_search_answer(*search, state, reply);
  } else {
    reply.diagnostics.emplace_back(kSearchUnavailableDiagnostic);
  }
  reply.normalized_response_digest = normalized_response_digest(reply.results, reply.source_tier);
  return reply;
}

}  // namespace ombrel::plugins
