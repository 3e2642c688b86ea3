#include "sessions/service.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/diag.hpp"
#include "http/routing/route_sets.hpp"
#include "sessions/listing/session_listing.hpp"
#include "sessions/session_routes.hpp"
#include "store/service.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;

// The tasks started by spawn(), each with the signal that cancels it. Shared
// with the tasks' completion handlers, which may run after the service is gone.
struct SessionsService::Background {
  mutable std::mutex mutex;
  std::condition_variable ended;
  std::optional<asio::any_io_executor> executor;
  bool stopped = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> running;

  void finish(std::uint64_t id) {
    std::lock_guard lock(mutex);
    running.erase(id);
    if (running.empty()) ended.notify_all();
  }
};

namespace {

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

asio::awaitable<void> run_task(std::string name, core::BackgroundPass task, const core::DiagOutput& diag) {
  std::exception_ptr failure;
  try {
    co_await task();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A task cancelled by stop() ends quietly.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  diag.tagged(name, "background task failed: " + what_of(failure));
}

}  // namespace

SessionsService::SessionsService(store::StoreHandle store, store::Committer committer, SessionsConfig config,
                                 const core::ServiceContext& context, DiscoveryWorkers workers)
    : store_(std::move(store)),
      committer_(std::move(committer)),
      config_(std::move(config)),
      context_(context),
      profile_routes_(std::make_shared<tovrin::ProfileRoutesCache>(config_.layout->home(), context_.diag)),
      list_cache_(std::make_shared<SessionListCache>()),
      listing_(std::make_shared<SessionListingState>()),
      discovery_(std::make_shared<DiscoveryEngine>(std::move(workers), config_.layout, profile_routes_,
                                                   config_.duration_scale, context)),
      summaries_(std::make_shared<ContextSummaries>()),
      background_(std::make_shared<Background>()) {}

SessionsService::SessionsService(const std::shared_ptr<store::StoreService>& store, SessionsConfig config,
                                 const core::ServiceContext& context, DiscoveryWorkers workers)
    : SessionsService(store->store(), store->committer(), std::move(config), context, std::move(workers)) {
  // Other subsystems change what the listing shows (a chat turn's messages)
  // without reaching this service; the store tells it.
  // The cached listing follows at once, without a rebuild that would wait
  // for the store behind the change's write.
  store->on_session_listing_change([cache = std::weak_ptr<SessionListCache>(list_cache_)](
                                       const store::AppStore& app, const std::vector<std::string>& changed) {
    auto alive = cache.lock();
    if (alive) {
      alive->follow([&](const SessionListKey& key, std::vector<records::Session>& listed) {
        return follow_listing_changes(app, changed, key, listed);
      });
    }
    return alive != nullptr;
  });
}

SessionsService::~SessionsService() {
  // Every task holds the service through its context, so none is left here;
  // the executor is forgotten all the same.
  std::lock_guard lock(background_->mutex);
  background_->stopped = true;
}

void SessionsService::register_routes(http::RouteSets& routes, ChatTurns chat) {
  SessionsContext ctx = make_sessions_context(shared_from_this());
  ctx.launch_chat = std::move(chat.launch);
  ctx.stop_chat_turns = std::move(chat.stop);
  register_session_routes(routes.main, std::move(ctx));
}

void SessionsService::start(const asio::any_io_executor& executor) {
  std::lock_guard lock(background_->mutex);
  if (background_->stopped || background_->executor) return;
  background_->executor = executor;
}

void SessionsService::stop() {
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  std::optional<asio::any_io_executor> executor;
  {
    std::lock_guard lock(background_->mutex);
    background_->stopped = true;
    executor = background_->executor;
    for (const auto& [id, signal] : background_->running) signals.push_back(signal);
  }
  if (!executor || signals.empty()) return;
  // A signal is emitted on the executor its task runs on.
  asio::post(*executor, [signals = std::move(signals)] {
    for (const auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  });
  std::unique_lock lock(background_->mutex);
  if (!clock().wait_until(background_->ended, lock, clock().mono_now() + kBackgroundStopWait,
                          [&] { return background_->running.empty(); })) {
    context_.diag.line(fmt::format("[sessions] {} background task(s) still running after {}s",
                                   background_->running.size(), kBackgroundStopWait.count()));
  }
}

bool SessionsService::spawn(std::string name, core::BackgroundPass task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(background_->mutex);
    if (background_->stopped || !background_->executor) return false;
    id = ++background_->next_id;
    background_->running.emplace(id, signal);
    executor = *background_->executor;
  }
  auto slot = signal->slot();
  asio::co_spawn(executor, run_task(std::move(name), std::move(task), context_.diag),
                 asio::bind_cancellation_slot(slot, [background = background_, id, signal](std::exception_ptr) {
                   background->finish(id);
                 }));
  return true;
}

std::size_t SessionsService::background_task_count() const {
  std::lock_guard lock(background_->mutex);
  return background_->running.size();
}

}  // namespace ombrel::sessions
