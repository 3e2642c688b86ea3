#include "brokers/account/account_gate.hpp"

#include "auth/sessions/auth_session.hpp"
#include "brokers/account/account_voice_relay.hpp"
#include "brokers/contract/contract.hpp"
#include "brokers/protocol.hpp"
#include "brokers/contract/route_match.hpp"
#include "brokers/voice_envelope.hpp"
#include "core/crypto/crypto.hpp"
#include "core/async/deadline_race.hpp"
#include "core/diag.hpp"
#include "core/text/encoding.hpp"
#include "json/writer.hpp"
#include "redaction/registry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <variant>

namespace ombrel::brokers {

namespace asio = boost::asio;

AccountGateTimings AccountGateTimings::scaled(double scale) const {
  AccountGateTimings t = *this;
  if (scale > 0.0 && scale < 1.0) t.message_body = scale_wait(message_body, scale);
  return t;
}

std::shared_ptr<AccountGateState> make_account_gate_state(std::shared_ptr<const AccountBrokerSettings> settings,
                                                          double duration_scale, core::Clock& clock,
                                                          const core::DiagOutput& diag) {
  auto state = std::make_shared<AccountGateState>();
  state->settings = std::move(settings);
  state->clock = &clock;
  state->diag = &diag;
  const AccountClientTimings client_timings = AccountClientTimings{}.scaled(duration_scale);
  state->forward = [client_timings, &clock](AccountForwardRequest request) {
    return forward_account_request(std::move(request), clock, client_timings);
  };
  state->timings = AccountGateTimings{}.scaled(duration_scale);
  state->voice_responder = [limits = VoiceRelayLimits{}.scaled(duration_scale), &clock](
                                const http::Request& request, AccountVoiceHandOff hand_off) {
    return account_voice_upgrade_reply(request, std::move(hand_off), clock, limits);
  };
  return state;
}

std::optional<IdentityBinding> find_identity_binding(const std::map<std::string, Binding>& identities,
                                                     const records::AuthSession& session) {
  std::string key = session.provider + ":" + session.sub;
  if (auto it = identities.find(key); it != identities.end()) return IdentityBinding{std::move(key), &it->second};
  if (session.provider != kMobilePairingProvider) return std::nullopt;
  auto wildcard = identities.find(std::string(kMobilePairingWildcardKey));
  if (wildcard == identities.end()) return std::nullopt;
  return IdentityBinding{wildcard->first, &wildcard->second};
}

namespace {

// The gate's own texts: plain words, which the display sanitiser leaves as
// they are (tested), so a refusal carrying one is in its display form already.
constexpr std::string_view kGateTexts[] = {
    kGateIdentityNotConfigured, kGateRouteUnavailable,    kGateAuthenticationRequired, kGateCapabilityNotGranted,
    kGateConcurrencyLimit,      kGateVoiceOriginRequired, kGateVoiceTicketRequired,    kGateInvalidVoiceTicket,
    kGateBodyRefused,           kGateVoiceOutOfBounds,    kGateBrokerFailed,           kGateUnavailable,
};

bool is_gate_text(std::string_view message) {
  return std::find(std::begin(kGateTexts), std::end(kGateTexts), message) != std::end(kGateTexts);
}

}  // namespace

http::Reply account_error_reply(std::uint16_t status, std::string_view message) {
  std::string body;
  body.reserve(message.size() + 12);
  json::Writer writer(body);
  writer.begin_object();
  writer.plain_key("error");
  writer.string(message);
  writer.end_object();
  http::Reply reply = http::json_reply(std::move(body), status);
  reply.headers.set("cache-control", "no-store");
  reply.display_sanitized = is_gate_text(message);
  return reply;
}

asio::awaitable<http::Reply> account_gate_unavailable(http::Request&) {
  co_return account_error_reply(500, kGateUnavailable);
}

namespace {

constexpr std::string_view kVoiceSessionsPrefix = "/api/collection/voice/sessions/";
constexpr std::string_view kMobileTransportAuthSuffix = "/mobile-transport-auth";

// POST /api/collection/voice/sessions/{uuid}/mobile-transport-auth, the id in
// any of the UUID's text forms and nothing more in the path.
bool is_mobile_transport_auth_path(std::string_view path) {
  if (std::count(path.begin(), path.end(), '/') != 6) return false;
  if (!path.starts_with(kVoiceSessionsPrefix) || !path.ends_with(kMobileTransportAuthSuffix)) return false;
  if (path.size() < kVoiceSessionsPrefix.size() + kMobileTransportAuthSuffix.size()) return false;
  const std::size_t id_length = path.size() - kVoiceSessionsPrefix.size() - kMobileTransportAuthSuffix.size();
  return core::is_uuid_text(path.substr(kVoiceSessionsPrefix.size(), id_length));
}

LocalRoute classify_get(std::string_view path) {
  if (path == "/api/auth/me" || path == "/api/auth/exposure") return LocalRoute::open;
  if (path == "/api/pairing/check-code" || path == "/api/pairing/devices") return LocalRoute::needs_identity;
  if (path.size() < 4 || !path.starts_with("/api")) {
    return path.ends_with(kMobileTransportAuthSuffix) ? LocalRoute::needs_identity : LocalRoute::open;
  }
  return LocalRoute::no;
}

LocalRoute classify_post(std::string_view path) {
  if (path == "/auth/logout") return LocalRoute::open;
  if (path == "/api/pairing/approve" || path == "/api/pairing/deny" || path == "/api/pairing/revoke") {
    return LocalRoute::needs_identity;
  }
  if (is_mobile_transport_auth_path(path)) return LocalRoute::needs_identity;
  return LocalRoute::no;
}

std::int64_t unix_seconds(const core::DateTime& t) { return t.seconds.time_since_epoch().count(); }

std::int64_t wall_seconds(const core::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

bool is_message_route(const Route& route) {
  return route.method == "POST" &&
         (route.path == "/api/messages" || route.path == "/api/messages/steer" || route.path == "/api/messages/stream");
}

bool has_capability(const Binding& binding, std::string_view capability) {
  return std::find(binding.capabilities.begin(), binding.capabilities.end(), capability) != binding.capabilities.end();
}

// Whether the comma-separated header lists `token`, ignoring ASCII case.
bool header_lists(const http::Request& request, std::string_view name, std::string_view token) {
  for (std::string_view value : request.headers.get_all(name)) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (http::iequals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c > 0x20 && c < 0x7f); });
}

// The WebSocket upgrade check's own refusals: the method, the handshake
// headers, then whether this connection can be handed over at all.
std::optional<http::Reply> upgrade_refusal(const http::Request& request) {
  if (request.method != "GET") {
    http::Reply reply = http::text_reply(405, "Method Not Allowed");
    reply.headers.set("allow", "GET");
    return reply;
  }
  if (!header_lists(request, "connection", "upgrade") || !header_lists(request, "upgrade", "websocket") ||
      request.headers.get("sec-websocket-version") != std::optional<std::string_view>("13") ||
      !request.headers.contains("sec-websocket-key")) {
    return http::text_reply(400, "Expected a WebSocket upgrade request");
  }
  if (!request.websocket_upgrade_requested || request.version != 11) {
    http::Reply reply = http::text_reply(426, "Upgrade Required");
    reply.headers.set("upgrade", "websocket");
    return reply;
  }
  return std::nullopt;
}

// The voice transport's admission: the trusted-origin marker, the ticket in
// the subprotocol, then a real upgrade.
std::expected<AccountVoiceUpgrade, http::Reply> check_voice_upgrade(const http::Request& request,
                                                                    const records::AuthSession& session) {
  if (request.extension<auth::VoiceTransportOrigin>() == nullptr) {
    return std::unexpected(account_error_reply(403, kGateVoiceOriginRequired));
  }
  const auto values = request.headers.get_all("sec-websocket-protocol");
  if (values.size() != 1 || values.front().size() != kVoiceProtocolLength || !visible_ascii_or_tab(values.front())) {
    return std::unexpected(account_error_reply(403, kGateVoiceTicketRequired));
  }
  const std::string_view value = values.front();
  if (!value.starts_with(kVoiceProtocolPrefix) || !core::is_uuid_text(value.substr(kVoiceProtocolPrefix.size()))) {
    return std::unexpected(account_error_reply(403, kGateInvalidVoiceTicket));
  }
  if (auto refusal = upgrade_refusal(request)) return std::unexpected(std::move(*refusal));
  return AccountVoiceUpgrade{std::string(value), unix_seconds(session.expires_at)};
}

// The whole body, at most `bound` bytes, within `window` from now; nothing
// when it is longer, unreadable or too slow.
asio::awaitable<std::optional<std::string>> collect_body(const AccountGateState& state, http::Request& request,
                                                         std::size_t bound, core::Clock::Duration window) {
  if (request.body_deferred() && !request.body_loaded() && !request.body_limit_exceeded()) {
    request.set_body_limit(std::min(request.body_limit(), bound));
    const core::Clock::MonoTime deadline = state.clock->mono_now() + window;
    auto loaded = co_await core::before_deadline(request.load_body(), *state.clock, deadline);
    if (!loaded || loaded->has_value()) co_return std::nullopt;
  }
  if (request.body_limit_exceeded() || request.body.size() > bound) co_return std::nullopt;
  co_return std::move(request.body);
}

std::string voice_envelope(std::string_view body, std::int64_t expires_at, const std::optional<std::string>& ticket) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["body_base64"] = core::base64_encode(body);
  envelope["expires_at"] = expires_at;
  envelope["ticket"] = ticket ? nlohmann::json(*ticket) : nlohmann::json(nullptr);
  return envelope.dump();
}

// The reply the client gets for what the broker client produced.
http::Reply answer_of(const AccountGateState& state, const http::Request& request, AccountReply reply) {
  if (auto* buffered = std::get_if<http::Reply>(&reply)) return std::move(*buffered);
  if (auto* stream = std::get_if<AccountStreamReply>(&reply)) return std::move(stream->reply);
  auto& hand_off = std::get<AccountVoiceHandOff>(reply);
  if (state.voice_responder) return state.voice_responder(request, std::move(hand_off));
  core::DiagLine("WARN").text(kGateBrokerFailedEvent).kv("error", "voice relay is not available").emit(*state.diag);
  boost::system::error_code ignored;
  hand_off.connection.close(ignored);
  hand_off.permit.release();
  return account_error_reply(502, kGateBrokerFailed);
}

// What an admitted request needs beyond the request itself.
struct Admission {
  const Route* route = nullptr;
  IdentityBinding identity;
  std::string target;
  std::optional<AccountVoiceUpgrade> voice;
};

// Who may have a contract route relayed: the route, the caller, the identity
// and the capability, refused in that order.
std::expected<Admission, http::Reply> admit(const AccountGateState& state, const http::Request& request,
                                            std::string target) {
  const Route* route = match_contract_route(request.method, target);
  if (route == nullptr) return std::unexpected(account_error_reply(404, kGateRouteUnavailable));
  const auto* session = request.extension<records::AuthSession>();
  if (session == nullptr) return std::unexpected(account_error_reply(401, kGateAuthenticationRequired));
  auto identity = find_identity_binding(state.settings->identities, *session);
  if (!identity) return std::unexpected(account_error_reply(403, kGateIdentityNotConfigured));
  if (!has_capability(*identity->binding, route->capability)) {
    return std::unexpected(account_error_reply(403, kGateCapabilityNotGranted));
  }
  return Admission{route, std::move(*identity), std::move(target), std::nullopt};
}

// The body within its bounds, wrapped in the envelope for a voice route.
asio::awaitable<std::expected<std::string, http::Reply>> relayed_body(const AccountGateState& state,
                                                                      http::Request& request,
                                                                      const Admission& admission) {
  const bool messages = is_message_route(*admission.route);
  auto body = co_await collect_body(state, request, messages ? kGateMessageBodyLimit : kGateBodyLimit,
                                    messages ? state.timings.message_body : state.timings.other_body);
  if (!body) co_return std::unexpected(account_error_reply(413, kGateBodyRefused));
  if (!admission.route->capability.starts_with(kVoiceCapabilityPrefix)) co_return std::move(*body);
  const auto& session = *request.extension<records::AuthSession>();
  const std::int64_t now = wall_seconds(*state.clock);
  const std::int64_t session_expiry = unix_seconds(session.expires_at);
  if (body->size() > kGateBodyLimit || session_expiry <= now) {
    co_return std::unexpected(account_error_reply(403, kGateVoiceOutOfBounds));
  }
  std::optional<std::string> ticket;
  if (admission.voice) ticket = admission.voice->subprotocol.substr(kVoiceProtocolPrefix.size());
  co_return voice_envelope(*body, std::min(now + kVoiceWindowSeconds, session_expiry), ticket);
}

// The hand-off, and the one answer to every failure of the client.
asio::awaitable<http::Reply> hand_off(const AccountGateState& state, const http::Request& request, Admission admission,
                                      std::string body, core::SemaphorePermit permit) {
  AccountForwardRequest forward{state.settings,
                                std::move(admission.identity.key),
                                admission.identity.binding->principal,
                                admission.route->capability,
                                request.method,
                                std::move(admission.target),
                                std::move(body),
                                admission.route->streaming == "sse",
                                std::move(admission.voice),
                                std::move(permit)};
  AccountForwardResult result = co_await state.forward(std::move(forward));
  if (result) co_return answer_of(state, request, std::move(*result));
  core::DiagLine("WARN")
      .text(kGateBrokerFailedEvent)
      .kv("error", redaction::redact_text(result.error(), redaction::PathPolicy::None, true).text)
      .emit(*state.diag);
  co_return account_error_reply(502, kGateBrokerFailed);
}

// The gate's answer to GET /api/account-mode: what the caller may do here.
http::Reply account_mode_answer(const AccountGateState& state, const http::Request& request) {
  const auto* session = request.extension<records::AuthSession>();
  if (session == nullptr) return account_error_reply(401, kGateAuthenticationRequired);
  auto identity = find_identity_binding(state.settings->identities, *session);
  if (!identity) return account_error_reply(403, kGateIdentityNotConfigured);
  nlohmann::json answer = nlohmann::json::object();
  answer["desired_capabilities"] = identity->binding->capabilities;
  answer["label"] = identity->binding->label;
  answer["mode"] = "owner_account";
  http::Reply reply = http::json_value_reply(answer);
  reply.headers.set("cache-control", "no-store");
  return reply;
}

bool has_bound_identity(const AccountGateState& state, const http::Request& request) {
  const auto* session = request.extension<records::AuthSession>();
  return session != nullptr && find_identity_binding(state.settings->identities, *session).has_value();
}

// Path and query as received; "/" for an empty path.
std::string request_target(const http::Request& request, std::string_view path) {
  std::string target(path);
  if (request.has_query()) {
    target += '?';
    target += request.query();
  }
  return target;
}

}  // namespace

LocalRoute classify_local_route(std::string_view method, std::string_view path) {
  if (method == "GET") return classify_get(path);
  if (method == "POST") return classify_post(path);
  return LocalRoute::no;
}

asio::awaitable<http::Reply> account_gate_middleware(const AccountGateState& state, http::Request& request,
                                                     http::Next next) {
  const std::string_view path = request.path().empty() ? std::string_view("/") : request.path();
  switch (classify_local_route(request.method, path)) {
    case LocalRoute::open:
      co_return co_await next(request);
    case LocalRoute::needs_identity:
      if (!has_bound_identity(state, request)) co_return account_error_reply(403, kGateIdentityNotConfigured);
      co_return co_await next(request);
    case LocalRoute::no:
      break;
  }
  if (request.method == "GET" && path == "/api/account-mode") co_return account_mode_answer(state, request);
  auto admission = admit(state, request, request_target(request, path));
  if (!admission) co_return std::move(admission.error());
  auto permit = state.settings->admission->try_acquire();
  if (!permit) co_return account_error_reply(429, kGateConcurrencyLimit);
  if (admission->route->streaming == "web_socket") {
    auto voice = check_voice_upgrade(request, *request.extension<records::AuthSession>());
    if (!voice) co_return std::move(voice.error());
    admission->voice = std::move(*voice);
  }
  auto body = co_await relayed_body(state, request, *admission);
  if (!body) co_return std::move(body.error());
  co_return co_await hand_off(state, request, std::move(*admission), std::move(*body), std::move(*permit));
}

http::Middleware account_gate_layer(std::shared_ptr<const AccountGateState> state) {
  return [state = std::move(state)](http::Request& request, http::Next next) {
    return account_gate_middleware(*state, request, next);
  };
}

}  // namespace ombrel::brokers
