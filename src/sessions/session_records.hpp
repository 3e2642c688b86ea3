#pragma once

// The routines through which the rest of the service creates a chat session
// and turns a session identifier from outside (a route path, a chat message,
// a voice tool call) into a stored `Session`, and the slot that caches the
// last session listing.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/service_context.hpp"
#include "records/work/chat.hpp"
#include "runs/cancel_registry.hpp"
#include "runs/launch/launch_request.hpp"
#include "store/commit.hpp"
#include "store/handle.hpp"

namespace ombrel::store {
class StoreService;
}

namespace ombrel::tovrin {
class Layout;
class ProfileRoutesCache;
}

namespace ombrel::sessions {

class SessionsService;

inline constexpr std::string_view kOmbrelSessionSource = "ombrel";
// How long the platform's session deletion script may run before its process
// group is stopped (scaled by the configuration's duration scale in the
// service).
inline constexpr std::chrono::seconds kNativeSessionDeleteDeadline{60};

// What the sessions' operations answer; the routes map a failure's kind to
// its status (sessions/route_errors.hpp).
template <class T>
using ApiResult = core::Result<T>;

// The sessions' part of the configuration, resolved at start-up.
struct SessionsConfig {
  // Where the platform keeps its sessions; required.
  std::shared_ptr<const tovrin::Layout> layout;
  // This service's data folder: the agents' avatars are in it.
  std::string data_dir;
  // The store file, as the self-healing diagnostics name it.
  std::string store_path;
  // Multiplies the platform's long waits (OMBREL_TEST_DURATION_SCALE), in
  // (0, 1].
  double duration_scale = 1.0;
};

// What the session routines work on: the store (read through the handle,
// changed through the committer, whose sync commits are durable before a
// reply), where the platform keeps its files, where the model catalogue of an
// agent comes from, the clock and the sessions service (caches, discovery,
// background work). Copied freely.
struct SessionsContext {
  store::StoreHandle store;
  store::Committer committer;
  // Required by every routine that reads the platform's files.
  std::shared_ptr<const tovrin::Layout> layout;
  // The profile routes of the layout's home; required with the layout.
  std::shared_ptr<tovrin::ProfileRoutesCache> profile_routes;
  // <data folder>/agent-avatars.
  std::string agent_avatars_dir;
  // Empty: no catalogue can be had, and every provider/model pair is refused
  // as one that is not in the selectable catalogue.
  std::function<boost::asio::awaitable<nlohmann::json>(std::string agent_id)> model_catalog;
  // Required.
  core::Clock* clock = nullptr;
  // Required: the pool the routines' file and database work runs on and
  // where their lines go (the sessions service's context, or the store's).
  const core::ServiceContext* context = nullptr;
  // The agent turn behind generated titles and context summaries. Empty: the
  // routes that need a turn answer 503 rather than invent a title.
  runs::ChatLauncher launch_chat;
  // Stops the turns of a chat being deleted, in the deletion's commit.
  // Empty: no turn runs that could be stopped.
  runs::ChatTurnStopper stop_chat_turns;
  std::chrono::steady_clock::duration native_delete_deadline = kNativeSessionDeleteDeadline;
  // Null only in a context for the routines that read and change the store
  // alone (create_chat_session, ensure_session_exists, check_session_agent).
  std::shared_ptr<SessionsService> service;

  core::DateTime now() const { return core::DateTime::from_time_point(clock->wall_now()); }
  core::BlockingPool& pool() const { return context->blocking; }
  const core::DiagOutput& diag() const { return context->diag; }
  // The service; std::logic_error when the context carries none.
  SessionsService& sessions() const;
};

// The service's store, committer, clock and configuration; catalogues come
// from the platform's model inventory; the deletion deadline is scaled by the
// configuration's duration scale.
SessionsContext make_sessions_context(std::shared_ptr<SessionsService> service);
// The same without the sessions service, for the store-only routines, on
// `clock` and the store's context.
SessionsContext make_sessions_context(std::shared_ptr<store::StoreService> service, const SessionsConfig& config,
                                      core::Clock& clock);

// A new session for `agent_id` ("kivo" when absent), stored and saved. An
// agent missing from the store's agent table is looked for again on disk.
boost::asio::awaitable<ApiResult<records::Session>> create_chat_session(const SessionsContext& ctx, std::string name,
                                                                        std::optional<std::string> agent_id);

// A copy of the stored session; a native reference is imported (and saved)
// first, on every call.
boost::asio::awaitable<ApiResult<records::Session>> ensure_session_exists(const SessionsContext& ctx,
                                                                          std::string session_id);

// ensure_session_exists, and the session must belong to `agent_id`.
boost::asio::awaitable<ApiResult<records::Session>> check_session_agent(const SessionsContext& ctx,
                                                                        std::string session_id,
                                                                        std::string agent_id);

// --- the session list cache ---

struct SessionListKey {
  std::optional<std::string> agent_id;
  std::optional<std::uint64_t> limit;
  bool include_archived = false;
  friend bool operator==(const SessionListKey&, const SessionListKey&) = default;
};

// One slot: the last listing built, under its filters.
class SessionListCache {
 public:
  // A copy of the cached list when the slot holds `key` and `now` is before
  // its expiry.
  std::optional<std::vector<records::Session>> lookup(const SessionListKey& key, core::Clock::MonoTime now) const;
  // Counts the invalidations: a listing reads it before it reads the store.
  std::uint64_t generation() const;
  // Fills the slot with a listing read after `generation()` gave
  // `read_after`; a listing that an invalidation overtook meanwhile may
  // miss the change, and is not kept.
  void store(SessionListKey key, std::vector<records::Session> records, core::Clock::MonoTime expires,
             std::uint64_t read_after);
  // Empties the slot. Takes only the cache's own lock, so it may run under
  // the store lock.
  void invalidate();
  // Brings the slot up to date through `patch` (given the slot's key and
  // records), or empties it when `patch` answers false or throws. Like an
  // invalidation it counts, so that a listing read before the change is not
  // kept. Takes only the cache's own lock.
  void follow(const std::function<bool(const SessionListKey&, std::vector<records::Session>&)>& patch);

 private:
  struct Slot {
    SessionListKey key;
    std::vector<records::Session> records;
    core::Clock::MonoTime expires;
  };
  mutable std::mutex mutex_;
  std::optional<Slot> slot_;
  std::uint64_t generation_ = 0;
};

}  // namespace ombrel::sessions
