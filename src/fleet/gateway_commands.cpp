#include "fleet/gateway_commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "approvals/approvers.hpp"
#include "auth/guards.hpp"
#include "core/text.hpp"
#include "fleet/service.hpp"
#include "http/error_status.hpp"
#include "http/json_payload.hpp"
#include "json/codec.hpp"
#include "records/auth_session.hpp"

namespace ombrel::fleet {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxPairingCodeBytes = 64;
constexpr std::size_t kMaxUserIdBytes = 128;

http::ApiError bad_request(std::string_view message) { return http::ApiError{400, std::string(message)}; }

bool is_code_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string normalized_word(std::string_view text) { return core::ascii_lower(core::trim(text)); }

// The framework's body read comes before everything the route does itself.
template <class Payload, class Plan>
asio::awaitable<http::Reply> read_then_run(const FleetService& service, http::Request& request, Plan plan) {
  auto body = http::read_json_payload<Payload>(request);
  if (!body) co_return std::move(body.error());
  co_return co_await run_gateway_command(service, request, [&plan, &body] { return plan(*body); });
}

}  // namespace

http::Reply gateway_action_reply(const core::Result<tovrin::CommandOutcome>& outcome) {
  if (!outcome) return http::common_error_statuses.reply(outcome.error());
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
    co_return http::common_error_statuses.reply(admitted.error());
  }
  const auto* session = request.extension<records::AuthSession>();
  if (session == nullptr) co_return http::error_response(403, approvals::kApproverRoleRequired);
  if (auto approver = approvals::require_approval_approver(service.approver(), *session); !approver) {
    co_return http::common_error_statuses.reply(approver.error());
  }
  auto plan = validate();
  if (!plan) co_return http::error_response(plan.error());
  if (plan->answered) co_return http::json_reply(json::to_text(*plan->answered));
  co_return gateway_action_reply(
      co_await tovrin::run_command_with_timeout(std::move(plan->args), service.timings().command_deadline));
}

std::expected<GatewayCommandPlan, http::ApiError> plan_gateway_action(std::string_view action) {
  const std::string word = normalized_word(action);
  if (word == "status" || word == "restart") return GatewayCommandPlan{{"gateway", word}, std::nullopt};
  if (word == "setup") {
    records::GatewayActionResult refusal;
    refusal.ok = false;
    refusal.action = word;
    refusal.message = std::string(kGatewaySetupRefusal);
    return GatewayCommandPlan{{}, std::move(refusal)};
  }
  return std::unexpected(bad_request(kUnsupportedGatewayAction));
}

std::expected<std::string, http::ApiError> validate_pairing_code(std::string_view code) {
  const std::string_view trimmed = core::trim(code);
  bool valid = !trimmed.empty() && trimmed.size() <= kMaxPairingCodeBytes && trimmed.front() != '-';
  for (char c : trimmed) valid = valid && is_code_byte(c);
  if (!valid) return std::unexpected(bad_request(kInvalidPairingCode));
  return std::string(trimmed);
}

std::expected<std::string, http::ApiError> validate_pairing_user_id(std::string_view user_id) {
  const std::string_view trimmed = core::trim(user_id);
  const bool valid = !trimmed.empty() && trimmed.size() <= kMaxUserIdBytes && trimmed.front() != '-' &&
                     core::find_white_space(trimmed) == trimmed.size();
  if (!valid) return std::unexpected(bad_request(kInvalidUserId));
  return std::string(trimmed);
}

std::expected<GatewayCommandPlan, http::ApiError> plan_pairing_approve(const records::PairingApprovePayload& body) {
  auto platform = auth::normalize_platform_name(body.platform);
  if (!platform) return std::unexpected(http::common_error_statuses.api_error(platform.error()));
  auto code = validate_pairing_code(body.code);
  if (!code) return std::unexpected(std::move(code.error()));
  return GatewayCommandPlan{{"pairing", "approve", std::move(*platform), std::move(*code)}, std::nullopt};
}

std::expected<GatewayCommandPlan, http::ApiError> plan_pairing_revoke(const records::PairingRevokePayload& body) {
  auto platform = auth::normalize_platform_name(body.platform);
  if (!platform) return std::unexpected(http::common_error_statuses.api_error(platform.error()));
  auto user_id = validate_pairing_user_id(body.user_id);
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  return GatewayCommandPlan{{"pairing", "revoke", std::move(*platform), std::move(*user_id)}, std::nullopt};
}

http::ApiError gateway_approval_refusal(const records::GatewayApprovalResolvePayload& body) {
  const std::string choice = normalized_word(body.choice);
  if (choice != "once" && choice != "session" && choice != "always" && choice != "deny") {
    return bad_request(kInvalidApprovalChoice);
  }
  return http::ApiError{
      501, fmt::format("live gateway approval resolution is not available over Ombrel yet; use /approve{} or /deny "
                       "in the source chat for session {}",
                       body.resolve_all ? " all" : "", core::trim(body.session_key))};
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
    return std::expected<GatewayCommandPlan, http::ApiError>(
        GatewayCommandPlan{{"pairing", "clear-pending"}, std::nullopt});
  });
}

asio::awaitable<http::Reply> resolve_gateway_approval(const FleetService& service, http::Request& request) {
  co_return co_await read_then_run<records::GatewayApprovalResolvePayload>(
      service, request, [](const records::GatewayApprovalResolvePayload& body) {
        return std::expected<GatewayCommandPlan, http::ApiError>(std::unexpected(gateway_approval_refusal(body)));
      });
}

}  // namespace ombrel::fleet
