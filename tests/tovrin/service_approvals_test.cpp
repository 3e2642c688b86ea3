#include "tovrin/service_approvals.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace ombrel::tovrin {
namespace {

using approvals::ApprovalDecision;
using approvals::ApprovalErrorKind;
using Json = nlohmann::json;

approvals::ApprovalBinding routing(std::string owner = "alice") {
  return {"work", "svc-session", "run-7", std::move(owner), 0};
}

TEST(ServiceApprovals, RecordIsCutRedactedAndExpiresIn900Seconds) {
  approvals::Registry reg;
  std::string label;
  for (int i = 0; i < 600; ++i) label += "\u00e9";
  const std::string description = std::string(1990, 'd') + " token=abc";
  std::string long_class(130, 'c');
  auto record = register_service_approval(reg, "svc-1", routing(), label, description, long_class,
                                          [](ApprovalDecision) { return std::expected<void, approvals::ApprovalError>{}; });
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(core::count_scalars(record->label), 512u);
  EXPECT_EQ(record->label.size(), 1024u);
  EXPECT_EQ(record->description.find("abc"), std::string::npos);  // redacted whole, not cut
  EXPECT_NE(record->description.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(record->approval_class, std::string(128, 'c'));
  EXPECT_EQ(record->expires_at.time_point() - record->created_at.time_point(), std::chrono::seconds(900));
  EXPECT_EQ(record->choices, (std::vector<std::string>{"approve", "deny"}));
  EXPECT_EQ(record->protocol, "tovrin.approval.v1");
  EXPECT_EQ(record->version, 1u);
  EXPECT_EQ(record->child_pid, 0u);
  EXPECT_EQ(record->profile, "work");
  EXPECT_EQ(record->session_id, "svc-session");
  EXPECT_EQ(record->run_id, "run-7");
  EXPECT_FALSE(record->resolved_at.has_value());
  EXPECT_EQ(approvals::list_approvals(reg, "alice").size(), 1u);
}

TEST(ServiceApprovals, DuplicateKeepsTheFirstResponderAndOnlyTheOperatorDecides) {
  approvals::Registry reg;
  std::vector<std::string> answers;
  auto responder = [&answers](std::string who) {
    return [&answers, who](ApprovalDecision d) -> std::expected<void, approvals::ApprovalError> {
      answers.push_back(who + (d == ApprovalDecision::approve ? ":once" : ":deny"));
      return {};
    };
  };
  ASSERT_TRUE(register_service_approval(reg, "svc-1", routing(), "l", "d", kServiceApprovalClass, responder("first")));
  EXPECT_FALSE(register_service_approval(reg, "svc-1", routing(), "l", "d", kServiceApprovalClass, responder("second")));

  auto other = approvals::apply_approval_decision(reg, "bob", "svc-1", "work", "svc-session", "run-7",
                                                  ApprovalDecision::approve);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, ApprovalErrorKind::operator_mismatch);

  auto decided = approvals::apply_approval_decision(reg, "alice", "svc-1", "work", "svc-session", "run-7",
                                                    ApprovalDecision::approve);
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->status, approvals::ApprovalStatus::approved);
  EXPECT_EQ(answers, (std::vector<std::string>{"first:once"}));
}

TEST(ServiceToolNamesTest, SelectedToolsetsOnlyInOrder) {
  struct Case {
    std::string name;
    Json result;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"browser then another",
       {{"toolsets",
         {{{"name", "browser"}, {"tools", {"open", 3, "click"}}}, {{"name", "files"}, {"tools", {"read"}}}}}},
       {"open", "click"}},
      {"several selected",
       {{"toolsets",
         {{{"name", "a2a"}, {"tools", {"ask"}}},
          {{"name", "image_gen"}, {"tools", Json::array()}},
          {{"name", "computer_use"}, {"tools", {"screen"}}},
          {{"name", "connections"}, {"tools", "not a list"}},
          {{"name", "Browser"}, {"tools", {"x"}}}}}},
       {"ask", "screen"}},
      {"toolsets not a list", {{"toolsets", {{"name", "browser"}}}}, {}},
      {"not an object", Json::array(), {}},
      {"name not text", {{"toolsets", {{{"name", 1}, {"tools", {"x"}}}, "browser"}}}, {}},
  };
  for (const auto& c : cases) {
    ServiceToolNames names(c.result);
    std::vector<std::string> got;
    while (auto n = names.next()) got.push_back(*n);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_FALSE(names.next().has_value()) << c.name;
  }
}

TEST(ServiceFallbacks, TextThenPayloadMember) {
  EXPECT_EQ(fallback_summary_text("given", {{"summary", "s"}}), "given");
  EXPECT_EQ(fallback_summary_text(std::nullopt, {{"summary", "s"}}), "s");
  EXPECT_EQ(fallback_summary_text(std::nullopt, {{"summary", 3}}), std::nullopt);
  EXPECT_EQ(fallback_summary_text(std::nullopt, Json::array()), std::nullopt);
  EXPECT_EQ(fallback_failure_reason(std::nullopt, {{"failure_reason", "quota"}, {"summary", "s"}}), "quota");
  EXPECT_EQ(fallback_failure_reason(std::nullopt, {{"summary", "s"}}), std::nullopt);
}

}  // namespace
}  // namespace ombrel::tovrin
