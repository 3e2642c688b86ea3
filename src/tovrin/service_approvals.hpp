#pragma once

// What a service chat turn needs of the service connection besides requests
// and events: registering the service's approval requests in the approval
// registry, the tool names of the toolsets the turns hide, and two fallbacks
// for event payload texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "approvals/registry.hpp"
#include "tovrin/service_client.hpp"

namespace ombrel::tovrin {

inline constexpr std::string_view kServiceApprovalClass = "tovrin_service_approval";
inline constexpr std::size_t kServiceApprovalLabelChars = 512;
inline constexpr std::size_t kServiceApprovalDescriptionChars = 2000;
inline constexpr std::size_t kServiceApprovalClassChars = 128;
inline constexpr std::chrono::seconds kServiceApprovalLifetime{900};

// Registers an approval the agent service asked for. `routing` is the turn's
// run: its profile (already normalised), session, run and the operator who
// started the turn, the only one who may decide. `responder` answers the
// service once. Nothing is registered (and the responder is dropped
// uncalled) when the id is taken.
std::optional<approvals::ApprovalRecord> register_service_approval(approvals::Registry& registry,
                                                                   std::string_view approval_id,
                                                                   approvals::ApprovalBinding routing,
                                                                   std::string_view label,
                                                                   std::string_view description,
                                                                   std::string_view approval_class,
                                                                   approvals::DecisionCallback responder);

// The responder of one service approval: answers the service's request
// `request_id` with {"choice": "once"} for an approval, {"choice": "deny"}
// for a denial. channel_closed, with nothing sent, unless the answer was
// queued on a live connection: a new service would not know the request.
std::expected<void, approvals::ApprovalError> answer_service_approval(TovrinService& service,
                                                                      const nlohmann::json& request_id,
                                                                      approvals::ApprovalDecision decision);
// answer_service_approval as the approval's decision callback; it keeps the
// service handle until it is called or dropped.
approvals::DecisionCallback service_approval_responder(TovrinServicePtr service, nlohmann::json request_id);

// Walks the tool names of the selected toolsets ("a2a", "browser",
// "image_gen", "connections", "computer_use") of a "tools.list" result, in
// order; the result must outlive the walk.
class ServiceToolNames {
 public:
  explicit ServiceToolNames(const nlohmann::json& result);
  // next_service_tool_name: the next name, or none at the end.
  std::optional<std::string> next();

 private:
  const nlohmann::json* toolsets_ = nullptr;
  std::size_t set_ = 0;
  std::size_t tool_ = 0;
};

// The text when given, else the payload's "summary" (or "failure_reason")
// when that is a text.
std::optional<std::string> fallback_summary_text(std::optional<std::string> text, const nlohmann::json& payload);
std::optional<std::string> fallback_failure_reason(std::optional<std::string> text, const nlohmann::json& payload);

}  // namespace ombrel::tovrin
