#include "auth/pairing/pairing_routes.hpp"

#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "http/json_payload.hpp"
#include "http/url/query_records.hpp"
#include "json/body.hpp"
#include "records/auth/auth.hpp"
#include "redaction/json_redaction.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrel::auth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotFound = "pairing request not found or expired";
constexpr std::string_view kExpired = "pairing request has expired";
constexpr std::string_view kCodeMismatch = "pairing code does not match";
constexpr std::string_view kNotPending = "pairing request is no longer pending";
constexpr std::string_view kDenied = "pairing request was denied by operator";
constexpr std::string_view kBadVerifier = "invalid device verifier";
constexpr std::string_view kOperatorOnly = "only the operator can approve, deny or revoke pairings";

// A paired device authenticates with its own bearer token and skips the CSRF
// check; letting it approve pairings would let it mint tokens that outlive
// its own revocation.
http::Middleware operator_only() {
  return [](http::Request& request, http::Next next) -> asio::awaitable<http::Reply> {
    if (request.extension<MobileBearerAuth>() != nullptr) co_return http::error_response(403, kOperatorOnly);
    co_return co_await next(request);
  };
}

http::Reply poll_error(std::string_view message) {
  const std::uint16_t status = message == kDenied ? 403 : 410;
  return http::json_value_reply({{"error", std::string(message)}, {"status", "error"}}, status);
}

bool is_hex_digit(char c) { return core::hex_digit_value(c) >= 0; }

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::chrono::seconds whole_seconds_left(core::Clock::MonoTime now, core::Clock::MonoTime until) {
  return std::chrono::floor<std::chrono::seconds>(until - now);
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  switch (text.size()) {
    case 32:
      return std::all_of(text.begin(), text.end(), is_hex_digit);
    case 36:
      return is_hyphenated_uuid(text);
    case 38:
      return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
    case 45:
      return text.starts_with("urn:uuid:") && is_hyphenated_uuid(text.substr(9));
    default:
      return false;
  }
}

asio::awaitable<http::Reply> initiate_pairing(std::shared_ptr<PairingState> state, http::Request& request) {
  auto payload = http::read_json_payload<records::InitiatePayload>(request);
  if (!payload) co_return std::move(payload.error());
  const std::string_view verifier = core::trim(payload->verifier);
  const std::size_t verifier_chars = core::count_scalars(verifier);
  if (verifier_chars < kVerifierMinChars || verifier_chars > kVerifierMaxChars) {
    co_return http::error_response(400, "verifier must be between 16 and 128 characters");
  }
  if (!state->initiations.admit(request.remote_ip)) {
    co_return http::error_response(429, "too many pairing requests from this address; try again later");
  }
  const std::string_view name = core::trim(payload->client_name);

  PendingPairing pending;
  pending.pairing_id = core::uuid_v4();
  pending.user_code = generate_user_code();
  pending.verifier = std::string(verifier);
  pending.client_name =
      name.empty() ? std::string(kDefaultMobileClientName) : std::string(core::truncate_scalars(name, kClientNameMaxChars));

  nlohmann::json reply = {
      {"expires_in", kPairingLifetime.count()},
      {"interval", kPairingPollInterval.count()},
      {"pairing_id", pending.pairing_id},
      {"user_code", pending.user_code},
      {"verification_uri", "/pair?code=" + pending.user_code},
  };
  {
    auto tables = co_await state->pending.write();
    const auto now = state->clock().mono_now();
    prune_expired_pairings(*tables, now);
    if (tables->by_id.size() >= kMaxPendingPairings) {
      co_return http::error_response(429, "too many pending pairing requests; try again later");
    }
    pending.expires_at = now + kPairingLifetime;
    const std::string code = normalize_user_code(pending.user_code);
    const std::string id = pending.pairing_id;
    tables->by_id.insert_or_assign(id, std::move(pending));
    tables->by_code.insert_or_assign(code, id);
  }
  co_return http::json_value_reply(reply);
}

asio::awaitable<http::Reply> poll_pairing(std::shared_ptr<PairingState> state, http::Request& request) {
  auto payload = http::read_json_payload<records::PollPayload>(request);
  if (!payload) co_return std::move(payload.error());
  std::string token;
  {
    // Reading the token and removing the request happen under one hold, so
    // two polls at the same moment cannot both receive it.
    auto tables = co_await state->pending.write();
    const auto now = state->clock().mono_now();
    prune_expired_pairings(*tables, now);
    auto it = tables->by_id.find(payload->pairing_id);
    if (it == tables->by_id.end()) co_return poll_error(kNotFound);
    PendingPairing& pending = it->second;
    if (!core::constant_time_equals(payload->verifier, pending.verifier)) co_return poll_error(kBadVerifier);
    if (now >= pending.expires_at) co_return poll_error(kExpired);
    switch (pending.status) {
      case PairingStatus::Pending:
        co_return http::json_value_reply({{"status", "pending"}}, 202);
      case PairingStatus::Denied:
        co_return poll_error(kDenied);
      case PairingStatus::Approved:
        break;
    }
    token = std::move(pending.token);
    auto code = tables->by_code.find(normalize_user_code(pending.user_code));
    if (code != tables->by_code.end() && code->second == pending.pairing_id) tables->by_code.erase(code);
    tables->by_id.erase(it);
  }
  http::Reply reply = http::json_value_reply({{"status", "approved"}, {"token", std::move(token)}});
  reply.headers.set("cache-control", "no-store");
  reply.credential_egress = true;
  co_return reply;
}

asio::awaitable<http::Reply> check_pairing_code(std::shared_ptr<PairingState> state, http::Request& request) {
  auto query = http::read_query<http::PairingCodeQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::string code = normalize_user_code(query->code);
  nlohmann::json reply = {{"valid", false}};
  {
    auto tables = co_await state->pending.write();
    const auto now = state->clock().mono_now();
    prune_expired_pairings(*tables, now);
    if (auto id = tables->by_code.find(code); id != tables->by_code.end()) {
      if (auto it = tables->by_id.find(id->second); it != tables->by_id.end()) {
        const PendingPairing& pending = it->second;
        if (now < pending.expires_at && pending.status == PairingStatus::Pending) {
          reply = {{"client_name", pending.client_name},
                   {"expires_in", whole_seconds_left(now, pending.expires_at).count()},
                   {"pairing_id", pending.pairing_id},
                   {"valid", true}};
        }
      }
    }
  }
  co_return http::json_value_reply(reply);
}

asio::awaitable<http::Reply> approve_pairing(std::shared_ptr<PairingState> state, http::Request& request) {
  auto payload = http::read_json_payload<records::ApprovePayload>(request);
  if (!payload) co_return std::move(payload.error());
  const std::string given = normalize_user_code(payload->user_code);
  // The pending tables stay locked through the save, so nothing can poll,
  // deny or approve this request while its token is being written down.
  auto tables = co_await state->pending.write();
  const auto now = state->clock().mono_now();
  prune_expired_pairings(*tables, now);
  auto it = tables->by_id.find(payload->pairing_id);
  if (it == tables->by_id.end()) co_return http::error_response(400, kNotFound);
  if (normalize_user_code(it->second.user_code) != given) co_return http::error_response(400, kCodeMismatch);
  if (now >= it->second.expires_at) co_return http::error_response(400, kExpired);
  if (it->second.status != PairingStatus::Pending) co_return http::error_response(400, kNotPending);

  MobileTokenRecord record;
  record.token = mint_mobile_token();
  record.client_name = it->second.client_name;
  record.created_at_unix = state->now_unix();
  record.last_used_unix = record.created_at_unix;
  const std::string client_name = record.client_name;
  const std::string token = record.token;
  auto saved = co_await core::blocking(
      [state, record = std::move(record)]() mutable { return state->add_token_and_persist(std::move(record)); });
  if (!saved) {
    core::DiagLine("WARN")
        .text("pairing approval not saved; the request stays pending")
        .kv("error", saved.error().message)
        .emit();
    co_return http::error_response(500, "failed to save the paired device");
  }
  // The lock was held throughout, so the entry is still the one found above.
  it = tables->by_id.find(payload->pairing_id);
  it->second.status = PairingStatus::Approved;
  it->second.token = token;
  co_return http::json_value_reply({{"approved", true}, {"client_name", client_name}});
}

asio::awaitable<http::Reply> deny_pairing(std::shared_ptr<PairingState> state, http::Request& request) {
  auto payload = http::read_json_payload<records::DenyPayload>(request);
  if (!payload) co_return std::move(payload.error());
  const std::string given = normalize_user_code(payload->user_code);
  {
    auto tables = co_await state->pending.write();
    prune_expired_pairings(*tables, state->clock().mono_now());
    auto it = tables->by_id.find(payload->pairing_id);
    if (it == tables->by_id.end()) co_return http::error_response(400, kNotFound);
    if (normalize_user_code(it->second.user_code) != given) co_return http::error_response(400, kCodeMismatch);
    if (it->second.status != PairingStatus::Pending) co_return http::error_response(400, kNotPending);
    it->second.status = PairingStatus::Denied;
  }
  co_return http::json_value_reply({{"denied", true}});
}

asio::awaitable<http::Reply> list_paired_devices(std::shared_ptr<PairingState> state, http::Request&) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& [key, record] : state->tokens_snapshot()) devices.push_back(paired_device_summary(record));
  co_return http::json_value_reply({{"devices", std::move(devices)}});
}

asio::awaitable<http::Reply> revoke_paired_device(std::shared_ptr<PairingState> state, http::Request& request) {
  std::optional<std::string> token;
  auto authorization = request.headers.get("authorization");
  if (authorization && is_visible_ascii(*authorization)) {
    // A header in a form we read decides alone; the body is not consulted.
    if (auto bearer = bearer_token(authorization)) token = std::string(*bearer);
  } else if (request.extension<MobileBearerAuth>() != nullptr) {
    // A device may end its own pairing (its own token in the header above),
    // never another device's.
    co_return http::error_response(403, kOperatorOnly);
  } else if (!request.body.empty() || request.body_limit_exceeded() || request.headers.contains("content-type")) {
    auto payload = http::read_json_payload<records::RevokePayload>(request);
    if (!payload) co_return std::move(payload.error());
    token = std::move(payload->token);
  }
  if (!token) co_return http::json_value_reply({{"error", "no token provided"}, {"revoked", false}});
  auto revoked = co_await core::blocking(
      [state, token = std::move(*token)] { return state->revoke_token_and_persist(token); });
  if (!revoked) {
    core::DiagLine("WARN")
        .text("device revocation not saved; the device stays paired")
        .kv("error", revoked.error().message)
        .emit();
    co_return http::error_response(500, "failed to save the revocation; the device is still paired");
  }
  co_return http::json_value_reply({{"revoked", *revoked}});
}

asio::awaitable<http::Reply> issue_mobile_transport_auth(std::shared_ptr<PairingState> state,
                                                         http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  if (!is_uuid_text(id)) co_return http::empty_reply(400);
  const std::string token(bearer_token(request.headers.get("authorization")).value_or(""));
  std::string transport_path = fmt::format("/api/collection/voice/sessions/{}/transport", id);
  auto device = lookup_mobile_token(*state, token);
  if (!device) co_return http::empty_reply(401);
  auto ticket = state->issue_ticket(device->token, std::move(transport_path));
  if (!ticket) co_return http::empty_reply(401);
  http::Reply reply(200, std::string(kVoiceCredentialContentType),
                    redaction::write_compact_json(nlohmann::json{{"ticket", std::move(*ticket)}}));
  reply.headers.set("cache-control", "no-store");
  reply.credential_egress = true;
  co_return reply;
}

void register_public_pairing_routes(http::Router& router, std::shared_ptr<AuthState> state) {
  auto pairing = state->pairing;
  if (!pairing) return;
  // A path of this service with the code the device shows; the display rules
  // would cut it to its last segment.
  static constexpr redaction::KeptMember kVerificationPath[] = {{"verification_uri", "/pair?"}};
  http::RouteTraits initiate;
  initiate.boundary.kept_members = kVerificationPath;
  router.post("/api/pairing/initiate", [pairing](http::Request& r) { return initiate_pairing(pairing, r); },
              initiate);
  router.post("/api/pairing/poll", [pairing](http::Request& r) { return poll_pairing(pairing, r); });
}

void register_pairing_routes(http::Router& router, std::shared_ptr<AuthState> state) {
  auto pairing = state->pairing;
  if (!pairing) return;
  router.get("/api/pairing/check-code", [pairing](http::Request& r) { return check_pairing_code(pairing, r); });
  http::Router operator_actions;
  operator_actions.post("/api/pairing/approve", [pairing](http::Request& r) { return approve_pairing(pairing, r); });
  operator_actions.post("/api/pairing/deny", [pairing](http::Request& r) { return deny_pairing(pairing, r); });
  operator_actions.route_layer(operator_only());
  router.merge(std::move(operator_actions));
  router.get("/api/pairing/devices", [pairing](http::Request& r) { return list_paired_devices(pairing, r); });
  router.post("/api/pairing/revoke", [pairing](http::Request& r) { return revoke_paired_device(pairing, r); });
  router.post("/api/collection/voice/sessions/:id/mobile-transport-auth",
              [pairing](http::Request& r) { return issue_mobile_transport_auth(pairing, r); });
}

}  // namespace ombrel::auth
