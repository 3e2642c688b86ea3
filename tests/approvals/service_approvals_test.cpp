#include "approvals/service_approvals.hpp"

#include <gtest/gtest.h>

#include "core/text/text.hpp"

namespace ombrel::approvals {
namespace {

using Json = nlohmann::json;

ApprovalBinding routing(std::string owner = "alice") {
  return {"work", "svc-session", "run-7", std::move(owner), 0};
}

TEST(ServiceApprovals, RecordIsCutRedactedAndExpiresIn900Seconds) {
  Registry reg{ombrel::core::real_clock()};
  std::string label;
  for (int i = 0; i < 600; ++i) label += "\u00e9";
  const std::string description = std::string(1990, 'd') + " token=abc";
  std::string long_class(130, 'c');
  auto record = register_service_approval(reg, "svc-1", routing(), label, description, long_class,
                                          [](ApprovalDecision) { return std::expected<void, ApprovalError>{}; });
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
  EXPECT_EQ(list_approvals(reg, "alice").size(), 1u);
}

TEST(ServiceApprovals, DuplicateKeepsTheFirstResponderAndOnlyTheOperatorDecides) {
  Registry reg{ombrel::core::real_clock()};
  std::vector<std::string> answers;
  auto responder = [&answers](std::string who) {
    return [&answers, who](ApprovalDecision d) -> std::expected<void, ApprovalError> {
      answers.push_back(who + (d == ApprovalDecision::approve ? ":once" : ":deny"));
      return {};
    };
  };
  ASSERT_TRUE(register_service_approval(reg, "svc-1", routing(), "l", "d", kServiceApprovalClass, responder("first")));
  EXPECT_FALSE(register_service_approval(reg, "svc-1", routing(), "l", "d", kServiceApprovalClass, responder("second")));

  auto other = apply_approval_decision(reg, "bob", "svc-1", "work", "svc-session", "run-7",
                                                  ApprovalDecision::approve);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, ApprovalErrorKind::operator_mismatch);

  auto decided = apply_approval_decision(reg, "alice", "svc-1", "work", "svc-session", "run-7",
                                                    ApprovalDecision::approve);
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->status, ApprovalStatus::approved);
  EXPECT_EQ(answers, (std::vector<std::string>{"first:once"}));
}

}  // namespace
}  // namespace ombrel::approvals
