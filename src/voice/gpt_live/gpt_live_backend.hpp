#pragma once

// What the ChatGPT voice (GPT-Live) start hands its offer to: a backend that
// knows the signed-in account and turns a WebRTC offer into a running call.
// The service installs none; the slot in the broker state stays empty, and
// every start that passes the gate is refused at the backend stage. Tests
// install a fake.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async/async_mutex.hpp"
#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"
#include "core/error.hpp"
#include "json/held_value.hpp"
#include "records/auth/auth_session.hpp"
#include "voice/direct/direct_call.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::voice {

class VoiceCallHandle;
class VoicePlaces;

// How far the backend's start got, written by the backend while the start
// waits and read by the start afterwards to name the failing stage. Codes
// 0..15 have a meaning (gpt_live_progress_stage); others count as 0.
using GptLiveProgress = std::atomic<std::uint8_t>;

inline constexpr std::uint8_t kGptLiveProgressAwaitingAck = 4;
inline constexpr std::uint8_t kGptLiveProgressAckTimeout = 14;

// The voice session a scoped call was opened with, as the opening returned it.
struct GptLiveSessionSetup {
  std::shared_ptr<VoiceSession> session;
  // The recent conversation rows of the bound chat.
  json::HeldValue history;
  // The instructions, delivery preferences included.
  std::string instructions;
  // The bound agent's own voice, which replaces the offer's.
  std::optional<std::string> profile_voice;
};

// A call the backend started: its answer and what the broker keeps of it.
struct GptLiveStarted {
  std::string sdp_answer;
  std::shared_ptr<VoiceCallHandle> handle;
};

struct GptLiveStartArgs {
  std::string sdp;
  std::string voice;
  std::string language;
  json::HeldValue account_status;
  // Shared with the start for the duration of this one start.
  std::shared_ptr<GptLiveProgress> progress;
};

class GptLiveBackend {
 public:
  virtual ~GptLiveBackend() = default;
  // A call without a voice session. The failure text stays inside.
  virtual boost::asio::awaitable<std::expected<GptLiveStarted, std::string>> start(GptLiveStartArgs args) = 0;
  virtual boost::asio::awaitable<std::expected<GptLiveStarted, std::string>> start_with_session(
      GptLiveStartArgs args, GptLiveSessionSetup setup) = 0;
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> account_status() = 0;
};

struct GptLiveTimings {
  // The route's limit on the whole start and the backend start's own.
  core::Clock::Duration route_limit = std::chrono::seconds(65);
  core::Clock::Duration backend_limit = std::chrono::seconds(65);
  // How long a fetched account status is reused.
  core::Clock::Duration account_cache_life = std::chrono::seconds(30);
  // Never scaled: a provider slower than these is down.
  core::Clock::Duration account_permit_wait = std::chrono::seconds(3);
  core::Clock::Duration account_status_limit = std::chrono::seconds(20);

  // The two start limits and the cache life times OMBREL_TEST_DURATION_SCALE.
  static GptLiveTimings scaled(double scale);
};

// What a scoped start needs of the chat side, which sits above the broker:
// filled where the service is assembled. Empty: scoped starts answer 503.
struct GptLiveSessionDeps {
  using OpenSession = std::function<boost::asio::awaitable<core::Result<GptLiveSessionSetup>>(
      std::string call_id, records::AuthSession owner, VoiceScope scope, AppView view)>;
  using RunHandoffQueue =
      std::function<boost::asio::awaitable<void>(std::shared_ptr<VoiceSession>, std::shared_ptr<VoiceQueue>)>;
  OpenSession open_session;
  RunHandoffQueue run_handoff_queue;
  // Where the offer's location goes; none: it is not kept.
  std::shared_ptr<VoicePlaces> places;
};

struct CachedAccountStatus {
  core::Clock::MonoTime fetched_at{};
  json::HeldValue status;
};

// The GPT-Live part of the broker state.
struct GptLiveSlot {
  std::shared_ptr<GptLiveBackend> backend;
  // One GPT-Live start at a time past its permit.
  core::AsyncMutex start_lock;
  core::Semaphore account_status_permits{2};
  std::mutex account_cache_lock;
  std::optional<CachedAccountStatus> account_cache;
  GptLiveTimings timings;
  GptLiveSessionDeps deps;
};

}  // namespace ombrel::voice
