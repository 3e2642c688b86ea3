#include "fleet/gateway/gateway_commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "auth/guard/guards.hpp"
#include "core/text/text.hpp"

namespace ombrel::fleet {

namespace {

constexpr std::size_t kMaxPairingCodeBytes = 64;
constexpr std::size_t kMaxUserIdBytes = 128;

core::Error bad_request(std::string_view message) {
  return core::Error{std::string(message), core::ErrorCode::invalid_input};
}

bool is_code_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string normalized_word(std::string_view text) { return core::ascii_lower(core::trim(text)); }

}  // namespace

core::Result<GatewayCommandPlan> plan_gateway_action(std::string_view action) {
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

core::Result<std::string> validate_pairing_code(std::string_view code) {
  const std::string_view trimmed = core::trim(code);
  bool valid = !trimmed.empty() && trimmed.size() <= kMaxPairingCodeBytes && trimmed.front() != '-';
  for (char c : trimmed) valid = valid && is_code_byte(c);
  if (!valid) return std::unexpected(bad_request(kInvalidPairingCode));
  return std::string(trimmed);
}

core::Result<std::string> validate_pairing_user_id(std::string_view user_id) {
  const std::string_view trimmed = core::trim(user_id);
  const bool valid = !trimmed.empty() && trimmed.size() <= kMaxUserIdBytes && trimmed.front() != '-' &&
                     core::find_white_space(trimmed) == trimmed.size();
  if (!valid) return std::unexpected(bad_request(kInvalidUserId));
  return std::string(trimmed);
}

core::Result<GatewayCommandPlan> plan_pairing_approve(const records::PairingApprovePayload& body) {
  auto platform = auth::normalize_platform_name(body.platform);
  if (!platform) return std::unexpected(std::move(platform.error()));
  auto code = validate_pairing_code(body.code);
  if (!code) return std::unexpected(std::move(code.error()));
  return GatewayCommandPlan{{"pairing", "approve", std::move(*platform), std::move(*code)}, std::nullopt};
}

core::Result<GatewayCommandPlan> plan_pairing_revoke(const records::PairingRevokePayload& body) {
  auto platform = auth::normalize_platform_name(body.platform);
  if (!platform) return std::unexpected(std::move(platform.error()));
  auto user_id = validate_pairing_user_id(body.user_id);
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  return GatewayCommandPlan{{"pairing", "revoke", std::move(*platform), std::move(*user_id)}, std::nullopt};
}

core::Error gateway_approval_refusal(const records::GatewayApprovalResolvePayload& body) {
  const std::string choice = normalized_word(body.choice);
  if (choice != "once" && choice != "session" && choice != "always" && choice != "deny") {
    return bad_request(kInvalidApprovalChoice);
  }
  return core::Error{
      fmt::format("live gateway approval resolution is not available over Ombrel yet; use /approve{} or /deny "
                  "in the source chat for session {}",
                  body.resolve_all ? " all" : "", core::trim(body.session_key)),
      core::ErrorCode::unsupported};
}

}  // namespace ombrel::fleet
