// Hit validation, the reply's assembly from the platform's answers and the
// response digest, against an independent reference script.

#include "plugins/search/search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "json/writer.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace ombrel::plugins::search_test {
namespace {

using Json = nlohmann::json;

const std::string kRef = "0123456789ABCDEFabcdef0123456789abcdef01";

Json base_hit() { return {{"name", "n"}, {"repo", "o/r"}, {"ref", kRef}, {"api_version", 1}}; }

Json with(Json hit, const Json& changes) {
  for (const auto& [key, value] : changes.items()) hit[key] = value;
  return hit;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The reference digests of `values` by tests/plugins/digest_vectors.py.
std::vector<std::string> python_digests(const Json& values) {
  test::TempDir dir;
  const auto input = dir.path() / "values.json";
  std::ofstream(input) << values.dump();
  test::ChildProcess child(test::find_program("python3"),
                           {test::source_dir() + "/tests/plugins/digest_vectors.py", input.string()},
                           {{"PATH", "/usr/bin:/bin"}});
  auto status = child.wait(std::chrono::seconds(60));
  EXPECT_TRUE(status && status->code == 0) << child.err();
  std::vector<std::string> lines;
  std::istringstream out(child.out());
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

TEST(PluginSearchHit, MinimalInstallableHit) {
  SearchAnswerState state;
  const Json result = validate_search_hit({{"name", "a"}, {"repo", "b/c"}, {"ref", kRef}, {"api_version", 1}}, state,
                                          "community");
  EXPECT_EQ(result, Json({{"api_version", 1},
                          {"capabilities", Json::array()},
                          {"description", ""},
                          {"exact_sha", core::ascii_lower(kRef)},
                          {"id", "a"},
                          {"installable", true},
                          {"publisher", ""},
                          {"repo", "b/c"},
                          {"source_tier", "community"},
                          {"subdir", nullptr},
                          {"validation_errors", Json::array()}}));
  // The map's keys are written in byte order.
  const std::string text = json::dump(result);
  EXPECT_LT(text.find("\"api_version\""), text.find("\"capabilities\""));
  EXPECT_LT(text.find("\"subdir\""), text.find("\"validation_errors\""));
}

TEST(PluginSearchHit, IssueCodesByCase) {
  const std::string too_long_name = repeat("é", 129);
  const std::string long_description = repeat("x", 400) + " sk-abcdefgh12 " + repeat("y", 185);
  Json forty_caps = Json::array();
  for (int i = 0; i < 40; ++i) forty_caps.push_back("c" + std::to_string(i));
  struct Case {
    std::string name;
    Json hit;
    Json codes;
    Json fields;  // members of the result that must equal these
  };
  const std::vector<Case> cases = {
      {"not an object", 5,
       {"missing_name", "missing_repo", "missing_ref", "duplicate_or_taken_identifier", "unsafe_or_malformed_repo",
        "non_exact_revision", "unsupported_api_version"},
       {{"id", ""}, {"api_version", nullptr}, {"exact_sha", nullptr}}},
      {"repo of an installed plugin in another case", with(base_hit(), {{"repo", "ACME/Tool"}}),
       {"duplicate_or_taken_identifier"}, {{"repo", "ACME/Tool"}}},
      {"forty characters not all hexadecimal", with(base_hit(), {{"ref", repeat("g", 40)}}), {"non_exact_revision"},
       {{"exact_sha", nullptr}}},
      {"forty-one hexadecimal characters", with(base_hit(), {{"ref", kRef + "A"}}), {"ref_too_long"},
       {{"exact_sha", core::ascii_lower(kRef)}}},
      {"two slashes", with(base_hit(), {{"repo", "o/r/x"}}), {"unsafe_or_malformed_repo"}, Json::object()},
      {"nothing after the slash", with(base_hit(), {{"repo", "o/"}}), {"unsafe_or_malformed_repo"}, Json::object()},
      {"api_version 2", with(base_hit(), {{"api_version", 2}}), {"unsupported_api_version"}, {{"api_version", 2}}},
      {"api_version text", with(base_hit(), {{"api_version", "1"}}),
       {"invalid_api_version_type", "unsupported_api_version"}, {{"api_version", nullptr}}},
      {"api_version 1.0", with(base_hit(), {{"api_version", Json::parse("1.0")}}),
       {"invalid_api_version_type", "unsupported_api_version"}, {{"api_version", nullptr}}},
      {"api_version 1e0", with(base_hit(), {{"api_version", Json::parse("1e0")}}),
       {"invalid_api_version_type", "unsupported_api_version"}, {{"api_version", nullptr}}},
      {"api_version -1", with(base_hit(), {{"api_version", -1}}),
       {"invalid_api_version_type", "unsupported_api_version"}, {{"api_version", nullptr}}},
      {"api_version 2^64-1", with(base_hit(), {{"api_version", Json::parse("18446744073709551615")}}),
       {"unsupported_api_version"}, {{"api_version", Json::parse("18446744073709551615")}}},
      {"no api_version", [] { Json h = base_hit(); h.erase("api_version"); return h; }(),
       {"unsupported_api_version"}, {{"api_version", nullptr}}},
      {"forty capabilities", with(base_hit(), {{"capabilities", forty_caps}}), {"too_many_capabilities"},
       {{"capabilities", Json(std::vector<Json>(forty_caps.begin(), forty_caps.begin() + 32))}}},
      {"refused capabilities", with(base_hit(), {{"capabilities", {"  ", repeat("c", 65), 5, " ok ", "ok"}}}),
       {"invalid_capability", "invalid_capability", "invalid_capability_type"}, {{"capabilities", {"ok", "ok"}}}},
      {"capabilities not an array", with(base_hit(), {{"capabilities", "net"}}), {"invalid_capabilities_type"},
       {{"capabilities", Json::array()}}},
      {"name of 129 characters", with(base_hit(), {{"name", too_long_name}}), {"name_too_long"},
       {{"id", repeat("é", 128)}}},
      {"line feed inside a description", with(base_hit(), {{"description", "a\nb"}}),
       {"invalid_description_characters"}, {{"description", ""}}},
      {"line feeds around a description", with(base_hit(), {{"description", "\na b\n"}}), Json::array(),
       {{"description", "a b"}}},
      {"U+0085 inside", with(base_hit(), {{"author", "a\u0085b"}}), {"invalid_author_characters"},
       {{"publisher", ""}}},
      {"U+0085 at an end", with(base_hit(), {{"author", "ab\u0085"}}), Json::array(), {{"publisher", "ab"}}},
      {"subdir empty", with(base_hit(), {{"subdir", ""}}), Json::array(), {{"subdir", nullptr}}},
      {"subdir of spaces", with(base_hit(), {{"subdir", "  "}}), Json::array(), {{"subdir", nullptr}}},
      {"subdir", with(base_hit(), {{"subdir", " plugins/x "}}), Json::array(), {{"subdir", "plugins/x"}}},
      {"blank name", with(base_hit(), {{"name", "  "}}), {"missing_name", "duplicate_or_taken_identifier"},
       {{"id", ""}}},
      {"name not a string", with(base_hit(), {{"name", 7}}), {"invalid_name_type", "duplicate_or_taken_identifier"},
       Json::object()},
      {"token in a description", with(base_hit(), {{"description", "key sk-abcdefgh12"}}), Json::array(),
       {{"description", "key [REDACTED]"}}},
      // Cut at its limit and returned as cut: the reply boundary masks it.
      {"token in a description over its limit", with(base_hit(), {{"description", long_description}}),
       {"description_too_long"}, {{"description", long_description.substr(0, 512)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchAnswerState state;
    state.installed.insert("acme/tool");
    const Json result = validate_search_hit(c.hit, state, "community");
    EXPECT_EQ(result["validation_errors"], c.codes);
    EXPECT_EQ(result["installable"], c.codes.empty());
    for (const auto& [key, value] : c.fields.items()) EXPECT_EQ(result[key], value) << key;
    EXPECT_TRUE(core::is_valid_utf8(json::dump(result)));
  }
}

// Names and repos are compared over the whole answer, ASCII case aside.
TEST(PluginSearchHit, IdentityAcrossOneAnswer) {
  SearchAnswerState state;
  auto codes = [&](const Json& hit) { return validate_search_hit(hit, state, "x")["validation_errors"]; };
  EXPECT_EQ(codes(with(base_hit(), {{"name", "Foo"}, {"repo", "o/foo"}})), Json::array());
  EXPECT_EQ(codes(with(base_hit(), {{"name", "foo"}, {"repo", "o/other"}})),
            Json({"duplicate_or_taken_identifier"}));
  // The refused name was not added: its repo is still free.
  EXPECT_EQ(codes(with(base_hit(), {{"name", "bar"}, {"repo", "O/Other"}})), Json::array());
  EXPECT_EQ(codes(with(base_hit(), {{"name", "baz"}, {"repo", "o/FOO"}})), Json({"duplicate_or_taken_identifier"}));
  state.inventory_unavailable = true;
  EXPECT_EQ(codes(with(base_hit(), {{"name", "qux"}, {"repo", "o/qux"}})), Json({"installed_inventory_unavailable"}));
}

// The writer's string and number forms are the digest's.
TEST(PluginSearchDigest, WriterForms) {
  const Json value = {{"s", "\"\\/\b\f\n\r\t\x01\x1f\x7f é\u2028"}, {"n", Json::parse("18446744073709551615")},
                      {"i", -3}, {"b", {true, nullptr}}};
  EXPECT_EQ(json::dump(value),
            "{\"b\":[true,null],\"i\":-3,\"n\":18446744073709551615,"
            "\"s\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\u2028\"}");
  EXPECT_EQ(normalized_response_digest(Json::array(), "unavailable"),
            "sha256:" + core::sha256_hex(R"({"results":[],"source":"unavailable"})"));
}

using Inventory = std::expected<std::vector<RuntimePluginListEntry>, std::string>;
using Answer = std::expected<Json, std::string>;

const Json kQuotedAnswer = {
    {"source", "community"},
    {"results",
     {{{"name", "q\"uote"},
       {"repo", "o/back\\slash"},
       {"ref", kRef},
       {"description", "a/b \u00e9 \u65e5\u672c"},
       {"author", "Zo\u00eb"},
       {"subdir", ""},
       {"api_version", 1}}}}};

TEST(PluginSearchDigest, EqualsTheReferenceVectors) {
  const Answer answers[] = {
      kQuotedAnswer,
      Json{{"source", "c/\u00e9"},
           {"results",
            {{{"name", "x"}, {"repo", "a/b"}, {"ref", "nothex"}, {"capabilities", {"net", "fs\\x"}}, {"api_version", 1}},
             5,
             {{"name", "X"}, {"subdir", " sub/dir "}}}}},
      Json{{"results", {{{"name", "y"}, {"repo", "a/y"}, {"ref", kRef}, {"api_version", Json::parse("1.0")}}}}},
      std::unexpected(std::string(kSearchFailed)),
  };
  const Inventory inventories[] = {Inventory{}, Inventory{}, std::unexpected(std::string(kInventoryUnavailable)),
                                   Inventory{}};
  Json values = Json::array();
  std::vector<std::string> digests;
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    auto reply = assemble_search_reply(answers[i], inventories[i]);
    values.push_back({{"results", reply.results}, {"source", reply.source_tier}});
    digests.push_back(reply.normalized_response_digest);
  }
  EXPECT_EQ(python_digests(values), digests);
  // A failing search digests the empty answer.
  EXPECT_EQ(values[3], Json({{"results", Json::array()}, {"source", "unavailable"}}));
  // The first answer's result, as the reference serialised it.
  EXPECT_EQ(values[0]["results"][0], Json({{"api_version", 1},
                                           {"capabilities", Json::array()},
                                           {"description", "a/b \u00e9 \u65e5\u672c"},
                                           {"exact_sha", core::ascii_lower(kRef)},
                                           {"id", "q\"uote"},
                                           {"installable", false},
                                           {"publisher", "Zo\u00eb"},
                                           {"repo", "o/back\\slash"},
                                           {"source_tier", "community"},
                                           {"subdir", nullptr},
                                           {"validation_errors", {"unsafe_or_malformed_repo"}}}));
}

// One changed byte in any field, or in the source, changes the digest.
TEST(PluginSearchDigest, EveryByteCounts) {
  const auto base = assemble_search_reply(kQuotedAnswer, Inventory{}).normalized_response_digest;
  EXPECT_EQ(assemble_search_reply(kQuotedAnswer, Inventory{}).normalized_response_digest, base);
  for (const char* key : {"name", "repo", "ref", "description", "author", "subdir", "api_version"}) {
    SCOPED_TRACE(key);
    Json changed = kQuotedAnswer;
    Json& field = changed["results"][0][key];
    if (field.is_string()) {
      std::string text = field;
      if (text.empty()) {
        text = "s";
      } else {
        text[0] = static_cast<char>(text[0] ^ 1);
      }
      field = text;
    } else {
      field = 2;
    }
    EXPECT_NE(assemble_search_reply(changed, Inventory{}).normalized_response_digest, base);
  }
  Json source = kQuotedAnswer;
  source["source"] = "communitz";
  EXPECT_NE(assemble_search_reply(source, Inventory{}).normalized_response_digest, base);
}

}  // namespace
}  // namespace ombrel::plugins::search_test
