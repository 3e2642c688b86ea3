// The approval probe against the stand-in install's interpreter and its
// approval module.

#include "approvals/socket/probe.hpp"

#include <gtest/gtest.h>

#include "../tovrin/platform_env.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"
#include "support/layout.hpp"

namespace ombrel::approvals {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

Json probe_rule(Json effect) {
  return {{"id", "probe"},
          {"surface", "module"},
          {"match", {{"module", "tovrin_cli.approval_ipc"}, {"event", "call"}, {"function", "probe"}}},
          {"do", std::move(effect)}};
}

TEST(ApprovalProbeProtocol, ExactAdvertisementOnly) {
  const Json good = {{"protocol", "tovrin.approval.v1"},
                     {"version", 1},
                     {"feature", "parent_process_approval_ipc"},
                     {"choices", {"approve", "deny"}}};
  auto with = [&](const char* key, Json v) {
    Json j = good;
    j[key] = std::move(v);
    return j;
  };
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return j;
  };
  // Accepted, with the defaults for what is missing or of another type.
  auto plain = probe_approval_protocol(good);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (ApprovalProbeOutcome{"tovrin.approval.v1", 1, "source_chat_required", false}));
  Json announced = good;
  announced["available"] = true;
  announced["source"] = "env";
  EXPECT_EQ(*probe_approval_protocol(announced), (ApprovalProbeOutcome{"tovrin.approval.v1", 1, "env", true}));
  EXPECT_EQ(probe_approval_protocol(with("available", "yes"))->available, false);
  EXPECT_EQ(probe_approval_protocol(with("source", 3))->source, "source_chat_required");

  for (const Json& bad : {Json::array(), Json("x"), with("protocol", "tovrin.approval.v2"), with("version", 1.0),
                          with("version", 2), with("version", true), with("feature", "other"),
                          with("choices", {"deny", "approve"}), with("choices", {"approve", "deny", "later"}),
                          without("choices"), without("version"), without("protocol"), without("feature")}) {
    auto r = probe_approval_protocol(bad);
    ASSERT_FALSE(r.has_value()) << bad.dump();
    EXPECT_EQ(r.error(), kApprovalProbeUnsupported);
  }
}

class ApprovalProbe : public ::testing::Test {
 protected:
  ApprovalProbe() : env_(fake_.env()) { env_.env().unset("OMBREL_TOVRIN_RUNTIME_DIR"); }
  std::expected<ApprovalProbeOutcome, std::string> probe(std::chrono::milliseconds limit = 10s) {
    return test::run_sync(probe_approval_ipc_support(test::layout_from_environment(), limit));
  }
  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
};

TEST_F(ApprovalProbe, ModuleVariants) {
  struct Case {
    std::string name;
    Json rules;
    std::expected<ApprovalProbeOutcome, std::string> expected;
  };
  const std::string unsupported(kApprovalProbeUnsupported);
  const std::vector<Case> cases = {
      {"default", Json::array(), ApprovalProbeOutcome{"tovrin.approval.v1", 1, "source_chat_required", true}},
      {"unavailable", Json::array({probe_rule({{"variant", "unavailable"}})}),
       ApprovalProbeOutcome{"tovrin.approval.v1", 1, "source_chat_required", false}},
      {"available missing", Json::array({probe_rule({{"variant", "available_missing"}})}),
       ApprovalProbeOutcome{"tovrin.approval.v1", 1, "source_chat_required", false}},
      {"version 2", Json::array({probe_rule({{"variant", "version2"}})}), std::unexpected(unsupported)},
      {"version 1.0", Json::array({probe_rule({{"variant", "version_1_0"}})}), std::unexpected(unsupported)},
      {"choices reversed", Json::array({probe_rule({{"variant", "choices_reversed"}})}), std::unexpected(unsupported)},
      {"other feature", Json::array({probe_rule({{"variant", "other_feature"}})}), std::unexpected(unsupported)},
      {"garbage", Json::array({probe_rule({{"variant", "garbage"}})}),
       std::unexpected(std::string("Tovrin approval probe returned invalid JSON"))},
      {"module missing",
       Json::array({{{"id", "missing"},
                     {"surface", "module"},
                     {"match", {{"module", "tovrin_cli.approval_ipc"}, {"event", "import"}}},
                     {"do", {{"missing", true}}}}}),
       std::unexpected(std::string("Tovrin runtime does not expose approval_ipc.probe"))},
  };
  for (const auto& c : cases) {
    ft::set_rules(fake_.home(), c.rules);
    EXPECT_EQ(probe(), c.expected) << c.name;
  }
}

TEST_F(ApprovalProbe, HangIsStoppedAtTheLimit) {
  ft::set_rules(fake_.home(), Json::array({probe_rule({{"variant", "hang"}})}));
  const auto start = std::chrono::steady_clock::now();
  auto r = probe(500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Tovrin approval probe timed out");
}

TEST_F(ApprovalProbe, RuntimeFolderFromTheEnvironmentAndMissingInterpreter) {
  test::TempDir empty;
  env_.env().set("OMBREL_TOVRIN_RUNTIME_DIR", empty.path().string());
  auto r = probe();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Tovrin runtime Python is unavailable");
  EXPECT_TRUE(ft::read_calls(fake_.home(), "interp").empty());

  env_.env().set("OMBREL_TOVRIN_RUNTIME_DIR", fake_.home().install.string());
  EXPECT_TRUE(probe().has_value());
  auto calls = ft::read_calls(fake_.home(), "interp", "call");
  ASSERT_FALSE(calls.empty());
}

}  // namespace
}  // namespace ombrel::approvals
