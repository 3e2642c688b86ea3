#include "tovrin/service_approvals.hpp"

#include <array>

#include "core/text.hpp"
#include "redaction/registry.hpp"

namespace ombrel::tovrin {

namespace {

std::string cut_and_redact(std::string_view text, std::size_t max_chars) {
  return redaction::redact_owned_text(std::string(core::truncate_scalars(text, max_chars)),
                                      redaction::PathPolicy::Basename, true)
      .text;
}

constexpr std::array<std::string_view, 5> kSelectedToolsets = {"a2a", "browser", "image_gen", "connections",
                                                               "computer_use"};

bool selected(const nlohmann::json& toolset) {
  if (!toolset.is_object()) return false;
  auto name = toolset.find("name");
  if (name == toolset.end() || !name->is_string()) return false;
  const auto& text = name->get_ref<const std::string&>();
  for (auto s : kSelectedToolsets) {
    if (text == s) return true;
  }
  return false;
}

std::optional<std::string> fallback_member(std::optional<std::string> text, const nlohmann::json& payload,
                                           const char* member) {
  if (text) return text;
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(member);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<approvals::ApprovalRecord> register_service_approval(approvals::Registry& registry,
                                                                   std::string_view approval_id,
                                                                   approvals::ApprovalBinding routing,
                                                                   std::string_view label,
                                                                   std::string_view description,
                                                                   std::string_view approval_class,
                                                                   approvals::DecisionCallback responder) {
  // All text work happens before the registry lock is taken.
  approvals::ApprovalEntry entry;
  auto& record = entry.record;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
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
  record.status = approvals::ApprovalStatus::pending;
  routing.child_pid = 0;
  entry.binding = std::move(routing);
  entry.channel = std::move(responder);

  std::lock_guard lock(registry.mutex);
  if (registry.entries.contains(record.approval_id)) return std::nullopt;
  approvals::ApprovalRecord copy = entry.record;
  const std::string id = copy.approval_id;
  approvals::insert_approval_entry(registry.entries, id, std::move(entry));
  return copy;
}

ServiceToolNames::ServiceToolNames(const nlohmann::json& result) {
  if (!result.is_object()) return;
  auto it = result.find("toolsets");
  if (it != result.end() && it->is_array()) toolsets_ = &*it;
}

std::optional<std::string> ServiceToolNames::next() {
  if (!toolsets_) return std::nullopt;
  for (; set_ < toolsets_->size(); ++set_, tool_ = 0) {
    const auto& toolset = (*toolsets_)[set_];
    if (!selected(toolset)) continue;
    auto tools = toolset.find("tools");
    if (tools == toolset.end() || !tools->is_array()) continue;
    while (tool_ < tools->size()) {
      const auto& tool = (*tools)[tool_++];
      if (tool.is_string()) return tool.get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<std::string> fallback_summary_text(std::optional<std::string> text, const nlohmann::json& payload) {
  return fallback_member(std::move(text), payload, "summary");
}

std::optional<std::string> fallback_failure_reason(std::optional<std::string> text, const nlohmann::json& payload) {
  return fallback_member(std::move(text), payload, "failure_reason");
}

std::expected<void, approvals::ApprovalError> answer_service_approval(TovrinService& service,
                                                                      const nlohmann::json& request_id,
                                                                      approvals::ApprovalDecision decision) {
  const approvals::ApprovalError closed{approvals::ApprovalErrorKind::channel_closed};
  if (!service.is_alive()) return std::unexpected(closed);
  const char* choice = decision == approvals::ApprovalDecision::deny ? "deny" : "once";
  if (!send_jsonrpc_result(*service.client.outgoing, request_id, nlohmann::json{{"choice", choice}})) {
    return std::unexpected(closed);
  }
  return {};
}

approvals::DecisionCallback service_approval_responder(TovrinServicePtr service, nlohmann::json request_id) {
  return [service = std::move(service), id = std::move(request_id)](approvals::ApprovalDecision decision) mutable {
    // Called once: the handle is released whatever the outcome.
    auto held = std::move(service);
    return answer_service_approval(*held, id, decision);
  };
}

}  // namespace ombrel::tovrin
