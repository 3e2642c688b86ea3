#pragma once

// The voice broker: one shared state through which every realtime voice call
// is admitted, registered, watched and ended. It holds the call registry
// (call id -> owner, deadline, handle), the session table (call id ->
// VoiceSession), the four call permits, the short memory of calls their owner
// replaced, and the access gates every voice route applies.
//
// Lock order: `calls` before `sessions` (lock_tables takes both so);
// `sessions` and `recently_ended` are taken only while `calls` is held or
// with no other lock held, and never across a wait. The sweep, the takeover and the end route keep `calls`
// through each awaited close, so nobody sees a half-ended call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "auth/login/sign_in_check.hpp"
#include "core/async/async_mutex.hpp"
#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"
#include "core/service_context.hpp"
#include "http/reply.hpp"
#include "records/auth/auth_session.hpp"
#include "store/handle.hpp"
#include "voice/direct/direct_call.hpp"
#include "voice/gpt_live/gpt_live_backend.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::auth {
struct AuthState;
}

namespace ombrel::voice {

class ProviderCredentials;
class DirectRelays;

// What every registered call offers the broker.
class VoiceCallHandle {
 public:
  virtual ~VoiceCallHandle() = default;
  // Ends the call: its relay and upstream connection stop and the
  // credentials it still holds are discarded.
  virtual boost::asio::awaitable<void> close() = 0;
  // True while the call is alive.
  virtual bool is_active() const = 0;
  // The receiving end of the call's voice queue, once; null afterwards.
  virtual boost::asio::awaitable<std::shared_ptr<VoiceQueue>> take_event_queue() = 0;
  // Records now as the client's last sign of life.
  virtual void mark_seen() = 0;
  // The direct call behind the handle; null for other kinds of call.
  virtual std::shared_ptr<DirectVoiceCall> as_direct_call() const { return nullptr; }
};

struct VoiceCallEntry {
  std::string owner;
  core::Clock::MonoTime expires_at{};
  std::shared_ptr<VoiceCallHandle> handle;
  // Who started the call and what admitted them, asked again at each sweep.
  records::AuthSession caller;
  auth::SignInHold sign_in;
  // The call's permit: removing the entry gives it back.
  core::SemaphorePermit permit;
};

// The one principal that may use voice besides paired phones.
struct AllowedIdentity {
  std::string provider;
  std::string sub;
  friend bool operator==(const AllowedIdentity&, const AllowedIdentity&) = default;
};

// OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY's value: {"provider": .., "sub": ..} or
// [provider, sub], nothing else; a provider among "google", "password",
// "mobile-pairing", "self-hosted-oidc", and a non-empty sub without
// surrounding white space or control characters. Nothing otherwise.
std::optional<AllowedIdentity> parse_allowed_identity(std::optional<std::string> text);

struct VoiceBrokerTimings {
  // How long a call may last, counted from its registration.
  core::Clock::Duration call_life = std::chrono::seconds(900);
  // How long a call replaced by its owner's takeover answers 410.
  core::Clock::Duration recently_ended_window = std::chrono::seconds(300);
  // How long a direct call stays active without a sign of life from its client.
  core::Clock::Duration direct_call_silence = std::chrono::seconds(60);
  // The watchdog's and the active-call counter's periods (never scaled).
  core::Clock::Duration watchdog_period = std::chrono::seconds(1);
  core::Clock::Duration counter_period = std::chrono::seconds(5);

  // The call life, the window and the direct calls' silence multiplied by
  // OMBREL_TEST_DURATION_SCALE.
  static VoiceBrokerTimings scaled(double scale);
};

inline constexpr std::size_t kVoiceCallPermits = 4;
inline constexpr std::size_t kRecentlyEndedLimit = 32;

struct RecentlyEnded {
  std::string owner;
  core::Clock::MonoTime ended_at{};
};

// The live-voice switches, read once at start-up (read_voice_settings).
struct VoiceSettings {
  // OM_GPT_LIVE_VOICE_ENABLED exactly "true": the voice switch.
  bool enabled = false;
  // OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES exactly "1".
  bool allow_paired_devices = false;
  // OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY as parse_allowed_identity reads it.
  std::optional<AllowedIdentity> allowed_identity;
  // OM_GPT_LIVE_CODEX_HOME as written (none when unset or not UTF-8).
  std::optional<std::string> gpt_live_codex_home;
};

struct VoiceBrokerSettings {
  // As start-up read them; the gates check them at every request.
  VoiceSettings voice;
  VoiceBrokerTimings timings;
  // Asked whether a call owner's sign-in still holds; none: not asked.
  std::shared_ptr<const auth::AuthState> auth;
};

// What the broker works with besides its settings; each may be missing in a
// broker built for a test (the routes that need one then answer 503).
struct VoiceBrokerParts {
  store::StoreHandle store;
  // The direct providers' credentials and their last failures.
  std::shared_ptr<ProviderCredentials> providers;
  // The running relays of xai calls and where they reach xAI.
  std::shared_ptr<DirectRelays> relays;
};

using VoiceCallTable = std::unordered_map<std::string, VoiceCallEntry>;
using VoiceSessionTable = std::unordered_map<std::string, std::shared_ptr<VoiceSession>>;

// One of the broker's tables with the guard of its lock: the table is
// reachable only while the lock is held, and the lock goes with the view.
template <class Table>
class LockedTable {
 public:
  LockedTable(core::AsyncMutex::Guard guard, Table& table) : guard_(std::move(guard)), table_(&table) {}

  Table& operator*() const { return *table_; }
  Table* operator->() const { return table_; }

 private:
  core::AsyncMutex::Guard guard_;
  Table* table_;
};
using LockedVoiceCalls = LockedTable<VoiceCallTable>;
using LockedVoiceSessions = LockedTable<VoiceSessionTable>;

// Both tables, taken in the one order every holder of both keeps: calls,
// then sessions.
struct LockedVoiceTables {
  LockedVoiceCalls calls;
  LockedVoiceSessions sessions;
};

// Held while a call start runs; a second start meanwhile is refused.
class VoiceStartHold {
 public:
  VoiceStartHold(VoiceStartHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  VoiceStartHold& operator=(VoiceStartHold&&) = delete;
  ~VoiceStartHold() {
    if (flag_) flag_->store(false, std::memory_order_release);
  }

 private:
  friend class VoiceBrokerState;
  explicit VoiceStartHold(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

class VoiceBrokerState {
 public:
  // The context's clock is what every deadline, sweep and stamp of the
  // broker reads; its pool writes the call counter; its output takes the
  // background tasks' failures. All outlive the state.
  VoiceBrokerState(VoiceBrokerSettings settings, const core::ServiceContext& context, VoiceBrokerParts parts = {});
  VoiceBrokerState(const VoiceBrokerState&) = delete;
  VoiceBrokerState& operator=(const VoiceBrokerState&) = delete;

  const std::optional<AllowedIdentity>& allowed_identity() const { return voice_.allowed_identity; }
  bool voice_enabled() const { return voice_.enabled; }
  const VoiceSettings& voice_settings() const { return voice_; }
  core::Clock& clock() const { return *clock_; }
  core::BlockingPool& blocking() const { return *pool_; }
  const core::DiagOutput& diag() const { return *diag_; }
  const VoiceBrokerTimings& timings() const { return timings_; }
  const std::shared_ptr<const auth::AuthState>& auth() const { return auth_; }
  const store::StoreHandle& store() const { return parts_.store; }
  const std::shared_ptr<ProviderCredentials>& providers() const { return parts_.providers; }
  const std::shared_ptr<DirectRelays>& relays() const { return parts_.relays; }

  // The call table (call id -> entry) under its lock.
  boost::asio::awaitable<LockedVoiceCalls> lock_calls();
  // The session table (call id -> session) under its lock; with the call
  // table's held, take lock_tables instead.
  boost::asio::awaitable<LockedVoiceSessions> lock_sessions();
  // Both, calls first.
  boost::asio::awaitable<LockedVoiceTables> lock_tables();
  // The same without waiting; none while another holds the lock.
  std::optional<LockedVoiceCalls> try_lock_calls();
  std::optional<LockedVoiceSessions> try_lock_sessions();

  // One of the call permits; none while every one is held.
  std::optional<core::SemaphorePermit> try_call_permit();
  std::size_t free_call_permits() const { return call_permits_.available(); }

  // The start flag; none while another start runs.
  std::optional<VoiceStartHold> try_begin_start();
  bool start_pending() const { return start_busy_.load(std::memory_order_acquire); }

  // Remembers `id` as replaced by a takeover of `owner` now, forgetting
  // those older than the window (and the oldest beyond the limit).
  void remember_replaced_call(const std::string& id, const std::string& owner);
  // True when `id` was replaced by a takeover of `owner` within the window.
  bool recently_replaced(const std::string& owner, const std::string& id) const;
  // How many replaced calls are remembered.
  std::size_t replaced_call_count() const;

  // The ChatGPT voice backend (none in the service as built), its start
  // lock and its account-status cache.
  GptLiveSlot& gpt_live() { return gpt_live_; }

 private:
  const VoiceSettings voice_;
  core::Clock* const clock_;
  core::BlockingPool* const pool_;
  const core::DiagOutput* const diag_;
  const VoiceBrokerTimings timings_;
  const std::shared_ptr<const auth::AuthState> auth_;
  const VoiceBrokerParts parts_;

  // Declared before the tables: entries hold its permits.
  core::Semaphore call_permits_{kVoiceCallPermits};

  core::AsyncMutex calls_lock_;
  VoiceCallTable calls_;

  core::AsyncMutex sessions_lock_;
  VoiceSessionTable sessions_;

  mutable std::mutex recently_ended_lock_;
  std::unordered_map<std::string, RecentlyEnded> recently_ended_;

  // Raised while a call start runs.
  std::atomic<bool> start_busy_{false};

  GptLiveSlot gpt_live_;
};

// The decimal byte length of the provider, ":", the provider, ":", the subject.
std::string voice_owner_key(const records::AuthSession& caller);

// A paired phone with paired devices allowed, or the allowed identity byte
// for byte.
bool paired_device_voice_allowed(const VoiceBrokerState& state, const records::AuthSession& caller);

// The voice switch as start-up read it.
bool voice_gate_open(const VoiceBrokerState& state);

// 503 {"error":"voice unavailable","reason":"upstream_task_execution_not_prevented"}.
http::Reply voice_unavailable_response();

// The table operations; each gives back the value it replaced or removed.
std::optional<VoiceCallEntry> insert_voice_call_entry(VoiceCallTable& calls, const std::string& id,
                                                      VoiceCallEntry entry);
std::optional<VoiceCallEntry> remove_voice_call_entry(VoiceCallTable& calls, const std::string& id);
std::shared_ptr<VoiceSession> insert_voice_session(VoiceSessionTable& sessions, const std::string& id,
                                                   std::shared_ptr<VoiceSession> session);
std::shared_ptr<VoiceSession> remove_voice_session(VoiceSessionTable& sessions, const std::string& id);

// Ends the registered call `id` with the call table held: removes and
// resets its session, awaits its close, removes the entry (its permit goes
// back). False when `id` is not registered.
boost::asio::awaitable<bool> end_voice_call_locked(VoiceBrokerState& state, LockedVoiceCalls& calls,
                                                   const std::string& id);

// Ends every call that has expired, whose gate closed, whose owner lost its
// access or sign-in, or that is no longer active.
boost::asio::awaitable<void> sweep_voice_calls(VoiceBrokerState& state);

// The takeover: ends every call of `owner` and remembers each as replaced.
boost::asio::awaitable<void> end_owner_voice_calls(VoiceBrokerState& state, const std::string& owner);

// True when `id` was replaced by a takeover of `owner` within the window.
bool voice_call_recently_ended(VoiceBrokerState& state, const std::string& owner, const std::string& id);

// A start that passed the sweep, the takeover, the permit and the owner
// check. Dropping it unregistered gives the permit back.
struct VoiceCallReservation {
  records::AuthSession caller;
  auth::SignInHold sign_in;
  std::string owner;
  core::SemaphorePermit permit;
};

// The start steps after the route's own gates: sweep, takeover when asked,
// one permit tried (none: 429), the owner check (a call already owned: 409).
// Fails with the status to answer with an empty body.
boost::asio::awaitable<std::expected<VoiceCallReservation, std::uint16_t>> reserve_voice_call(
    const std::shared_ptr<VoiceBrokerState>& state, records::AuthSession caller, auth::SignInHold sign_in,
    bool takeover);

// Registers the reserved call under `id` (the session when there is one,
// then the entry, which keeps the permit) and starts its watchdog.
boost::asio::awaitable<void> register_voice_call(const std::shared_ptr<VoiceBrokerState>& state,
                                                 VoiceCallReservation reservation, const std::string& id,
                                                 std::shared_ptr<VoiceSession> session,
                                                 std::shared_ptr<VoiceCallHandle> handle);

}  // namespace ombrel::voice
