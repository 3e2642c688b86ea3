#include "approvals/service_approvals.hpp"

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "redaction/registry.hpp"

namespace ombrel::approvals {

namespace {

std::string cut_and_redact(std::string_view text, std::size_t max_chars) {
  return redaction::redact_owned_text(std::string(core::truncate_scalars(text, max_chars)),
                                      redaction::PathPolicy::Basename, true)
      .text;
}

}  // namespace

std::optional<ApprovalRecord> register_service_approval(Registry& registry, std::string_view approval_id,
                                                        ApprovalBinding routing, std::string_view label,
                                                        std::string_view description, std::string_view approval_class,
                                                        DecisionCallback responder) {
  // All text work happens before the registry lock is taken.
  ApprovalEntry entry;
  auto& record = entry.record;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(registry.clock.wall_now());
  record.approval_id = std::string(approval_id);
  record.profile = routing.profile;
  record.session_id = routing.session_id;
  record.run_id = routing.run_id;
  record.child_pid = 0;
  record.label = cut_and_redact(label, kServiceApprovalLabelChars);
  record.description = cut_and_redact(description, kServiceApprovalDescriptionChars);
  record.choices = {"approve", "deny"};
  record.created_at = core::DateTime::from_time_point(now);
  record.expires_at = core::DateTime::from_time_point(now + kServiceApprovalLifetime);
  record.approval_class = std::string(core::truncate_scalars(approval_class, kServiceApprovalClassChars));
  record.status = ApprovalStatus::pending;
  routing.child_pid = 0;
  entry.binding = std::move(routing);
  entry.channel = std::move(responder);

  auto inserted = insert_approval(registry, std::move(entry));
  if (!inserted) return std::nullopt;
  return std::move(*inserted);
}

std::expected<void, ApprovalError> answer_service_approval(tovrin::TovrinService& service,
                                                           const nlohmann::json& request_id, ApprovalDecision decision) {
  const ApprovalError closed{ApprovalErrorKind::channel_closed};
  if (!service.is_alive()) return std::unexpected(closed);
  const char* choice = decision == ApprovalDecision::deny ? "deny" : "once";
  if (!tovrin::send_jsonrpc_result(*service.client.outgoing, request_id, nlohmann::json{{"choice", choice}})) {
    return std::unexpected(closed);
  }
  return {};
}

DecisionCallback service_approval_responder(tovrin::TovrinServicePtr service, nlohmann::json request_id) {
  return [service = std::move(service), id = std::move(request_id)](ApprovalDecision decision) mutable {
    // Called once: the handle is released whatever the outcome.
    auto held = std::move(service);
    return answer_service_approval(*held, id, decision);
  };
}

}  // namespace ombrel::approvals
