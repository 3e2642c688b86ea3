#pragma once

// One live voice call's shared state: the chat it is bound to, its owner and
// scope, the event ring, frames, pending confirmations, location and the
// live flag. The voice routes, the tool server, the hand-off worker and the
// quick-answer tasks share it by reference; the registries of live calls
// (live_calls.hpp) hold it weakly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/time/clock.hpp"
#include "core/async/reply_slot.hpp"
#include "core/async/async_mutex.hpp"
#include "http/reply.hpp"
#include "json/held_value.hpp"
#include "records/auth/auth_session.hpp"
#include "records/work/chat.hpp"
#include "store/handle.hpp"
#include "voice/voice_settings.hpp"

namespace ombrel::voice {

// How long a call stays live after it was opened (scaled in black-box tests).
inline constexpr std::chrono::seconds kVoiceSessionLife{900};
// The event ring keeps the newest this many events.
inline constexpr std::size_t kVoiceEventRingSize = 256;

struct VoiceLocation {
  double lat = 0;
  double lon = 0;
  friend bool operator==(const VoiceLocation&, const VoiceLocation&) = default;
};

// A call bound to one chat, or a global call working in the owner's
// coordinator chat.
struct VoiceScope {
  enum class Kind : std::uint8_t { chat, global };
  Kind kind = Kind::global;
  // Both set for a chat scope, empty for a global one.
  std::string session_id;
  std::string agent_id;

  bool is_chat() const { return kind == Kind::chat; }
  friend bool operator==(const VoiceScope&, const VoiceScope&) = default;
};

// What the client shows.
struct AppView {
  std::string page;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::optional<VoiceLocation> location;
  friend bool operator==(const AppView&, const AppView&) = default;
};

// The chat a call works in.
struct VoiceChatBinding {
  std::string session_id;
  std::string agent_id;
  std::string agent_name;
  std::string name;
  // "chat" or "global".
  std::string mode;
  friend bool operator==(const VoiceChatBinding&, const VoiceChatBinding&) = default;
};

struct RecentHandoff {
  std::vector<std::string> texts;
  std::optional<std::chrono::steady_clock::time_point> finished_at;
};

// A screen, camera or photo frame as the call keeps it.
struct StoredVoiceFrame {
  std::string data_url;
  std::optional<std::string> source;
  std::uint64_t age_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::chrono::steady_clock::time_point captured_at{};
};

// Guarded by VoiceSession::state_lock.
struct VoiceEventState {
  // {"event": ..., "sequence": n}, oldest first, and beside each entry its
  // compact text, which is what a poll writes; only append_voice_event
  // writes `events`, `event_texts` and `sequence`.
  std::deque<json::HeldValue> events;
  std::deque<std::string> event_texts;
  std::uint64_t sequence = 0;
  std::optional<records::Message> last_user_message;
  std::optional<RecentHandoff> recent_handoff;
  std::set<std::string> seen_handoff_ids;
  // Meaningful only while last_user_message is set.
  bool user_saved_by_transcript = false;
  bool user_saved_by_handoff = false;
  bool skip_assistant_transcript = false;
};

// Guarded by VoiceSession::frame_lock.
struct VoiceFrames {
  std::optional<StoredVoiceFrame> live_frame;
  std::optional<StoredVoiceFrame> photo_frame;
  std::uint64_t frame_sequence = 0;
};

// Guarded by VoiceSession::location_lock. `place_name` means something only
// while `location` is set.
struct VoicePlace {
  std::optional<VoiceLocation> location;
  std::optional<std::string> place_name;
};

// A handled voice tool request: the request as received, its result, and
// the result as written (what a retry's reply carries, so that a retry
// copies and writes no value).
struct VoiceToolRecord {
  json::HeldValue request;
  json::HeldValue result;
  std::string result_text;
};

class VoiceSession {
 public:
  struct Init {
    std::string id;
    VoiceChatBinding binding;
    records::AuthSession owner;
    VoiceScope scope;
    std::chrono::steady_clock::time_point expires_at{};
    store::StoreHandle store;
    AppView app_view;
  };

  // `clock`: the clock `expires_at` is on, which the call's liveness reads.
  VoiceSession(Init init, const core::Clock& clock);
  VoiceSession(const VoiceSession&) = delete;
  VoiceSession& operator=(const VoiceSession&) = delete;

  const std::string& id() const { return id_; }
  const VoiceChatBinding& binding() const { return binding_; }
  const records::AuthSession& owner() const { return owner_; }
  const VoiceScope& scope() const { return scope_; }
  std::chrono::steady_clock::time_point expires_at() const { return expires_at_; }
  const core::Clock& clock() const { return clock_; }
  const store::StoreHandle& store() const { return store_; }
  // Who the call acts for: the identity the chat send path takes from the
  // owner (its subject).
  const std::string& actor() const { return actor_; }
  // The chat and agent of the binding: a run of another chat never reaches
  // this call.
  const std::string& chat_session_id() const { return binding_.session_id; }
  const std::string& agent_id() const { return binding_.agent_id; }

  bool active() const { return active_.load(std::memory_order_acquire); }
  void deactivate() { active_.store(false, std::memory_order_release); }

  // Unset means a GPT-Live call (provider openai).
  std::optional<VoiceProvider> provider() const;
  // Sets the provider once; false (and no change) when it was already set.
  bool set_provider(VoiceProvider provider);

  // An asynchronous mutex over `state` (events, sequence and the hand-off
  // bookkeeping).
  core::AsyncMutex state_lock;
  VoiceEventState state;

  core::AsyncMutex app_view_lock;
  AppView app_view;

  // Held only for a copy or a replace, never across a wait.
  std::mutex frame_lock;
  VoiceFrames frames;

  // Serialises the acceptance of hand-off requests.
  core::AsyncMutex handoff_lock;
  // At most one chat run per call at a time.
  core::Semaphore run_slot{1};

  // Tool requests waiting for the user's decision, by request id.
  core::AsyncMutex pending_lock;
  std::unordered_map<std::string, core::ReplySlotSender<bool>> pending_confirmations;

  // Tool requests already handled, by request id. A record never changes
  // once stored: a reply may still be reading one after the lock is let go.
  core::AsyncMutex tool_lock;
  std::map<std::string, std::shared_ptr<const VoiceToolRecord>> tool_requests;

  // Held only for a compare, copy or replace.
  std::mutex location_lock;
  VoicePlace place;

 private:
  const std::string id_;
  const VoiceChatBinding binding_;
  const records::AuthSession owner_;
  const std::string actor_;
  const VoiceScope scope_;
  const std::chrono::steady_clock::time_point expires_at_;
  const core::Clock& clock_;
  const store::StoreHandle store_;
  std::atomic<bool> active_{true};
  // -1 unset, else the VoiceProvider's value.
  std::atomic<int> provider_{-1};
};

// --- readers of request bodies (JSON null counts as absent) ---

std::expected<VoiceProvider, std::string> read_voice_provider(const nlohmann::json& value);
std::expected<VoiceScope, std::string> read_voice_scope(const nlohmann::json& value);
std::expected<VoiceLocation, std::string> parse_voice_location(const nlohmann::json& value);
std::expected<std::optional<VoiceLocation>, std::string> parse_optional_voice_location(const nlohmann::json* value);
std::expected<AppView, std::string> read_app_view(const nlohmann::json& value);
// An absent or null "app_view" is the empty view.
std::expected<AppView, std::string> read_optional_app_view(const nlohmann::json* value);
// The style or pace of a call-start body: default_voice_style() when absent.
std::expected<std::string, std::string> read_voice_style(const nlohmann::json* value);

// "natural": the default of both the style and the pace.
std::string default_voice_style();

// The page check of validate_app_view, the part that needs no store: the
// page is at most 64 bytes of ASCII letters, digits, space, "-" and "_".
bool app_view_page_valid(std::string_view page);

// The reply of a call start whose profile voice belongs to another provider
// than the one asked for (none: the voice belongs to no known provider).
// 409 {"error": ..., "provider": name}.
http::Reply voice_provider_changed_error(std::optional<VoiceProvider> profile_provider);

// --- liveness and events ---

// True while the call may act, tested in this order: the live flag, the
// monotonic clock before the call's expiry, the wall clock before the
// owner's expiry, the feature switch (OM_GPT_LIVE_VOICE_ENABLED exactly
// "true", as start-up read it).
bool live_voice_enabled(const VoiceSession& session, bool feature_enabled,
                        std::chrono::steady_clock::time_point mono_now,
                        std::chrono::system_clock::time_point wall_now);
// The same, now on the call's own clock.
bool live_voice_enabled(const VoiceSession& session, bool feature_enabled);

// Appends {"event": event, "sequence": n} to the ring under the state lock,
// dropping the oldest beyond 256.
boost::asio::awaitable<void> push_voice_event(VoiceSession& session, nlohmann::json event);
// The same step on an already locked state (the ring's only writer).
void append_voice_event(VoiceEventState& state, nlohmann::json event);

// Ends the call: the live flag goes down, both frames are dropped, and the
// pending confirmations are dropped (their waiters see the channel closed)
// when the pending lock is free at once.
void reset_voice_call_state(VoiceSession& session);

}  // namespace ombrel::voice
