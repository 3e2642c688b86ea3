#pragma once

// The agent service's approval requests during a service chat turn:
// registering them in the approval registry, and the responder that carries
// the operator's decision back to the service.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "approvals/registry.hpp"
#include "tovrin/agent_service/service_client.hpp"

namespace ombrel::approvals {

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
std::optional<ApprovalRecord> register_service_approval(Registry& registry, std::string_view approval_id,
                                                        ApprovalBinding routing, std::string_view label,
                                                        std::string_view description, std::string_view approval_class,
                                                        DecisionCallback responder);

// The responder of one service approval: answers the service's request
// `request_id` with {"choice": "once"} for an approval, {"choice": "deny"}
// for a denial. channel_closed, with nothing sent, unless the answer was
// queued on a live connection: a new service would not know the request.
std::expected<void, ApprovalError> answer_service_approval(tovrin::TovrinService& service,
                                                           const nlohmann::json& request_id, ApprovalDecision decision);
// answer_service_approval as the approval's decision callback; it keeps the
// service handle until it is called or dropped.
DecisionCallback service_approval_responder(tovrin::TovrinServicePtr service, nlohmann::json request_id);

}  // namespace ombrel::approvals
