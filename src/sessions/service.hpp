#pragma once

// The sessions service: what the session routines keep between requests
// (the session list cache, the listing's refresh state, the chat-v3
// discovery engine with its outcome register, the running context
// summaries, the profile routes read from config.yaml) and the background
// work they start. Built once at start-up and reached through the
// SessionsContext; two services (two test stores, say) share nothing.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/runtime/background.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "sessions/listing/context_summary.hpp"
#include "sessions/discovery/discovery_engine.hpp"
#include "sessions/listing/session_listing.hpp"
#include "sessions/session_records.hpp"
#include "store/commit.hpp"
#include "store/handle.hpp"
#include "tovrin/native/native_classify.hpp"

namespace ombrel::store {
class StoreService;
}

namespace ombrel::http {
struct RouteSets;
}

namespace ombrel::sessions {

// The answer of a route whose background work the service no longer starts.
inline constexpr std::string_view kSessionsServiceStopped = "The sessions service is stopping";

// How long stop() waits for cancelled background work to end.
inline constexpr std::chrono::seconds kBackgroundStopWait{10};

// What the session routes reach of the chat service, which is built after
// this service: the turn behind generated titles and context summaries, and
// the stop of a deleted chat's turns. Empty members: no chat service.
struct ChatTurns {
  runs::ChatLauncher launch;
  runs::ChatTurnStopper stop;
};

class SessionsService : public std::enable_shared_from_this<SessionsService> {
 public:
  // The store the routines read and commit to, the sessions' part of the
  // configuration (its layout is required), the service context (whose
  // clock their contexts read) and the discovery's two workers (empty: the
  // platform scans).
  SessionsService(store::StoreHandle store, store::Committer committer, SessionsConfig config,
                  const core::ServiceContext& context, DiscoveryWorkers workers = {});
  // Commits through the store service.
  SessionsService(const std::shared_ptr<store::StoreService>& store, SessionsConfig config,
                  const core::ServiceContext& context, DiscoveryWorkers workers = {});
  SessionsService(const SessionsService&) = delete;
  SessionsService& operator=(const SessionsService&) = delete;
  ~SessionsService();

  const store::StoreHandle& store() const { return store_; }
  const store::Committer& committer() const { return committer_; }
  const core::ServiceContext& context() const { return context_; }
  core::Clock& clock() const { return context_.clock; }
  const SessionsConfig& config() const { return config_; }
  const tovrin::Layout& layout() const { return *config_.layout; }

  SessionListCache& list_cache() { return *list_cache_; }
  SessionListingState& listing() { return *listing_; }
  const std::shared_ptr<SessionListingState>& listing_ptr() const { return listing_; }
  DiscoveryEngine& discovery() { return *discovery_; }
  ContextSummaries& summaries() { return *summaries_; }
  const std::shared_ptr<ContextSummaries>& summaries_ptr() const { return summaries_; }
  const std::shared_ptr<tovrin::ProfileRoutesCache>& profile_routes() const { return profile_routes_; }

  // Shorthands for what changes the listings: the list slot, and with it
  // the whole discovery cache (a deleted session must not come back).
  void invalidate_session_list_cache() { list_cache_->invalidate(); }
  void clear_chat_v3_cache() { discovery_->clear_cache(); }

  // Every session route on the main router (those of the owner broker's
  // set marked so), reaching chat turns through `chat`, which is handed
  // over here since the chat service is built after this one. The service
  // must be owned by a shared_ptr.
  void register_routes(http::RouteSets& routes, ChatTurns chat);

  // Background work (late discovery scans, listing refreshes, context
  // summaries, native deletions) runs on `executor` from here on.
  void start(const boost::asio::any_io_executor& executor);
  // Refuses new background work, cancels what runs and waits (up to
  // kBackgroundStopWait on the service's clock) for it to end. Call from
  // outside the executor, while it still runs.
  void stop();
  // Starts `task` as the service's background work; false, with the task
  // dropped, before start() or after stop(). An exception escaping it is
  // reported as "[<name>] background task failed: <what>".
  bool spawn(std::string name, core::BackgroundPass task);
  // Background tasks not yet ended.
  std::size_t background_task_count() const;

 private:
  struct Background;

  store::StoreHandle store_;
  store::Committer committer_;
  SessionsConfig config_;
  const core::ServiceContext context_;
  std::shared_ptr<tovrin::ProfileRoutesCache> profile_routes_;
  std::shared_ptr<SessionListCache> list_cache_;
  std::shared_ptr<SessionListingState> listing_;
  std::shared_ptr<DiscoveryEngine> discovery_;
  std::shared_ptr<ContextSummaries> summaries_;
  std::shared_ptr<Background> background_;
};

}  // namespace ombrel::sessions
