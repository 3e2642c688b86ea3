#pragma once

// chat/: the service object and configuration; rooms send, launch, supervise, agent_service, recovery, finish, routes.
// The chat subsystem as a service object: what every chat run of the process
// shares (the registries of live runs, stop requests, send locks, service
// sessions and voice launch settings, and the run-event broadcast), the one
// launch through which turns reach the agent platform, and the launch-retry
// worker. Built once at start-up after the store service and handed to
// whoever drives a chat run; two services (two tests, say) share nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

#include "chat/intake/admission.hpp"
#include "chat/chat_config.hpp"
#include "chat/chat_state.hpp"
#include "chat/launch/launch_entry.hpp"
#include "chat/recovery/launch_retry.hpp"
#include "chat/send/send_context.hpp"
#include "chat/agent_service/service_turn.hpp"
#include "chat/supervise/turn_gate.hpp"
#include "chat/finish/turn_queue.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"
#include "http/routing/router.hpp"
#include "runs/cancel_registry.hpp"
#include "runs/launch/launch_request.hpp"
#include "runs/events/run_event_append.hpp"
#include "runs/events/run_events.hpp"
#include "runs/service.hpp"
#include "store/service.hpp"

namespace ombrel::voice {
class Calls;
}

namespace ombrel::sessions {
class SessionsService;
}

namespace ombrel::chat {

struct LaunchRetryWorker;

class ChatService : public ChatState {
 public:
  // `context`'s clock is what every run of the service is timed and
  // stamped on; `config` is the chat's part of the
  // configuration (its layout is required); `launch` carries each turn after
  // its preparation (tests script the transports); `retry` is the
  // launch-retry worker's, whose launcher, when left empty, is this
  // service's own, and whose clock, when left unset, is the context's. The
  // steering route reaches the session routines through `sessions` (the
  // store alone when there is none). Run events are recorded and published
  // through `runs` (shared with the approvals); none: a runs service of the
  // chat's own on `store`.
  ChatService(const core::ServiceContext& context, store::StoreServicePtr store, std::shared_ptr<voice::Calls> voice,
              ChatConfig config, ChatLaunchDeps launch, LaunchRetryDeps retry = {},
              std::shared_ptr<sessions::SessionsService> sessions = nullptr,
              std::shared_ptr<runs::RunsService> runs = nullptr);
  ~ChatService() override;

  const store::StoreServicePtr& store() const override { return store_; }
  const core::ServiceContext& context() const override { return context_; }
  voice::Calls& voice() const override { return *voice_; }
  const ChatConfig& config() const override { return config_; }

  runs::RunCancelRegistry& cancels() override { return cancels_; }
  TurnQueue& turns() override { return turns_; }
  runs::LiveRunRegistry& live_runs() override { return live_runs_; }
  const runs::LiveRunRegistry& live_runs() const override { return live_runs_; }
  // Every run event stored through this service, in id order.
  runs::RunEventBroadcast& run_events() override { return runs_->run_events(); }
  SendLockRegistry& send_locks() override { return send_locks_; }
  ServiceSessionMaps& service_sessions() override { return service_sessions_; }
  VoiceLaunchSettingsRegistry& voice_launch_settings() override { return voice_launch_settings_; }
  TurnGate& turn_gate() override { return turn_gate_; }

  // One turn: preparation, then the selected transport. A turn whose caller
  // holds no place among the running turns waits for a slot of its own
  // first. The service must be owned by a shared_ptr; the turn keeps it
  // alive.
  boost::asio::awaitable<runs::ChatLaunchResult> launch(runs::ChatLaunchRequest request);
  // launch() behind the seam the callers of a turn take.
  runs::ChatLauncher launcher() override;
  // Stops a chat's working and waiting turns, for a chat being deleted.
  runs::ChatTurnStopper turn_stopper();

  // Every chat route on the main router: the run listing and event stream,
  // steering, and the two send routes. The service must be owned by a
  // shared_ptr.
  void register_routes(http::RouteSets& routes);

  // Starts the launch-retry worker on `executor` unless it runs already
  // (then false). Needs a turn driver: a worker without one would claim runs
  // it cannot drive.
  bool start(const boost::asio::any_io_executor& executor);
  // Stops the worker at its next wait; a pass under way finishes first.
  void stop();

  // The server's stop, first half: the worker stops, no turn starts any more
  // (a launch fails saying the service is shutting down), and every
  // command-line child under supervision is ended: SIGTERM to its group,
  // SIGKILL after a grace. Its turn fails saying the service stopped it.
  void stop_turns();
  // Second half: waits until every turn under way has ended, at most `limit`;
  // an approval reader still waiting on a child's socket then is woken.
  // False when the limit passed first.
  boost::asio::awaitable<bool> drain_turns(core::Clock::Duration limit, core::Clock& clock);

 private:
  std::shared_ptr<ChatService> shared_service() { return std::static_pointer_cast<ChatService>(shared_from_this()); }

  const core::ServiceContext context_;
  store::StoreServicePtr store_;
  std::shared_ptr<voice::Calls> voice_;
  ChatConfig config_;
  ChatLaunchDeps launch_;
  LaunchRetryDeps retry_;
  std::shared_ptr<sessions::SessionsService> sessions_;
  // Before the cancel registry, whose stop reaches into it.
  TurnQueue turns_;
  runs::RunCancelRegistry cancels_;
  runs::LiveRunRegistry live_runs_;
  std::shared_ptr<runs::RunsService> runs_;
  SendLockRegistry send_locks_;
  ServiceSessionMaps service_sessions_;
  VoiceLaunchSettingsRegistry voice_launch_settings_;
  TurnGate turn_gate_;
  std::mutex worker_mutex_;
  std::shared_ptr<LaunchRetryWorker> worker_;
};

using ChatServicePtr = std::shared_ptr<ChatService>;

// The running binary's service on `context`: the agent's catalogue check, the
// transports of production_chat_launch_deps() and the retry worker's
// provider-recovery driver, its waits scaled by the configuration's duration
// scale; steering reaches the session routines through `sessions`.
ChatServicePtr make_chat_service(const core::ServiceContext& context, store::StoreServicePtr store,
                                 std::shared_ptr<voice::Calls> voice, std::shared_ptr<tovrin::Platform> platform,
                                 std::shared_ptr<approvals::Registry> approvals,
                                 std::shared_ptr<sessions::SessionsService> sessions, ChatConfig config,
                                 std::shared_ptr<runs::RunsService> runs = nullptr);

// Every chat route: the run listing and event stream, steering, and the two
// send routes.
// The steering route reaches the session routines through `sessions` (the
// store alone when there is none).
void register_routes(http::Router& router, ChatService& chat,
                     const std::shared_ptr<sessions::SessionsService>& sessions = nullptr);

}  // namespace ombrel::chat
