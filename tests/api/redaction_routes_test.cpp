#include "api/routes/redaction_replies.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ombrel::api {
namespace {

using nlohmann::json;

TEST(RedactionRoute, PathPolicyWords) {
  EXPECT_EQ(path_policy_from_word(std::nullopt), PathPolicy::None);
  EXPECT_EQ(path_policy_from_word("none"), PathPolicy::None);
  EXPECT_EQ(path_policy_from_word("label"), PathPolicy::Label);
  EXPECT_EQ(path_policy_from_word("label-only"), PathPolicy::Label);
  EXPECT_EQ(path_policy_from_word("basename"), PathPolicy::Basename);
  for (const char* bad : {"Label", "base-name", "BASENAME", "", " none"}) {
    EXPECT_EQ(path_policy_from_word(bad), std::nullopt) << bad;
  }
}

TEST(RedactionRoute, EmptyText) {
  RedactionRegistry registry;
  const auto reply = redaction_reply(RedactionRequest{"", std::nullopt}, registry);
  ASSERT_TRUE(reply.has_value());
  const json& r = *reply;
  EXPECT_EQ(r["value"], "");
  EXPECT_EQ(r["matches"], 0);
  EXPECT_EQ(r["paths_masked"], 0);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["input_bytes"], 0);
  EXPECT_EQ(r["output_bytes"], 0);
  EXPECT_EQ(r["contract_version"], "om.redaction/v1");
  EXPECT_EQ(r["registry_digest"], std::string(registry.digest()));
  EXPECT_EQ(r["registry_generation"], 0);
  EXPECT_TRUE(r["elapsed_us"].is_number_unsigned());
  EXPECT_EQ(r.size(), 10u);
}

TEST(RedactionRoute, PoliciesAndErrors) {
  for (const char* word : {"label-only", "label"}) {
    const auto r = redaction_reply(RedactionRequest{"see /etc/hosts", std::string(word)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["value"], "see [path:external]");
    EXPECT_EQ((*r)["paths_masked"], 1);
  }
  const auto none = redaction_reply(RedactionRequest{"see /etc/hosts", std::nullopt});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)["paths_masked"], 0);
  for (const char* word : {"Label", "base-name"}) {
    const auto r = redaction_reply(RedactionRequest{"x", std::string(word)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid path policy");
  }
  const std::string big(redaction::kMaxRedactionBytes + 5, 'x');
  const auto limit = redaction_reply(RedactionRequest{big, std::nullopt});
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ((*limit)["value"], "[REDACTION LIMIT EXCEEDED]");
  EXPECT_EQ((*limit)["truncated"], true);
  EXPECT_EQ((*limit)["input_bytes"], big.size());
  EXPECT_EQ((*limit)["output_bytes"], 26);
}

TEST(RedactionRoute, MetricsCountEachCall) {
  RedactionRegistry registry;
  const json before = redaction_metrics_reply(registry);
  ASSERT_EQ(before.size(), 11u);
  for (const auto& [name, value] : before.items()) EXPECT_EQ(value, 0) << name;
  ASSERT_TRUE(redaction_reply(RedactionRequest{"token=abc", std::nullopt}, registry).has_value());
  const json after = redaction_metrics_reply(registry);
  EXPECT_EQ(after["redaction_calls_total"], 1);
  EXPECT_EQ(after["redaction_matches_total"], 1);
  EXPECT_EQ(after["input_bytes"], 9);
  EXPECT_EQ(after["output_bytes"], 10);
  // The process-wide registry counts every caller.
  const std::uint64_t calls = redaction_metrics_reply()["redaction_calls_total"];
  ASSERT_TRUE(redaction_reply(RedactionRequest{"x", std::nullopt}).has_value());
  EXPECT_GE(redaction_metrics_reply()["redaction_calls_total"].get<std::uint64_t>(), calls + 1);
}

TEST(RedactionRoute, SnapshotOfTheProcessRegistry) {
  const json a = redaction_snapshot_reply();
  const json b = redaction_snapshot_reply();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["contract_version"], "om.redaction/v1");
  EXPECT_EQ(a["validator_version"], "v1-safe-regex");
  EXPECT_EQ(a["generation"], 0);
  EXPECT_EQ(a["digest"], std::string(RedactionRegistry::global().digest()));
  EXPECT_EQ(a["builtin_count"], 12);
  EXPECT_EQ(a["extension_count"], 0);
  EXPECT_EQ(a["total_count"], 12);
  EXPECT_EQ(a["sources"], json::array());
  EXPECT_EQ(a["last_rebuild"], "ok");
  EXPECT_EQ(a.size(), 9u);
}

TEST(SourceLabels, Sanitised) {
  EXPECT_EQ(sanitize_source_label("my plugin!", "plugin"), "myplugin");
  EXPECT_EQ(sanitize_source_label("", "plugin"), "plugin");
  EXPECT_EQ(sanitize_source_label("!!! \xC3\xA9", "unknown"), "unknown");
  EXPECT_EQ(sanitize_source_label("v1.2:rc_3-x", "unknown"), "v1.2:rc_3-x");
  EXPECT_EQ(sanitize_source_label(std::string(200, 'a'), "plugin"), std::string(128, 'a'));
}

TEST(SourceLabels, GroupedByProvenance) {
  auto rule = [](std::string plugin, std::uint64_t generation, std::string label) {
    ExtensionRule r;
    r.plugin_id = std::move(plugin);
    r.plugin_version = "1.0";
    r.load_generation = generation;
    r.pattern_label = std::move(label);
    r.pattern = "x";
    return *make_extension_rule(r);
  };
  const std::vector<ExtensionRule> rules = {rule("zeta", 1, "b"), rule("alpha", 10, "z"), rule("zeta", 1, "a!"),
                                            rule("alpha", 2, ""), rule("alpha", 10, "m")};
  const std::vector<ombrel::records::RedactionSource> groups = source_groups(rules);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].plugin_id, "alpha");
  EXPECT_EQ(groups[0].load_generation, 2u);
  EXPECT_EQ(groups[0].pattern_labels, (std::vector<std::string>{"pattern"}));
  EXPECT_EQ(groups[1].load_generation, 10u);
  EXPECT_EQ(groups[1].pattern_labels, (std::vector<std::string>{"m", "z"}));
  EXPECT_EQ(groups[2].plugin_id, "zeta");
  EXPECT_EQ(groups[2].pattern_labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(groups[2].manifest_digest, "unknown");

  RedactionRegistry registry(rules);
  const json snapshot = redaction_snapshot_reply(registry);
  EXPECT_EQ(snapshot["extension_count"], 5);
  EXPECT_EQ(snapshot["total_count"], 17);
  ASSERT_EQ(snapshot["sources"].size(), 3u);
  EXPECT_EQ(snapshot["sources"][1]["pattern_labels"], json({"m", "z"}));
}

}  // namespace
}  // namespace ombrel::api
