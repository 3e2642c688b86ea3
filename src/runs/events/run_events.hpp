#pragma once

// Run events on the store side: payload bounding, the append into the
// store's per-run event lists (ids, the per-run cap, signs of life, the
// run-event broadcast), the live-run registry and the active run of a chat
// session. The chat service owns the broadcast and the registry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async/keyed_broadcast.hpp"
#include "core/time/clock.hpp"
#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "records/work/runs.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::runs {

inline constexpr std::size_t kStoredRunEventsPerRun = 800;
inline constexpr std::size_t kRunEventBroadcastCapacity = 1024;
inline constexpr std::size_t kRunEventPayloadChars = 12000;
inline constexpr std::int64_t kLiveRunWindowSeconds = 60;

// Strings redacted; a payload whose compact JSON has more than 12000
// characters becomes a compact object of its identifying members and a
// 4000-character preview, and when even that is too long, a minimal one.
json::Value normalize_run_event_payload(json::Value payload);

// The next run-event id of the store: one above every id it holds or knew
// to be logged at load, never wrapping. Constant time after the first call.
// Call under the store's write lock.
std::uint64_t next_run_event_id(store::AppStore& store);

// Every stored run event is published here under its run id, under the
// store's write lock, so listeners see the events in id order. A listener
// hears only the run it subscribed to, and lags only behind that run's own
// backlog. Events published while nobody listens to their run are dropped.
using RunEventBroadcast = core::KeyedBroadcast<records::ChatRunEvent>;

// "status", "detail", "content", "heartbeat", "tool_call", "tool_result".
bool is_sign_of_life_event(std::string_view type);

// The store-side append: `payload` must already be bounded. Gives the event
// the next id and `now`, keeps the run's newest 800, lets a sign of life
// stamp the run (and the payload's `activity_at`), and publishes a copy on
// `live`. Returns the stored event. Call under the store's write lock.
records::ChatRunEvent store_bounded_run_event(store::AppStore& store, RunEventBroadcast& live, std::string_view run_id,
                                              std::string type, json::Value payload, core::DateTime now);

// The same for a payload not yet bounded.
records::ChatRunEvent store_run_event(store::AppStore& store, RunEventBroadcast& live, std::string_view run_id,
                                      std::string type, json::Value payload, core::DateTime now);

// A run as a generic JSON value (keys sorted, absent fields left out); an
// empty object when it cannot be built.
json::Value chat_run_json_value(const records::ChatRun& run);

core::DateTime now_date_time(const core::Clock& clock);

// Called with the run id, outside the registry's lock, whenever a run is
// released from the registry; for state that lives as long as a run.
using RunReleaseHook = std::function<void(std::string_view run_id)>;

class LiveRunRegistry;

// A turn of the run at work in this process: the run counts as live for as
// long as the hold exists, however long it last touched the registry (a
// reply can be waited on for minutes without a sign of life). Movable; an
// empty hold holds nothing.
class LiveRunHold {
 public:
  LiveRunHold() = default;
  LiveRunHold(LiveRunHold&& other) noexcept { *this = std::move(other); }
  LiveRunHold& operator=(LiveRunHold&& other) noexcept;
  LiveRunHold(const LiveRunHold&) = delete;
  LiveRunHold& operator=(const LiveRunHold&) = delete;
  ~LiveRunHold() { reset(); }
  void reset();

 private:
  friend class LiveRunRegistry;
  LiveRunHold(LiveRunRegistry* registry, std::string run_id) : registry_(registry), run_id_(std::move(run_id)) {}
  LiveRunRegistry* registry_ = nullptr;
  std::string run_id_;
};

// The live-run registry: run id to the last second the run showed life, and
// the runs a turn of this process holds.
class LiveRunRegistry {
 public:
  // A touch keeps a run live for `window_seconds`; the running binary's
  // window is shortened with its other long waits.
  explicit LiveRunRegistry(std::int64_t window_seconds = kLiveRunWindowSeconds) : window_(window_seconds) {}

  void touch(std::string_view run_id, const core::Clock& clock);
  void release(std::string_view run_id);
  void add_release_hook(RunReleaseHook hook);
  // Runs `step` with the registry's lock held; when it answers true the
  // run's entry is removed before the lock is let go, so what `step` decided
  // and the end of the run's liveness are one step for anyone checking
  // liveness (its caller, the run's driver, has given back its turn's hold).
  void with_held(std::string_view run_id, const std::function<bool()>& step);
  // Held by a turn, or touched at most the window (60 seconds) ago (a time
  // in the future counts as live).
  bool is_live(std::string_view run_id, const core::Clock& clock) const;
  // The run stays live until the hold goes; holds of one run add up.
  // release() leaves holds alone: they end with their turns.
  [[nodiscard]] LiveRunHold hold(std::string_view run_id);

 private:
  friend class LiveRunHold;
  void drop_hold(const std::string& run_id);
  void run_release_hooks(std::string_view run_id);

  std::int64_t window_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> seen_;
  std::unordered_map<std::string, std::size_t> holds_;
  std::mutex hooks_mutex_;
  std::vector<RunReleaseHook> hooks_;
};

// Of the session's runs that are running or recovering a provider and live,
// the one updated last.
std::optional<std::string> find_active_run_for_session(const records::ChatRunMap& runs, std::string_view session_id,
                                                       const LiveRunRegistry& live,
                                                       const core::Clock& clock);

// The same choice for every session at once, in one pass over the runs:
// session id → the chosen run. For listings, where a scan per session would
// read every run once per listed session.
std::unordered_map<std::string, const records::ChatRun*> find_active_runs_by_session(
    const records::ChatRunMap& runs, const LiveRunRegistry& live, const core::Clock& clock);

}  // namespace ombrel::runs
