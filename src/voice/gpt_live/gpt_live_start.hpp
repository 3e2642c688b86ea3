#pragma once

// POST /api/collection/voice/sessions: the ChatGPT voice (GPT-Live) start.
// The service checks the caller and the offer, stages the call in the
// broker's registry and hands the offer to the GPT-Live backend, which
// answers it. Each refusal at a named stage is reported as one structured
// event (stage, elapsed bucket, request id, acknowledgement category) that
// the voice diagnostics collector writes; the replies stay uniform.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/time/clock.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "records/auth/auth_session.hpp"
#include "voice/broker/broker_state.hpp"

namespace ombrel::voice {

inline constexpr std::size_t kVoiceOfferBodyLimit = 20480;
inline constexpr std::string_view kGptLiveCodexHomeVar = "OM_GPT_LIVE_CODEX_HOME";

// The start's body. Undeclared and repeated keys are refused.
struct Offer {
  std::string sdp;
  std::string voice;
  std::string language;
  std::string style = "natural";
  std::string pace = "natural";
  bool delegation = false;
  std::optional<VoiceScope> scope;
  std::optional<AppView> app_view;
  bool takeover = false;
  std::optional<VoiceLocation> location;
};

// The offer, or nothing when the body is not one (bad JSON, an undeclared,
// repeated or missing key, a wrong type, a malformed scope, view or place).
std::optional<Offer> parse_voice_offer(std::string_view body);

// The checks the offer's values must pass before anything is staged.
bool voice_offer_acceptable(const Offer& offer);

// The stage (and acknowledgement category) a backend start that failed at
// progress `code` is reported under.
struct GptLiveFailureStage {
  std::string_view stage;
  std::optional<std::string_view> ack_category;
};
GptLiveFailureStage gpt_live_progress_stage(std::uint8_t code);

// "lt_1s", "1_5s", "5_15s", "15_45s" or "ge_45s" (a negative time counts as 0).
std::string_view voice_elapsed_bucket(core::Clock::Duration elapsed);

// The refused-start event: WARN, target "voice_broker", message "voice
// session unavailable", fields stage, elapsed_bucket, request_id (a
// formatted value) and, for "start_realtime_ack" only, ack_category
// ("unclassified" when none is given).
void report_voice_start_failure(std::string_view stage, std::optional<std::string_view> ack_category,
                                core::Clock::Duration elapsed, const std::string& request_id);

// The backend's account status: a permit of two within 3 s, the call within
// 20 s. Success fills the cache, failure empties it.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_gpt_live_account_status(
    VoiceBrokerState& state);

// True when OM_GPT_LIVE_CODEX_HOME names an absolute folder (created 0700
// with its missing parents when needed) in which "auth.json" cannot be
// examined. False when unset, relative, or when the folder cannot be made.
bool gpt_live_sign_in_required(const VoiceBrokerState& state);

// The start itself, with the gate's answer as the route saw it.
boost::asio::awaitable<http::Reply> start_gpt_live_session(const std::shared_ptr<VoiceBrokerState>& state,
                                                           const records::AuthSession& caller,
                                                           http::Request& request, bool gate_passed);

// The route: a gated start holds the start flag and runs under the route's
// limit; an ungated one fails at its gate at once.
boost::asio::awaitable<http::Reply> start_realtime_voice_session(const std::shared_ptr<VoiceBrokerState>& state,
                                                                 http::Request& request);

}  // namespace ombrel::voice
