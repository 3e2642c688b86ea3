#include "voice/voice_capability.hpp"

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "json/writer.hpp"
#include "redaction/registry.hpp"
#include "voice/gpt_live/gpt_live_start.hpp"
#include "voice/providers/provider_status.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCapabilityMissingAuthSession = "Missing request extension: AuthSession";

// The registered calls `owner` holds, counted under the registry's lock.
asio::awaitable<std::size_t> count_owner_calls(VoiceBrokerState& state, const std::string& owner) {
  LockedVoiceCalls calls = co_await state.lock_calls();
  std::size_t count = 0;
  for (const auto& [id, entry] : *calls) {
    if (entry.owner == owner) ++count;
  }
  co_return count;
}

asio::awaitable<nlohmann::ordered_json> providers_json(const std::shared_ptr<VoiceBrokerState>& state) {
  std::map<std::string, VoiceProviderStatus> statuses;
  if (auto providers = state->providers()) {
    statuses = co_await core::blocking(providers->blocking(), [providers] { return voice_provider_status(*providers); });
  } else {
    // No credentials attached: nothing could be resolved.
    statuses = {{"gemini", {}}, {"xai", {}}};
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [name, status] : statuses) {
    // The reply passes the boundary unchanged (its key order is part of the
    // report), so the one text that did not start here is redacted here, by
    // the boundary's own rules.
    if (status.error) status.error = redaction::redact_display_text(std::move(*status.error));
    out[name] = voice_provider_status_json(status);
  }
  co_return out;
}

asio::awaitable<bool> gpt_live_account_status_obtained(std::shared_ptr<VoiceBrokerState> state) {
  co_return (co_await fetch_gpt_live_account_status(*state)).has_value();
}

}  // namespace

GptLiveCapabilitySource gpt_live_capability_source(std::shared_ptr<VoiceBrokerState> state) {
  return [state = std::move(state)]() -> std::optional<GptLiveCapabilityProbe> {
    // Read at each request: nothing in the service installs a backend.
    if (!state->gpt_live().backend) return std::nullopt;
    return GptLiveCapabilityProbe{[state] { return gpt_live_account_status_obtained(state); },
                                  [state] { return gpt_live_sign_in_required(*state); }};
  };
}

asio::awaitable<http::Reply> get_voice_capability(const std::shared_ptr<VoiceBrokerState>& state,
                                                  http::Request& request, const GptLiveCapabilitySource& gpt_live) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, std::string(kCapabilityMissingAuthSession));
  const bool authenticated = caller->provider != "dev-bypass";

  co_await sweep_voice_calls(*state);

  const bool allowed = paired_device_voice_allowed(*state, *caller);
  std::optional<GptLiveCapabilityProbe> probe;
  if (voice_gate_open(*state) && gpt_live) probe = gpt_live();
  const bool backend_ready = probe.has_value();
  bool eligible = false;
  if (backend_ready && allowed && probe->fetch_account_status) eligible = co_await probe->fetch_account_status();

  const std::size_t own_calls = co_await count_owner_calls(*state, voice_owner_key(*caller));

  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  if (allowed) reply["providers"] = co_await providers_json(state);
  const bool gate_configured = backend_ready && allowed;
  std::string_view reason = "upstream_task_execution_not_prevented";
  if (eligible) {
    reason = "consent_required_entitlement_unverified";
  } else if (gate_configured && probe->sign_in_required && probe->sign_in_required()) {
    reason = "voice_sign_in_required";
  } else if (gate_configured) {
    reason = "upstream_auth_unverified";
  }
  reply["supported"] = false;
  reply["eligible"] = eligible;
  reply["enabled"] = voice_gate_open(*state);
  reply["gate_configured"] = gate_configured;
  reply["authenticated"] = authenticated;
  reply["upstream_auth_status"] = "unverified";
  reply["auth_status"] = authenticated ? "authenticated" : "bypassed";
  reply["usage_status"] = own_calls > 0 ? "active" : "unavailable";
  reply["reason"] = reason;
  co_return http::json_reply(json::dump(reply));
}

void register_voice_capability_route(http::Router& router, std::shared_ptr<VoiceBrokerState> state,
                                     GptLiveCapabilitySource gpt_live) {
  http::RouteTraits traits;
  traits.in_owner_broker_set = true;
  // The boundary would write the report's keys in byte order; every text in
  // it is fixed or redacted above.
  traits.boundary.whole_reply = true;
  router.get("/api/collection/voice/capability",
             [state = std::move(state), gpt_live = std::move(gpt_live)](http::Request& request) {
               return get_voice_capability(state, request, gpt_live);
             },
             traits);
}

}  // namespace ombrel::voice
