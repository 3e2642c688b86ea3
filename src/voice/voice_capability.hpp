#pragma once

// GET /api/collection/voice/capability: what the client may offer before it
// shows any voice control. Which direct providers have a credential source
// (for an allowed caller only), whether ChatGPT voice could start for this
// caller and, if not, why. A report: it changes no call, but runs the sweep
// first so that it counts only live calls.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/routing/router.hpp"
#include "voice/broker/broker_state.hpp"

namespace ombrel::voice {

// The GPT-Live side of the report, present when a GPT-Live backend is
// installed.
struct GptLiveCapabilityProbe {
  // The backend's account status asked afresh; true when obtained.
  std::function<boost::asio::awaitable<bool>()> fetch_account_status;
  // The GPT-Live account home is configured but not signed in.
  std::function<bool()> sign_in_required;
};

// Asked at each request; none (or an empty function) while no backend is
// installed, as in the service as built.
using GptLiveCapabilitySource = std::function<std::optional<GptLiveCapabilityProbe>()>;

// The probe over the broker's own GPT-Live slot, offered while a backend is
// installed: the account status through the slot's permits and cache, and
// the sign-in check of OM_GPT_LIVE_CODEX_HOME.
GptLiveCapabilitySource gpt_live_capability_source(std::shared_ptr<VoiceBrokerState> state);

// 200 {"providers"? , "supported", "eligible", "enabled", "gate_configured",
// "authenticated", "upstream_auth_status", "auth_status", "usage_status",
// "reason"} in that order.
boost::asio::awaitable<http::Reply> get_voice_capability(const std::shared_ptr<VoiceBrokerState>& state,
                                                         http::Request& request,
                                                         const GptLiveCapabilitySource& gpt_live);

// The route, marked for the owner broker's route set.
void register_voice_capability_route(http::Router& router, std::shared_ptr<VoiceBrokerState> state,
                                     GptLiveCapabilitySource gpt_live = {});

}  // namespace ombrel::voice
