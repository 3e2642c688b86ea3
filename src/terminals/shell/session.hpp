#pragma once

// A live terminal and the registry of them. A terminal is the agent's own
// terminal interface on a pseudo-terminal the service owns; the registry maps
// tab ids to the live sessions, holds the selected tab id, and the set of
// spawns under way. Lock order: the tab map, then (inside it, one at a time)
// a session's state or the reservation set. Nothing waits for I/O while
// holding any of them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/async/broadcast.hpp"
#include "core/process/spawn.hpp"
#include "core/redacted_text.hpp"
#include "core/time/time.hpp"
#include "core/error.hpp"
#include "redaction/stream_text.hpp"
#include "terminals/guarded.hpp"
#include "terminals/tabs/tab_store.hpp"

namespace ombrel::terminals {

inline constexpr std::size_t kMaxTerminalTabs = 6;
inline constexpr std::size_t kTerminalReadChunk = 8192;
inline constexpr std::size_t kTerminalScrollbackBytes = 65536;
inline constexpr std::size_t kTerminalEventCapacity = 8192;
// Output without any line end is handed over once this much is pending: an
// interface that redraws in place would otherwise grow the buffer for ever.
inline constexpr std::size_t kTerminalPendingLimit = 65536;
// What one channel keeps for its slowest listener, in payload bytes, beside
// the count of events.
inline constexpr std::size_t kTerminalEventPayloadLimit = 8 * 1024 * 1024;

inline constexpr std::string_view kTabRegistryPoisoned = "terminal tab registry is poisoned";
inline constexpr std::string_view kReservationsPoisoned = "TUI session reservation registry is poisoned";
inline constexpr std::string_view kTabStatePoisoned = "Terminal tab state is poisoned";
inline constexpr std::string_view kTabPtyPoisoned = "Terminal tab PTY is poisoned";
inline constexpr std::string_view kTabWriterPoisoned = "Terminal tab writer is poisoned";

// One item of a terminal's output channel: "output", "error", "exit" or
// "reset". Data and its Base64 form are redacted once, when made.
struct TerminalOutputEvent {
  std::string id;
  std::string event;
  redaction::RedactedPiece data;
  std::optional<redaction::RedactedPiece> data_b64;
  core::DateTime timestamp;
};

// The session routes' form: session_id, event, data, data_b64 (left out
// when absent), timestamp. Compact.
core::RedactedText terminal_event_session_json(const TerminalOutputEvent& event);
// The tab routes' form: tabId, event, data, dataB64 (null when absent),
// timestamp. Compact.
core::RedactedText terminal_event_tab_json(const TerminalOutputEvent& event);
// What a listener that fell behind is sent: erase the screen, cursor home.
TerminalOutputEvent terminal_reset_event(std::string id, core::DateTime now);

using TerminalOutput = core::Broadcast<TerminalOutputEvent>;
// A channel with the terminal's bounds: kTerminalEventCapacity events and
// kTerminalEventPayloadLimit bytes of payload.
std::shared_ptr<TerminalOutput> make_terminal_output();

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusExited = "exited";

struct TerminalSessionState {
  TerminalTabMeta meta;
  std::string status;
  core::DateTime last_activity_at;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// Shared by the registry, the reader thread and the requests working on it.
// The output channel closes when the session and the reader have both let
// go of their senders (the shared pointers to it).
struct TerminalSession {
  explicit TerminalSession(TerminalSessionState initial) : state(std::move(initial)) {}

  std::shared_ptr<TerminalOutput> output;
  Guarded<TerminalSessionState> state;
  std::mutex child_mutex;
  core::process::Child child;
  // Input to the child.
  Guarded<core::UniqueFd> writer;
  // Resizing, and the group in the terminal's foreground.
  Guarded<core::UniqueFd> master;
};

using TerminalSessionPtr = std::shared_ptr<TerminalSession>;

// A spawn under way: the profile and the trimmed resume id (none when empty).
using SpawnKey = std::pair<std::string, std::optional<std::string>>;

class TerminalTabRegistry {
 public:
  Guarded<std::map<std::string, TerminalSessionPtr>> tabs;
  Guarded<std::optional<std::string>> selected;
  Guarded<std::set<SpawnKey>> reservations;
  // Held for a whole snapshot-merge-write of the tab file; taken before the
  // tab map's and the sessions' locks, never while one of them is held.
  std::mutex persist_mutex;
  // Under persist_mutex.
  TerminalTabsCache persisted;
};

using ApiResult = core::Result<void>;
template <class T>
using ApiValue = core::Result<T>;

core::Error api_error(core::ErrorCode code, std::string_view message);

// The first running session of that profile, resume id and kind (exact
// comparisons); none when there is none. Poisoned sessions are passed over.
ApiValue<TerminalSessionPtr> find_running_terminal_session(TerminalTabRegistry& registry, const std::string& profile,
                                                           const std::optional<std::string>& resume,
                                                           TerminalTabKind kind);

// Distinct ids of the live map and of the stored user tabs at `path`.
ApiValue<std::size_t> count_open_terminals(TerminalTabRegistry& registry, const std::filesystem::path& path,
                                           const core::Clock& clock);

// Held while a spawn is under way; releases its key when it goes, whatever
// ends the spawn (an error, success, or the request being dropped).
class SpawnReservation {
 public:
  SpawnReservation(TerminalTabRegistry& registry, SpawnKey key) : registry_(&registry), key_(std::move(key)) {}
  SpawnReservation(SpawnReservation&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), key_(std::move(other.key_)) {}
  SpawnReservation& operator=(SpawnReservation&&) = delete;
  ~SpawnReservation();
  const SpawnKey& key() const { return key_; }
  // The key was released by registration.
  void settled() { registry_ = nullptr; }

 private:
  TerminalTabRegistry* registry_;
  SpawnKey key_;
};

SpawnKey terminal_spawn_key(const std::string& profile, const std::optional<std::string>& resume);

// Counts the open terminals (live ones, the stored user tabs given by id,
// and the spawns under way) and reserves `key`, under the tab map's lock so
// that concurrent spawns never pass the limit together: 409 at the limit,
// 409 when the key is being spawned already.
ApiValue<SpawnReservation> reserve_terminal_spawn(TerminalTabRegistry& registry, SpawnKey key,
                                                  const std::vector<std::string>& stored_user_ids);
// Removes the key; a poisoned set keeps it.
void release_terminal_spawn(TerminalTabRegistry& registry, const SpawnKey& key);

// Inserts the session under its id (replacing one with that id) and, in the
// same section, releases the reservation.
ApiResult register_terminal_session(TerminalTabRegistry& registry, const TerminalSessionPtr& session,
                                    SpawnReservation* reservation = nullptr);
// Takes the session with that id out of the map; none when absent.
ApiValue<TerminalSessionPtr> unregister_terminal_session(TerminalTabRegistry& registry, const std::string& id);

// Copies of every live session's state, by id ascending (bytes).
ApiValue<std::vector<TerminalSessionState>> list_terminal_sessions(TerminalTabRegistry& registry);

// The session's id; empty when its state is poisoned.
std::string terminal_session_id(TerminalSession& session);
// Whether the session is an agent-mirror tab; a poisoned state reads as user.
bool is_agent_mirror_session(TerminalSession& session);

// A copy of the selected tab id; none when unset or poisoned.
std::optional<std::string> selected_tab_id_snapshot(TerminalTabRegistry& registry);

}  // namespace ombrel::terminals
