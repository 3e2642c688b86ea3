#pragma once

// What the gateway command routes run: the local messaging gateway's
// service action (status, restart) and its pairing commands (approve,
// revoke, clear the pending ones), each one `tovrin` command whose cleaned
// output is the reply, and the approval resolution route, which always
// points the operator to the source chat instead.
//
// Every route takes the same steps, in this order: the body read by the
// framework (its refusals come first), the gateway admin guard (origin, then
// the optional gateway token), the approver role (a pairing approval lets an
// outside messaging user reach the agent), the route's validation giving the
// argument list, the command under the fleet's deadline, and the reply.
// Request values reach the child only as single elements of that list, after
// validation, and none of them may begin with "-".


#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "records/platform/gateways.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"

namespace ombrel::fleet {

inline constexpr std::string_view kGatewaySetupRefusal =
    "gateway setup is interactive; run `tovrin gateway setup` in a terminal so secrets stay out of the web UI";
inline constexpr std::string_view kUnsupportedGatewayAction = "unsupported gateway action";
inline constexpr std::string_view kInvalidPairingCode = "invalid pairing code";
inline constexpr std::string_view kInvalidUserId = "invalid user id";
inline constexpr std::string_view kInvalidApprovalChoice = "invalid approval choice";
inline constexpr std::string_view kGatewayCommandsUnavailable = "gateway commands are not available";

// What a route's validation decided: the arguments of the one command to
// run, or a reply given without running anything.
struct GatewayCommandPlan {
  std::vector<std::string> args;
  std::optional<records::GatewayActionResult> answered;
};

using GatewayValidation = std::function<core::Result<GatewayCommandPlan>()>;

// "status" and "restart" run `tovrin gateway <action>`; "setup" is refused
// with an ok-false reply; anything else is 400. Trimmed, ASCII lower-cased.
core::Result<GatewayCommandPlan> plan_gateway_action(std::string_view action);
// Trimmed; 1 to 64 bytes of ASCII letters, digits, "-" and "_", not "-" first.
core::Result<std::string> validate_pairing_code(std::string_view code);
// Trimmed; 1 to 128 bytes without White_Space, not "-" first.
core::Result<std::string> validate_pairing_user_id(std::string_view user_id);
// The platform first, then the code or user id.
core::Result<GatewayCommandPlan> plan_pairing_approve(const records::PairingApprovePayload& body);
core::Result<GatewayCommandPlan> plan_pairing_revoke(const records::PairingRevokePayload& body);
// 400 for an unknown choice, otherwise the 501 naming the chat commands.
core::Error gateway_approval_refusal(const records::GatewayApprovalResolvePayload& body);

}  // namespace ombrel::fleet
