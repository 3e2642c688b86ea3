#include "fleet/gateway_command_routes.hpp"

#include <utility>

#include "approvals/approvers.hpp"
#include "auth/guard/guards.hpp"
#include "fleet/route_errors.hpp"
#include "fleet/service.hpp"
#include "http/json_payload.hpp"
#include "json/codec.hpp"
#include "records/auth/auth_session.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"

namespace ombrel::fleet {

namespace asio = boost::asio;

namespace {

// The framework's body read comes before everything the route does itself.
template <class Payload, class Plan>
asio::awaitable<http::Reply> read_then_run(const FleetService& service, http::Request& request, Plan plan) {
  auto body = http::read_json_payload<Payload>(request);
  if (!body) co_return std::move(body.error());
  co_return co_await run_gateway_command(service, request, [&plan, &body] { return plan(*body); });
}

}  // namespace

http::Reply gateway_action_reply(const core::Result<tovrin::CommandOutcome>& outcome) {
  if (!outcome) return kFleetErrors.reply(outcome.error());
  records::GatewayActionResult result;
  result.ok = outcome->success;
  result.action = outcome->command;
  result.message = outcome->message;
  result.stdout_text = outcome->stdout_text;
  result.stderr_text = outcome->stderr_text;
  return http::json_reply(json::to_text(result));
}

asio::awaitable<http::Reply> run_gateway_command(const FleetService& service, const http::Request& request,
                                                 const GatewayValidation& validate) {
  const auth::AuthConfig* config = service.auth_config();
  if (config == nullptr) co_return http::error_response(503, kGatewayCommandsUnavailable);
  if (auto admitted = auth::require_gateway_admin(*config, request.headers); !admitted) {
    co_return kFleetErrors.reply(admitted.error());
  }
  const auto* session = request.extension<records::AuthSession>();
  if (session == nullptr) co_return http::error_response(403, approvals::kApproverRoleRequired);
  if (auto approver = approvals::require_approval_approver(service.approver(), *session); !approver) {
    co_return kFleetErrors.reply(approver.error());
  }
  auto plan = validate();
  if (!plan) co_return kFleetErrors.reply(plan.error());
  if (plan->answered) co_return http::json_reply(json::to_text(*plan->answered));
  co_return gateway_action_reply(
      co_await tovrin::run_command_with_timeout(std::move(plan->args), service.timings().command_deadline));
}

asio::awaitable<http::Reply> run_gateway_action(const FleetService& service, http::Request& request) {
  co_return co_await read_then_run<records::GatewayActionPayload>(
      service, request, [](const records::GatewayActionPayload& body) { return plan_gateway_action(body.action); });
}

asio::awaitable<http::Reply> approve_gateway_pairing(const FleetService& service, http::Request& request) {
  co_return co_await read_then_run<records::PairingApprovePayload>(service, request, &plan_pairing_approve);
}

asio::awaitable<http::Reply> revoke_gateway_pairing(const FleetService& service, http::Request& request) {
  co_return co_await read_then_run<records::PairingRevokePayload>(service, request, &plan_pairing_revoke);
}

asio::awaitable<http::Reply> clear_pending_gateway_pairings(const FleetService& service, http::Request& request) {
  // Whatever body was sent is ignored.
  co_return co_await run_gateway_command(service, request, [] {
    return core::Result<GatewayCommandPlan>(
        GatewayCommandPlan{{"pairing", "clear-pending"}, std::nullopt});
  });
}

asio::awaitable<http::Reply> resolve_gateway_approval(const FleetService& service, http::Request& request) {
  co_return co_await read_then_run<records::GatewayApprovalResolvePayload>(
      service, request, [](const records::GatewayApprovalResolvePayload& body) {
        return core::Result<GatewayCommandPlan>(std::unexpected(gateway_approval_refusal(body)));
      });
}

}  // namespace ombrel::fleet
