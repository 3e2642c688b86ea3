#include "chat/service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <variant>

#include "chat/routes/message_route.hpp"
#include "chat/routes/messages_stream.hpp"
#include "chat/drive/run_driver.hpp"
#include "chat/routes/run_routes.hpp"
#include "chat/finish/run_stop.hpp"
#include "chat/routes/steer_route.hpp"
#include "core/runtime/background.hpp"
#include "core/async/channel.hpp"
#include "core/diag.hpp"
#include "sessions/session_records.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The running worker's stop: closing the channel wakes its wait.
struct LaunchRetryWorker {
  core::Channel<bool> stop{1};
};

namespace {

// Holds the service only while a pass runs, so a service nobody else holds
// ends its worker.
asio::awaitable<void> launch_retry_loop(std::weak_ptr<ChatState> chat, LaunchRetryDeps deps,
                                        std::shared_ptr<LaunchRetryWorker> worker) {
  for (;;) {
    {
      auto self = chat.lock();
      if (!self) co_return;
      try {
        co_await launch_retry_pass(*self, deps);
      } catch (const std::exception& e) {
        self->diag().line(fmt::format("[chat-run-launch-retry] pass failed: {}", e.what()));
      }
    }
    auto woke = co_await (deps.clock->sleep_until(deps.clock->mono_now() + deps.interval) || worker->stop.receive());
    if (woke.index() == 1) co_return;
  }
}

// A touch keeps a run live for a minute; a test's shortened waits shorten
// it too, so a run left without its driver is seen as such within the
// test's time. Never under a second: liveness is kept in whole seconds.
std::int64_t live_run_window_seconds(double duration_scale) {
  if (!(duration_scale > 0.0 && duration_scale < 1.0)) return runs::kLiveRunWindowSeconds;
  const auto scaled = static_cast<std::int64_t>(static_cast<double>(runs::kLiveRunWindowSeconds) * duration_scale);
  return std::max<std::int64_t>(scaled, 1);
}

}  // namespace

ChatService::ChatService(const core::ServiceContext& context, store::StoreServicePtr store, std::shared_ptr<voice::Calls> voice,
                         ChatConfig config, ChatLaunchDeps launch, LaunchRetryDeps retry,
                         std::shared_ptr<sessions::SessionsService> sessions,
                         std::shared_ptr<runs::RunsService> runs)
    : context_(context),
      store_(std::move(store)),
      voice_(voice ? std::move(voice) : std::make_shared<voice::Calls>()),
      config_(std::move(config)),
      launch_(std::move(launch)),
      retry_(std::move(retry)),
      sessions_(std::move(sessions)),
      turns_(config_.max_agent_turns),
      live_runs_(live_run_window_seconds(config_.duration_scale)),
      runs_(runs ? std::move(runs) : std::make_shared<runs::RunsService>(store_)) {
  if (retry_.clock == nullptr) retry_.clock = &context_.clock;
  cancels_.set_waiting_stop([this](std::string_view chat_session_id) { return turns_.stop_chat(chat_session_id); });
  // The service-session entries a run stored or used go with the run.
  live_runs_.add_release_hook([this](std::string_view run_id) { service_sessions_.release_run(run_id); });
}

ChatService::~ChatService() { stop(); }

asio::awaitable<runs::ChatLaunchResult> ChatService::launch(runs::ChatLaunchRequest request) {
  // The frame keeps the service alive for as long as the turn runs.
  auto self = shared_service();
  TurnGate::Turn turn = self->turn_gate_.hold();
  // Nothing would end a child or a service turn started now.
  if (self->turn_gate_.stopping()) {
    co_return std::unexpected(core::Error{std::string(kTurnRefusedWhileStopping), core::ErrorCode::unavailable});
  }
  core::SemaphorePermit slot;
  if (!request.turn_hold) {
    slot = co_await self->turns_.slot();
    if (self->turn_gate_.stopping()) {
      co_return std::unexpected(core::Error{std::string(kTurnRefusedWhileStopping), core::ErrorCode::unavailable});
    }
  }
  co_return co_await launch_chat_run(*self, std::move(request), self->launch_);
}

runs::ChatLauncher ChatService::launcher() {
  return [self = shared_service()](runs::ChatLaunchRequest request) { return self->launch(std::move(request)); };
}

runs::ChatTurnStopper ChatService::turn_stopper() {
  return [self = std::weak_ptr<ChatService>(shared_service())](store::AppStore& store, std::string_view chat_session_id, core::DateTime now) {
    if (auto chat = self.lock()) (void)stop_chat_turns(store, *chat, chat_session_id, std::nullopt, now);
  };
}

bool ChatService::start(const asio::any_io_executor& executor) {
  if (!retry_.recover) throw std::invalid_argument("the launch-retry worker needs a turn driver");
  std::lock_guard lock(worker_mutex_);
  if (worker_) return false;
  worker_ = std::make_shared<LaunchRetryWorker>();
  core::spawn_background(executor, "chat-run-launch-retry", diag(),
                         [chat = weak_from_this(), deps = retry_, worker = worker_] {
                           return launch_retry_loop(chat, deps, worker);
                         });
  return true;
}

void ChatService::stop() {
  std::shared_ptr<LaunchRetryWorker> worker;
  {
    std::lock_guard lock(worker_mutex_);
    worker = std::move(worker_);
  }
  if (worker) worker->stop.close();
}

void ChatService::stop_turns() {
  stop();
  turn_gate_.stop();
}

asio::awaitable<bool> ChatService::drain_turns(core::Clock::Duration limit, core::Clock& clock) {
  co_return co_await turn_gate_.drain(clock, limit);
}

ChatServicePtr make_chat_service(const core::ServiceContext& context, store::StoreServicePtr store,
                                 std::shared_ptr<voice::Calls> voice, std::shared_ptr<tovrin::Platform> platform,
                                 std::shared_ptr<approvals::Registry> approvals,
                                 std::shared_ptr<sessions::SessionsService> sessions, ChatConfig config,
                                 std::shared_ptr<runs::RunsService> runs) {
  LaunchRetryDeps retry;
  retry.recover = provider_recovery_driver(config, context.diag);
  auto launch = production_chat_launch_deps(std::move(platform), std::move(approvals), config, context);
  const double scale = config.duration_scale;
  return std::make_shared<ChatService>(context, std::move(store), std::move(voice), std::move(config),
                                       std::move(launch), scaled_launch_retry_deps(std::move(retry), scale),
                                       std::move(sessions), std::move(runs));
}

void ChatService::register_routes(http::RouteSets& routes) { chat::register_routes(routes.main, *this, sessions_); }

void register_routes(http::Router& router, ChatService& chat,
                     const std::shared_ptr<sessions::SessionsService>& sessions) {
  ChatStatePtr self = chat.shared_from_this();
  register_chat_run_routes(router, ChatRunsContext{self, &chat.clock()});
  register_steering_route(router, std::shared_ptr<const runs::LiveRunRegistry>(self, &self->live_runs()),
                          sessions ? sessions::make_sessions_context(sessions)
                                   : sessions::make_sessions_context(
                                         chat.store(), sessions_config_of(chat.config(), *chat.store()), chat.clock()),
                          chat.diag());

  ChatSendDeps send;
  send.chat = self;
  send.driver = make_run_driver(service_run_driver_deps(chat.launcher(), chat.config(), chat.diag()));
  register_messages_stream_route(router, std::move(send));

  FullChatTurnDeps full;
  full.service = chat.store();
  full.chat = self;
  full.config = chat.config();
  full.launcher = chat.launcher();
  full.turns = chat.turns();
  full.clock = &chat.clock();
  full.pool = &chat.pool();
  full.diag = &chat.diag();
  full.turn_wait_limit = scaled_turn_wait_limit(chat.config().duration_scale);
  register_send_message_route(router, std::move(full));
}

}  // namespace ombrel::chat
