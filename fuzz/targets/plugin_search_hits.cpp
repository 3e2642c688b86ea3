// The community plugin search's answer as the reply is assembled from it:
// every hit validated into a result map, the answer's source tier, the
// diagnostics and the digest. The first byte says whether the installed
// inventory could be read (bit 0) and how many plugins it names (bits 1 to
// 2: "Installed-0", "Installed-1", ...); the rest is the platform's JSON
// answer (not JSON: the search failed). Beyond "no crash" it checks that
// - at most 100 results come back, one for each hit examined;
// - every result has exactly its keys, codes from the vocabulary only,
//   texts without control characters, a cut text of exactly its limit,
//   and is installable exactly when it has no code, which needs a plain
//   owner/name repo not installed, a 40-digit revision and API version 1;
// - the digest is the SHA-256 of the results and the source as the JSON
//   writer writes them, and the reply written by its codec reads back the
//   same;
// - a credential after a field's text never comes out in that field.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "plugins/search/search.hpp"

namespace {

using namespace ombrel;
using Json = nlohmann::json;

const std::set<std::string, std::less<>> kKeys = {"api_version", "capabilities", "description", "exact_sha",
                                                  "id",          "installable",  "publisher",   "repo",
                                                  "source_tier", "subdir",       "validation_errors"};

bool is_known_code(std::string_view code) {
  static const std::set<std::string, std::less<>> fixed = {
      "invalid_capabilities_type", "too_many_capabilities",         "invalid_capability",
      "invalid_capability_type",   "invalid_api_version_type",      "duplicate_or_taken_identifier",
      "installed_inventory_unavailable", "unsafe_or_malformed_repo", "non_exact_revision",
      "unsupported_api_version"};
  if (fixed.contains(code)) return true;
  for (std::string_view key : {"name", "repo", "ref", "description", "author", "subdir"}) {
    const std::string k(key);
    if (code == "missing_" + k || code == "invalid_" + k + "_type" || code == "invalid_" + k + "_characters" ||
        code == k + "_too_long") {
      return true;
    }
  }
  return false;
}

bool is_plain_repo(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  return repo.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._/") ==
             std::string_view::npos &&
         repo.find('/', slash + 1) == std::string_view::npos;
}

bool has_code(const Json& codes, std::string_view code) {
  return std::any_of(codes.begin(), codes.end(), [&](const Json& c) { return c.get_ref<const std::string&>() == code; });
}

// A text field: no control character; exactly `limit` characters when cut.
void check_text(const Json& result, std::string_view key, std::string_view code_key, std::size_t limit) {
  const Json& v = result[std::string(key)];
  if (v.is_null()) return;
  const std::string& t = v.get_ref<const std::string&>();
  FUZZ_CHECK(!core::contains_control(t));
  if (has_code(result["validation_errors"], std::string(code_key) + "_too_long")) {
    FUZZ_CHECK(core::count_scalars(t) == limit);
  }
}

void check_result(const Json& r, std::string_view source_tier, std::size_t installed) {
  FUZZ_CHECK(r.is_object() && r.size() == kKeys.size());
  for (const auto& [key, value] : r.items()) FUZZ_CHECK(kKeys.contains(key));
  const Json& codes = r["validation_errors"];
  for (const Json& c : codes) FUZZ_CHECK(c.is_string() && is_known_code(c.get_ref<const std::string&>()));
  FUZZ_CHECK(r["installable"].get<bool>() == codes.empty());
  FUZZ_CHECK(r["source_tier"] == source_tier);
  check_text(r, "id", "name", 128);
  check_text(r, "repo", "repo", 256);
  check_text(r, "description", "description", 512);
  check_text(r, "publisher", "author", 128);
  check_text(r, "subdir", "subdir", 256);
  for (const Json& c : r["capabilities"]) FUZZ_CHECK(!core::contains_control(c.get_ref<const std::string&>()));
  FUZZ_CHECK(r["capabilities"].size() <= plugins::kMaxHitCapabilities);
  if (!r["exact_sha"].is_null()) {
    const std::string& sha = r["exact_sha"].get_ref<const std::string&>();
    FUZZ_CHECK(sha.size() == 40 && sha.find_first_not_of("0123456789abcdef") == std::string::npos);
  }
  if (!r["installable"].get<bool>()) return;
  const std::string& repo = r["repo"].get_ref<const std::string&>();
  FUZZ_CHECK(is_plain_repo(repo) && !r["exact_sha"].is_null() && r["api_version"] == 1);
  for (std::size_t i = 0; i < installed; ++i) FUZZ_CHECK(core::ascii_lower(repo) != "installed-" + std::to_string(i));
}

void check_planted(std::string_view input) {
  const std::string secret = fuzz::planted_token(input);
  const Json hit = {{"description", core::utf8_lossy(input) + " password=" + secret}};
  std::vector<std::string> issues;
  const std::string shown = plugins::sanitize_search_field(hit, "description", 1'000'000, false, issues);
  if (issues.empty()) FUZZ_CHECK(shown.find(secret) == std::string::npos);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const std::size_t installed = (data[0] >> 1) & 3;
  std::expected<std::vector<plugins::RuntimePluginListEntry>, std::string> inventory =
      std::unexpected(std::string("Installed plugin inventory is unavailable."));
  if ((data[0] & 1) == 0) {
    inventory.emplace();
    for (std::size_t i = 0; i < installed; ++i) inventory->push_back({"Installed-" + std::to_string(i), "", "", "", ""});
  }
  std::expected<Json, std::string> answer = std::unexpected(std::string("no answer"));
  if (auto parsed = json::parse(text)) answer = std::move(*parsed);

  const plugins::PluginSearchReply reply = plugins::assemble_search_reply(answer, inventory);
  FUZZ_CHECK(reply.results.is_array() && reply.results.size() <= plugins::kMaxSearchHits);
  if (answer && answer->is_object() && answer->contains("results") && (*answer)["results"].is_array()) {
    FUZZ_CHECK(reply.results.size() == std::min((*answer)["results"].size(), plugins::kMaxSearchHits));
  }
  FUZZ_CHECK(!core::contains_control(reply.source_tier));
  for (const Json& r : reply.results) check_result(r, reply.source_tier, inventory ? installed : 0);

  const Json whole = {{"results", reply.results}, {"source", reply.source_tier}};
  const std::string digest =
      "sha256:" + core::hex_encode(core::digest_bytes(core::sha256(json::dump(whole))));
  FUZZ_CHECK(reply.normalized_response_digest == digest);

  const std::string written = json::to_text(reply);
  const auto again = json::from_text<plugins::PluginSearchReply>(written);
  FUZZ_CHECK(again.has_value() && json::to_text(*again) == written);
  check_planted(text);
  return 0;
}
