#pragma once

// What the calls work with, held once: the voice service builds one room
// when its routes are registered, and every call start, credential, tool
// request, hand-off, quick answer and progress report reaches the broker,
// the chat's send path, the session routines and the quick workers through
// it.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "chat/routes/routes.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "sessions/session_records.hpp"
#include "store/commit.hpp"
#include "voice/broker/broker_state.hpp"
#include "calls/voice_opening.hpp"
#include "voice/gpt_live/gpt_live_backend.hpp"
#include "voice/providers/provider_credential.hpp"
#include "voice/session/voice_session.hpp"
#include "voice/session/voice_work.hpp"

namespace ombrel::voice {
class VoicePlaces;
}

namespace ombrel::calls {

inline constexpr std::chrono::seconds kVoiceConfirmationWindow{120};
inline constexpr std::chrono::seconds kDirectStartLimit{70};

// A provider credential for a call, or why there is none. `setup` is the
// Gemini Live setup the token is bound to; null for xai.
using DirectCredentialResolver =
    std::function<boost::asio::awaitable<std::expected<voice::ProviderCredential, voice::ProviderFailure>>(
        voice::VoiceProvider provider, nlohmann::json setup)>;

// Starts the hand-off queue worker of a new call (run_voice_handoff_queue
// in service).
using DirectQueueWorkerStarter =
    std::function<void(boost::asio::any_io_executor executor, std::shared_ptr<voice::VoiceSession> session,
                       std::shared_ptr<voice::VoiceQueue> receiver)>;

struct CallsRoom {
  // The broker's clock: sleeps, deadlines and the repeat window of the
  // hand-offs, the quick worker's timing, stamps of stored answers.
  core::Clock* clock = nullptr;
  // Where the calls' diagnostic lines go; required.
  const core::DiagOutput* diag = nullptr;

  // The session routines (store, committer) and the chat send path with its
  // service; the send path's clock times the confirmation window.
  sessions::SessionsContext sessions;
  chat::ChatSendDeps send;

  // The quick worker, for quick answers and cards.
  voice::QuickWorkerPort quick_worker;
  // Commits to the store the calls' sessions hold.
  store::Committer committer;
  // OM_GPT_LIVE_VOICE_ENABLED as start-up read it.
  bool live_voice_feature = false;

  // The hand-offs' waits; the watch limit is scaled where the service is
  // built.
  core::Clock::Duration poll_interval = std::chrono::milliseconds(300);
  core::Clock::Duration watch_limit = std::chrono::seconds(600);
  core::Clock::Duration run_slot_wait = std::chrono::seconds(10);
  // How long the person has to confirm a change (on send.clock).
  core::Clock::Duration confirmation_window = kVoiceConfirmationWindow;

  // The direct calls: the broker, how a call is opened, the provider
  // credentials and the hand-off queue worker.
  std::shared_ptr<voice::VoiceBrokerState> broker;
  VoiceOpening opening;
  DirectCredentialResolver resolve_credential;
  DirectQueueWorkerStarter start_queue_worker;
  // The same worker awaited where it runs: what a scoped ChatGPT voice call
  // runs its queue with.
  voice::GptLiveSessionDeps::RunHandoffQueue run_queue_worker;
  // Keeps and names the call's position; none: the offer's location is
  // not kept.
  std::shared_ptr<voice::VoicePlaces> places;
  // How long a start may take (on the broker's clock) before it is given up.
  std::chrono::steady_clock::duration start_limit = kDirectStartLimit;
};

}  // namespace ombrel::calls
