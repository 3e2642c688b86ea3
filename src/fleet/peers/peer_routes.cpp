#include "fleet/peers/peer_routes.hpp"

#include <fmt/format.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "fleet/peers/peer_client.hpp"
#include "fleet/service.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"

namespace ombrel::fleet {

namespace {

using records::PeerErrorKind;

constexpr std::size_t kIdempotencyKeyLimit = 255;

bool is_visible_ascii(std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

// Only `true` itself counts: a peer that says "true" or 1 has not said it.
bool advertises_idempotent_runs(const json::Value& capabilities) {
  if (!capabilities.is_object()) return false;
  const auto features = capabilities.find("features");
  if (features == capabilities.end() || !features->is_object()) return false;
  const auto runs = features->find("runs_idempotency");
  if (runs == features->end() || !runs->is_object()) return false;
  const auto supported = runs->find("supported");
  return supported != runs->end() && supported->is_boolean() && supported->get<bool>();
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

boost::asio::awaitable<http::Reply> dm_route(std::shared_ptr<const FleetService> service, http::Request& request) {
  auto payload = http::read_json_payload<records::PeerDmRequest>(request);
  if (!payload) co_return std::move(payload.error());
  co_return peer_reply(records::peer_failure<records::PeerDmData>(
      send_peer_dm(service->peer_settings(), service->peer_agent_home(), *payload)));
}

boost::asio::awaitable<http::Reply> run_route(std::shared_ptr<const FleetService> service, http::Request& request) {
  auto payload = http::read_json_payload<records::PeerRunRequest>(request);
  if (!payload) co_return std::move(payload.error());
  auto refusal = co_await start_peer_run(service->peer_settings(), service->peer_agent_home(), *payload);
  co_return peer_reply(records::peer_failure<records::PeerRunData>(std::move(refusal)));
}

boost::asio::awaitable<http::Reply> status_route(std::shared_ptr<const FleetService> service, http::Request& request) {
  auto payload = http::read_json_payload<records::PeerRunControlRequest>(request);
  if (!payload) co_return std::move(payload.error());
  co_return peer_reply(co_await get_peer_run_status(service->peer_settings(), service->peer_agent_home(), *payload));
}

boost::asio::awaitable<http::Reply> stop_route(std::shared_ptr<const FleetService> service, http::Request& request) {
  auto payload = http::read_json_payload<records::PeerRunControlRequest>(request);
  if (!payload) co_return std::move(payload.error());
  co_return peer_reply(co_await stop_peer_run(service->peer_settings(), service->peer_agent_home(), *payload));
}

}  // namespace

std::expected<std::string, records::PeerError> validate_peer_text(std::string_view value, std::string_view field) {
  const std::string_view trimmed = core::trim(value);
  if (trimmed.empty() || trimmed.size() > kPeerTextLimit) {
    return std::unexpected(peer_error(PeerErrorKind::invalid_request,
                                      fmt::format("{} must be 1-{} UTF-8 bytes", field, kPeerTextLimit), false));
  }
  return std::string(trimmed);
}

records::PeerError send_peer_dm(const PeerSettings& settings, std::string_view agent_home,
                                const records::PeerDmRequest& request) {
  if (auto text = validate_peer_text(request.message, "message"); !text) return std::move(text.error());
  auto target = resolve_peer_target(settings, agent_home, request.peer_name, request.profile_name);
  if (!target) return std::move(target.error());
  return bot_chat_contract_gate();
}

boost::asio::awaitable<records::PeerError> start_peer_run(const PeerSettings& settings, std::string_view agent_home,
                                                          const records::PeerRunRequest& request) {
  if (auto input = validate_peer_text(request.input, "input"); !input) co_return std::move(input.error());
  const std::string_view key = core::trim(request.idempotency_key);
  if (key.empty() || key.size() > kIdempotencyKeyLimit || !is_visible_ascii(key)) {
    co_return peer_error(PeerErrorKind::invalid_request,
                         "idempotency_key must contain 1-255 visible ASCII characters", false);
  }
  auto target = resolve_peer_target(settings, agent_home, request.peer_name, request.profile_name);
  if (!target) co_return std::move(target.error());
  auto capabilities = co_await peer_get_json(settings, *target, "v1/capabilities");
  if (!capabilities) co_return std::move(capabilities.error());
  if (!advertises_idempotent_runs(*capabilities)) {
    co_return peer_error(PeerErrorKind::protocol_mismatch, "peer does not advertise idempotent asynchronous runs",
                         false);
  }
  co_return bot_chat_contract_gate();
}

boost::asio::awaitable<std::expected<records::PeerRunStatusData, records::PeerError>> control_peer_run(
    const PeerSettings& settings, std::string_view agent_home, const records::PeerRunControlRequest& request,
    bool stop) {
  const std::string run_id(core::trim(request.run_id));
  if (!is_bound_identifier(run_id)) {
    co_return std::unexpected(
        peer_error(PeerErrorKind::invalid_request, "run_id must be a bounded Tovrin identifier", false));
  }
  auto target = resolve_peer_target(settings, agent_home, request.peer_name, request.profile_name);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string path = fmt::format("v1/runs/{}{}", run_id, stop ? "/stop" : "");
  auto answer = stop ? co_await peer_post_json(settings, *target, path, json::Value::object(), settings.request_timeout)
                     : co_await peer_get_json(settings, *target, path);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::optional<std::string> peer_run_id;
  if (answer->is_object()) peer_run_id = string_member(*answer, "run_id");
  if (!peer_run_id || peer_run_id->empty()) {
    co_return std::unexpected(peer_error(PeerErrorKind::protocol_mismatch, "peer run status omitted run_id", false));
  }
  records::PeerRunStatusData data;
  data.gateway_id = peer_gateway_id(target->name);
  data.profile_name = profile_or_default(request.profile_name);
  data.run_id = std::move(*peer_run_id);
  data.status = string_member(*answer, "status").value_or("unknown");
  data.output = string_member(*answer, "output");
  data.error = string_member(*answer, "error");
  co_return data;
}

boost::asio::awaitable<std::expected<records::PeerRunStatusData, records::PeerError>> get_peer_run_status(
    const PeerSettings& settings, std::string_view agent_home, const records::PeerRunControlRequest& request) {
  co_return co_await control_peer_run(settings, agent_home, request, false);
}

boost::asio::awaitable<std::expected<records::PeerRunStatusData, records::PeerError>> stop_peer_run(
    const PeerSettings& settings, std::string_view agent_home, const records::PeerRunControlRequest& request) {
  co_return co_await control_peer_run(settings, agent_home, request, true);
}

void register_peer_routes(http::Router& router, std::shared_ptr<const FleetService> service) {
  const auto bind = http::route_binder(std::move(service));
  router.post("/api/peer/dm", bind(&dm_route));
  router.post("/api/peer/runs", bind(&run_route));
  router.post("/api/peer/runs/status", bind(&status_route));
  router.post("/api/peer/runs/stop", bind(&stop_route));
}

}  // namespace ombrel::fleet
