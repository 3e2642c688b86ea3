#include "chat/recovery/launch_retry.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <exception>

#include "chat/intake/chat_context.hpp"
#include "chat/recovery/provider_recovery.hpp"
#include "chat/recovery/rehydrated_outcomes.hpp"
#include "chat/supervise/run_supervision.hpp"
#include "chat/finish/turn_queue.hpp"
#include "chat/chat_state.hpp"
#include "core/runtime/background.hpp"
#include "core/async/channel.hpp"
#include "core/diag.hpp"
#include "runs/events/run_events.hpp"
#include "runs/run_status.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

namespace {

// The channel of a turn nobody listens to, and the task that empties it.
struct StreamDrain {
  runs::RunStreamTx sender;
  std::shared_ptr<runs::RunStream> receiver;
  // The drain's end: none, or what stopped it.
  std::shared_ptr<core::Channel<std::optional<std::string>>> ended;
};

asio::awaitable<void> drain_stream(std::shared_ptr<runs::RunStream> receiver,
                                   std::shared_ptr<core::Channel<std::optional<std::string>>> ended) {
  std::optional<std::string> failure;
  try {
    while (co_await receiver->receive()) {
    }
  } catch (const std::exception& e) {
    failure = e.what();
    receiver->close();
  }
  ended->try_send(std::move(failure));
}

asio::awaitable<StreamDrain> start_stream_drain(core::Clock& clock, const core::DiagOutput& diag) {
  auto [sender, receiver] = runs::make_run_stream(1, clock, diag);
  auto ended = std::make_shared<core::Channel<std::optional<std::string>>>(1);
  core::spawn_background(co_await asio::this_coro::executor, "chat-run-drain", diag,
                         [receiver, ended] { return drain_stream(receiver, ended); });
  co_return StreamDrain{std::move(sender), std::move(receiver), std::move(ended)};
}

// Runs the turn into a drained channel while the run is marked live; the
// channel is closed once the driver is done with it, and the drain awaited.
// `drain_line` names the run's kind of turn in the line of a failed drain.
asio::awaitable<runs::ChatLaunchResult> drive_without_client(ChatState& chat, const LaunchRetryDeps& deps,
                                                             RecoveryContext context, const records::ChatRun& run,
                                                             std::string prompt, std::optional<std::string> resume,
                                                             std::string_view drain_line,
                                                             std::shared_ptr<TurnPlace> place) {
  StreamDrain drain = co_await start_stream_drain(*deps.clock, chat.diag());
  chat.live_runs().touch(run.run_id, *deps.clock);
  ProviderRecoveryTurn turn{std::move(context),   run, std::move(prompt), std::move(resume), chat.shared_from_this(),
                            std::move(drain.sender), std::move(place)};
  std::optional<runs::ChatLaunchResult> result;
  try {
    result = co_await deps.recover(std::move(turn), deps.launcher ? deps.launcher : chat.launcher());
  } catch (...) {
    // A driver that throws leaves the run to the sweep; its live mark and
    // its channel go with it.
    drain.receiver->close();
    chat.live_runs().release(run.run_id);
    throw;
  }
  // The driver is done with the channel even if it kept a copy of its end.
  drain.receiver->close();
  if (auto ended = co_await drain.ended->receive(); ended && *ended) {
    chat.diag().line(fmt::format(fmt::runtime(drain_line), run.run_id, **ended));
  }
  chat.live_runs().release(run.run_id);
  co_return std::move(*result);
}

asio::awaitable<void> store_outcome(ChatState& chat, const LaunchRetryDeps& deps, const records::ChatRun& run,
                                    runs::ChatLaunchResult result) {
  if (result) {
    co_await persist_rehydrated_completion(chat, run, std::move(*result), *deps.clock);
  } else {
    co_await persist_rehydrated_failure(chat, run, std::move(result.error()), *deps.clock);
  }
}

// A relaunch or a resumed retry goes behind the chat's runs and waits for
// a running-turn slot like any run, for as long as it takes; a stop for the
// chat ends the wait. None when stopped.
asio::awaitable<std::shared_ptr<TurnPlace>> wait_for_recovery_turn(ChatState& chat, const LaunchRetryDeps& deps,
                                                                   const records::ChatRun& run) {
  std::shared_ptr<TurnPlace> place = chat.turns().join(run.ombrel_session_id);
  TurnWaitOptions wait;
  wait.clock = deps.clock;
  wait.on_tick = [&chat, &run, clock = deps.clock] { chat.live_runs().touch(run.run_id, *clock); };
  if (co_await chat.turns().enter(*place, std::move(wait)) != TurnEntry::entered) co_return nullptr;
  co_return place;
}

runs::ChatLaunchError stopped_while_queued() {
  return core::Error{std::string(kExplicitStopMessage), core::ErrorCode::cancelled};
}

runs::ChatLaunchError user_message_gone() { return core::Error{std::string(kUserMessageGoneError)}; }

// Gives the run's rehydration slot back however the task ends.
struct SlotHold {
  std::shared_ptr<RehydrationSlots> slots;
  std::string run_id;
  ~SlotHold() {
    if (slots) slots->release(run_id);
  }
};

bool due_for_retry(const records::ChatRun& run, const core::DateTime& now) {
  if (run.next_provider_recovery_at) return *run.next_provider_recovery_at <= now;
  return run.phase == kPhaseProviderRetrying;
}

}  // namespace

bool RehydrationSlots::try_take(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  if (runs_.size() >= capacity_ || runs_.contains(run_id)) return false;
  runs_.emplace(run_id);
  return true;
}

void RehydrationSlots::release(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  if (auto found = runs_.find(run_id); found != runs_.end()) runs_.erase(found);
}

bool RehydrationSlots::holds(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  return runs_.contains(run_id);
}

bool RehydrationSlots::full() const {
  std::lock_guard lock(mutex_);
  return runs_.size() >= capacity_;
}

std::size_t RehydrationSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

std::optional<RecoveryContext> recovery_run_context(const store::AppStore& store, const records::ChatRun& run) {
  const auto list = store.messages.find(run.ombrel_session_id);
  if (list == store.messages.end()) return std::nullopt;
  const records::Message* user = nullptr;
  for (const auto& message : list->second) {
    if (message.id == run.user_message_id && message.role == records::MessageRole::user) {
      user = &message;
      break;
    }
  }
  if (!user) return std::nullopt;
  RecoveryContext context;
  context.session_id = run.ombrel_session_id;
  context.content = user->content;
  context.agent_id = run.agent_id;
  context.attachments = user->attachments;
  context.client_message_id = user->client_message_id;
  context.quick_conversations = run.quick_conversations.value_or(false);
  context.user_message = *user;
  if (auto agent = store.agents.find(run.agent_id); agent != store.agents.end()) {
    context.agent_name = agent->second.name;
  }
  return context;
}

std::vector<std::string> due_provider_retries(const store::AppStore& store, const runs::LiveRunRegistry& live_runs,
                                              const core::Clock& clock, const RehydrationSlots& slots) {
  const core::DateTime now = runs::now_date_time(clock);
  std::vector<std::string> due;
  for (const auto& [id, run] : store.chat_runs) {
    if (run.status != records::ChatRunStatus::recovering_provider || !run.native_session_id_actual) continue;
    if (!due_for_retry(run, now) || slots.holds(id) || live_runs.is_live(id, clock)) continue;
    due.push_back(id);
  }
  return due;
}

asio::awaitable<void> rehydrate_provider_retry(ChatState& chat, records::ChatRun run, LaunchRetryDeps deps) {
  if (deps.clock == nullptr) deps.clock = &chat.clock();
  SlotHold hold{deps.slots, run.run_id};
  std::optional<RecoveryContext> context;
  {
    auto store = co_await chat.store()->store()->read();
    context = recovery_run_context(*store, run);
  }
  if (!context) {
    chat.diag().line(
        fmt::format("[chat-provider-recovery] cannot rehydrate run '{}' because its persisted user message is missing",
                    run.run_id));
    // Left as it is, the run would be claimed again on every pass for ever.
    co_await persist_rehydrated_failure(chat, run, user_message_gone(), *deps.clock);
    co_return;
  }
  if (!run.native_session_id_actual) co_return;
  std::shared_ptr<TurnPlace> place = co_await wait_for_recovery_turn(chat, deps, run);
  if (!place) {
    co_await store_outcome(chat, deps, run, std::unexpected(stopped_while_queued()));
    co_return;
  }
  runs::ChatLaunchResult result = co_await drive_without_client(
      chat, deps, std::move(*context), run, std::string(kProviderContinuationPrompt), run.native_session_id_actual,
      "[chat-provider-recovery] failed to drain rehydrated stream for run '{}': {}", place);
  co_await store_outcome(chat, deps, run, std::move(result));
}

ProviderRecoveryDriver provider_recovery_driver(const ChatConfig& config, const core::DiagOutput& diag) {
  return [reads = provider_recovery_reads(config.layout, diag),
          base_delay = service_provider_recovery_base_delay(config.duration_scale)](
             ProviderRecoveryTurn turn, runs::ChatLauncher launcher) -> asio::awaitable<runs::ChatLaunchResult> {
    const bool continuation = turn.prompt == kProviderContinuationPrompt;
    runs::ChatLaunchRequest request;
    request.turn.agent_id = turn.context.agent_id;
    request.content = std::move(turn.prompt);
    if (!continuation) request.attachments = turn.context.attachments;
    request.resume_session_id = std::move(turn.resume_session_id);
    request.turn.session_id = turn.context.session_id;
    request.agent_display_name = turn.context.agent_name;
    request.turn.run_id = turn.run.run_id;
    request.stream = turn.stream;
    request.quick_conversations = turn.context.quick_conversations;
    request.turn_hold = std::move(turn.turn_hold);
    runs::RunEventSink sink = runs::make_run_event_sink(turn.run.run_id, turn.stream, turn.chat, turn.chat->clock());
    ProviderRecoveryOptions options;
    options.launch = std::move(launcher);
    options.clock = &turn.chat->clock();
    options.base_delay = base_delay;
    options.reads = reads;
    options.skills_text = turn.context.content;
    options.pool = &turn.chat->pool();
    options.diag = &turn.chat->diag();
    co_return co_await schedule_provider_recovery(std::move(request), std::move(turn.run), std::move(sink),
                                                  std::move(options));
  };
}

asio::awaitable<void> relaunch_chat_run(ChatState& chat, LaunchRetryDeps deps, records::ChatRun run) {
  if (deps.clock == nullptr) deps.clock = &chat.clock();
  const store::StoreServicePtr service = chat.store();
  // The test and the claim in one mutation, so a scheduling is relaunched
  // once. The claim asks for no write of its own: the relaunched turn's
  // first save carries it.
  bool claimed = false;
  co_await service->commit(
      [&](store::AppStore& store) {
        auto found = store.chat_runs.find(run.run_id);
        if (found == store.chat_runs.end() || found->second.phase != kPhaseLaunchRetryScheduled) {
          return store::unchanged();
        }
        found->second.phase = std::string(kPhaseLaunchRetrying);
        found->second.updated_at = runs::now_date_time(*deps.clock);
        claimed = true;
        return store::Mutated<>{};
      },
      store::Durability::with_next_write);
  if (!claimed) co_return;

  std::optional<RecoveryContext> context;
  std::string prompt;
  {
    auto store = co_await service->store()->read();
    context = recovery_run_context(*store, run);
    if (context) {
      std::vector<records::Message> history;
      if (auto list = store->messages.find(run.ombrel_session_id); list != store->messages.end()) {
        for (const auto& message : list->second) {
          if (message.id != context->user_message.id) history.push_back(message);
        }
      }
      std::optional<std::string> summary;
      if (auto session = store->sessions.find(run.ombrel_session_id); session != store->sessions.end()) {
        summary = session->second.context_summary;
      }
      prompt = build_recovery_prompt(history, context->content, summary);
    }
  }
  if (!context) {
    chat.diag().line(fmt::format(
        "[chat-run-launch-retry] cannot relaunch run '{}': its persisted user message is missing", run.run_id));
    co_await persist_rehydrated_failure(chat, run, user_message_gone(), *deps.clock);
    co_return;
  }

  std::shared_ptr<TurnPlace> place = co_await wait_for_recovery_turn(chat, deps, run);
  if (!place) {
    co_await store_outcome(chat, deps, run, std::unexpected(stopped_while_queued()));
    co_return;
  }
  std::optional<std::string> resume =
      run.native_session_id_actual ? run.native_session_id_actual : run.native_session_id_requested;
  runs::ChatLaunchResult result =
      co_await drive_without_client(chat, deps, std::move(*context), run, std::move(prompt), std::move(resume),
                                    "[chat-run-launch-retry] failed to drain relaunched stream for run '{}': {}", place);
  chat.diag().line(fmt::format("[chat-run-launch-retry] relaunch for run '{}' finished with {}", run.run_id,
                               result ? "success" : "failure"));
  co_await store_outcome(chat, deps, run, std::move(result));
}

asio::awaitable<void> launch_retry_pass(ChatState& chat, LaunchRetryDeps deps) {
  if (deps.clock == nullptr) deps.clock = &chat.clock();
  const store::StoreServicePtr service = chat.store();
  // Provider retries that fell due. A run is claimed only while a slot is
  // free for it; the rest wait for a later pass.
  std::vector<std::string> due;
  {
    auto store = co_await service->store()->read();
    due = due_provider_retries(*store, chat.live_runs(), *deps.clock, *deps.slots);
  }
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& run_id : due) {
    if (!deps.slots->try_take(run_id)) {
      if (deps.slots->full()) break;
      continue;
    }
    auto claimed = co_await mark_provider_retrying(chat, run_id, *deps.clock, chat.diag());
    if (!claimed) {
      deps.slots->release(run_id);
      continue;
    }
    core::spawn_background(executor, "chat-provider-recovery", chat.diag(),
                           [self = chat.shared_from_this(), run = std::move(*claimed), deps]() -> asio::awaitable<void> {
                             co_await rehydrate_provider_retry(*self, run, deps);
                           });
  }

  co_await run_stale_run_sweep(chat, *deps.clock, deps.stale_after);

  std::vector<records::ChatRun> scheduled;
  {
    auto store = co_await service->store()->read();
    for (const auto& [id, run] : store->chat_runs) {
      if (run.phase == kPhaseLaunchRetryScheduled && !runs::is_terminal_status(run.status)) scheduled.push_back(run);
    }
  }
  for (auto& run : scheduled) co_await relaunch_chat_run(chat, deps, std::move(run));
}

LaunchRetryDeps scaled_launch_retry_deps(LaunchRetryDeps deps, double scale) {
  if (!(scale > 0.0 && scale < 1.0)) return deps;
  auto scaled = [scale](core::Clock::Duration d) {
    return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double, std::nano>(d) * scale);
  };
  deps.interval = scaled(deps.interval);
  deps.stale_after = scaled(deps.stale_after);
  return deps;
}

}  // namespace ombrel::chat
