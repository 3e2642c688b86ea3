#include "chat/drive/run_driver.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/chat_state.hpp"
#include "chat/drive/run_completion.hpp"
#include "chat/finish/run_persistence.hpp"
#include "chat/finish/turn_queue.hpp"
#include "chat/intake/steering.hpp"
#include "chat/supervise/run_supervision.hpp"
#include "chat/supervise/turn_gate.hpp"
#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "runs/events/run_event_append.hpp"
#include "runs/events/run_events.hpp"
#include "runs/run_status.hpp"
#include "runs/events/run_stream.hpp"
#include "runs/store_lock_wait.hpp"
#include "store/app_store.hpp"
#include "store/persist/durable_within.hpp"
#include "store/service.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

namespace {

bool blank(std::string_view text) { return core::trim(text).empty(); }

}  // namespace

asio::awaitable<records::ChatRun> write_launch_state(const RunDriverStart& start, const RunDriverDeps& deps) {
  core::Clock& clock = deps.clock != nullptr ? *deps.clock : start.chat->clock();
  const std::string& run_id = start.admitted.run.run_id;
  const auto began = clock.mono_now();
  records::ChatRun snapshot = start.admitted.run;
  const store::StoreServicePtr& service = start.chat->store();
  // The launch state is written by itself, with a bound on the wait.
  const auto committed = co_await service->commit_within(
      [&](store::AppStore& store) {
        runs::log_store_lock_wait("launch_status", run_id, began, clock, service->context().diag);
        const core::DateTime now = runs::now_date_time(clock);
        if (auto found = store.chat_runs.find(run_id); found != store.chat_runs.end()) {
          // A run the chat's stop (or deletion) ended before its launch keeps
          // that end; the launch finds it and starts nothing.
          if (runs::is_terminal_status(found->second.status)) {
            snapshot = found->second;
            return store::unchanged();
          }
          if (!found->second.launch_attempted_at) found->second.launch_attempted_at = now;
          // A run that waited behind an earlier one resumes what that run bound.
          if (start.admitted.resume_native_session_id) {
            found->second.native_session_id_requested = start.admitted.resume_native_session_id;
          }
        }
        if (auto updated = update_run_state(store, start.chat->run_events(), run_id, records::ChatRunStatus::running,
                                            "launching", std::nullopt, std::nullopt, std::nullopt, now)) {
          snapshot = std::move(*updated);
        }
        return store::Mutated<>{};
      },
      store::Durability::with_next_write, deps.launch_lock_limit, start.chat->clock());
  if (!committed) {
    runs::log_store_lock_wait_bounded("launch_status", run_id, began, clock, service->context().diag);
    co_return snapshot;
  }

  const auto saved = co_await store::make_durable_within(*service, committed->change, kPersistReasonRunLaunch,
                                                         deps.launch_persist_limit, clock);
  if (saved) {
    if (!*saved) {
      start.chat->diag().line(
          fmt::format("[ERROR] send_message_stream: failed to persist chat run launch state for run_id '{}': {}",
                      snapshot.run_id, saved->error().message));
    }
    co_return snapshot;
  }
  // A write already under way still lands; the sweeper settles a run whose
  // launch state never reached the disk.
  runs::log_store_lock_wait_bounded("launch_status_flush", snapshot.run_id, began, clock, service->context().diag);
  start.chat->diag().line(fmt::format(
      "[ERROR] send_message_stream: launch state write for run_id '{}' exceeded {}; continuing the launch and letting "
      "the sweeper classify the run",
      snapshot.run_id, "2s"));
  co_return snapshot;
}

namespace {

// What every turn of a run launches with: its agent, chat, run, actor and
// stream, and its place among the chat's turns. Each turn adds its content,
// attachments and the platform session it resumes.
runs::ChatLaunchRequest run_turn_request(const RunDriverStart& start, const std::shared_ptr<TurnPlace>& place) {
  const ChatSendRequest& request = start.request;
  runs::ChatLaunchRequest turn;
  turn.turn.agent_id = request.agent_id;
  turn.turn.session_id = request.session_id;
  turn.turn.run_id = start.admitted.run.run_id;
  turn.turn.actor = start.actor;
  turn.agent_display_name = start.admitted.agent_name;
  turn.stream = start.stream;
  turn.quick_conversations = request.quick_conversations;
  turn.turn_hold = place;
  return turn;
}

// Marks the pass's steering consumed (the follow-up answered) or hands it
// back for a later run (the follow-up failed), and saves.
asio::awaitable<void> settle_steering(const RunDriverStart& start, const std::vector<records::Message>& steering,
                                      bool consumed) {
  auto committed = co_await start.chat->store()->commit(
      [&](store::AppStore& store) {
        for (const records::Message& m : steering) {
          auto state = store.chat_steering.find(m.id);
          if (state == store.chat_steering.end()) continue;
          if (consumed) {
            records::mark_steering_consumed(state->second);
          } else {
            records::release_steering(state->second);
          }
        }
      },
      store::Durability::sync);
  if (const auto& saved = committed.saved; !saved) {
    start.chat->diag().line(
        consumed
            ? fmt::format("[ERROR] send_message_stream: failed to persist steering consumption after application: {}",
                          saved.error().message)
            : fmt::format("[ERROR] send_message_stream: failed to release steering after application failure: {}",
                          saved.error().message));
  }
}

// After the last follow-up pass, or a failed one, the run takes no more
// steering; what came for it meanwhile goes to the chat's next run.
asio::awaitable<void> close_run_steering(const RunDriverStart& start) {
  const std::string& run_id = start.admitted.run.run_id;
  auto committed = co_await start.chat->store()->commit(
      [&](store::AppStore& store) {
        const std::size_t released =
            close_steering(store, start.chat->live_runs(), start.request.session_id, run_id);
        return store::Mutated{released, released > 0};
      },
      store::Durability::sync);
  if (!committed.changed) co_return;
  if (const auto& saved = committed.saved; !saved) {
    start.chat->diag().line(fmt::format(
        "[ERROR] send_message_stream: failed to release steering after the last follow-up: {}", saved.error().message));
    co_return;
  }
  start.chat->diag().line(fmt::format("[chat-steer] released {} steering message(s) of run {} to the chat's next run",
                                      committed.value, core::diag_value(run_id)));
}

// Up to three follow-up turns over the steering that arrived while the run
// worked; the run leaves the live registry in the pass that finds none, or
// when its follow-ups are over.
asio::awaitable<runs::ChatLaunchOutcome> apply_steering_passes(const RunDriverStart& start, const RunDriverDeps& deps,
                                                               runs::ChatLaunchOutcome outcome,
                                                               const std::shared_ptr<TurnPlace>& place) {
  const std::string& run_id = start.admitted.run.run_id;
  const ChatSendRequest& request = start.request;
  bool closed = false;
  for (int pass = 0; pass < kMaxSteeringPasses; ++pass) {
    // The taken messages ride on the store's next write: the run's own
    // records carry them to the disk.
    std::vector<records::Message> steering =
        (co_await start.chat->store()->commit(
             [&](store::AppStore& store) {
               auto taken = apply_steering(store, start.chat->live_runs(), request.session_id, run_id);
               const bool changed = !taken.empty();
               return store::Mutated{std::move(taken), changed};
             },
             store::Durability::with_next_write))
            .value;
    if (steering.empty()) {
      closed = true;
      break;
    }
    for (const records::Message& m : steering) {
      (void)co_await start.stream->stream().send(runs::sse_message_event("user_message", m));
    }
    json::Value status = json::Value::object();
    status["count"] = steering.size();
    status["message"] = "Applying steering message";
    status["steering"] = true;
    co_await runs::send_run_stream_event(start.stream, "status", status);

    runs::ChatLaunchRequest follow = run_turn_request(start, place);
    follow.content = compose_steering_prompt(outcome.content, steering);
    follow.attachments = std::vector<records::ChatImageAttachment>{};
    if (!blank(outcome.session_id)) follow.resume_session_id = outcome.session_id;
    runs::ChatLaunchResult answered = deps.launch
                                          ? co_await deps.launch(std::move(follow))
                                          : runs::ChatLaunchResult(std::unexpected(core::Error{
                                                std::string(runs::kNoChatLauncher), core::ErrorCode::unavailable}));
    if (answered) {
      outcome = merge_steering_outcome(std::move(outcome), *answered);
      co_await settle_steering(start, steering, true);
      continue;
    }
    start.chat->diag().line(
        fmt::format("[WARN] send_message_stream: failed to apply steering for agent '{}' session "
                    "'{}': {}",
                    request.agent_id, request.session_id, answered.error().message));
    json::Value detail = json::Value::object();
    detail["kind"] = "steering_error";
    detail["message"] = render_process_failure(answered.error());
    detail["stream"] = "stderr";
    co_await runs::send_run_stream_event(start.stream, "detail", detail);
    co_await settle_steering(start, steering, false);
    break;
  }
  if (!closed) co_await close_run_steering(start);
  co_return outcome;
}

// The run waits, still queued, until the chat's earlier runs have ended and
// a running-turn slot is free; it stays live meanwhile, so the sweep leaves
// it to this driver.
asio::awaitable<TurnEntry> wait_for_turn(const RunDriverStart& start, const RunDriverDeps& deps, TurnPlace& place) {
  core::Clock& clock = *deps.clock;
  const std::string& run_id = start.admitted.run.run_id;
  TurnQueue& turns = start.chat->turns();
  runs::LiveRunRegistry& live = start.chat->live_runs();
  live.touch(run_id, clock);
  const bool waits = place.ahead_when_taken() > 0 || turns.free_slots() == 0;
  if (waits) {
    start.chat->diag().line(fmt::format(
        "[chat-turns] run '{}' queued: chat_session={} earlier_runs={} free_turn_slots={} max_turns={}", run_id,
        core::diag_value(start.request.session_id), place.ahead_when_taken(), turns.free_slots(), turns.limit()));
  }
  const auto began = clock.mono_now();
  TurnWaitOptions options;
  options.clock = &clock;
  options.deadline = began + deps.turn_wait_limit;
  options.on_tick = [&live, &run_id, &clock] { live.touch(run_id, clock); };
  const TurnEntry entry = co_await turns.enter(place, std::move(options));
  if (waits || entry != TurnEntry::entered) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - began).count();
    start.chat->diag().line(fmt::format("[chat-turns] run '{}' {} after {} ms", run_id,
                                        entry == TurnEntry::entered   ? "starts"
                                        : entry == TurnEntry::stopped ? "stopped while queued"
                                                                      : "gave up waiting for its turn",
                                        waited));
  }
  co_return entry;
}

// After the wait: the chat as it now stands. A run that waited behind an
// earlier one continues the native session that run left bound (none when
// it left none). False when the chat is gone.
asio::awaitable<bool> take_chat_binding(RunDriverStart& start, const TurnPlace& place) {
  auto store = co_await start.chat->store()->store()->read();
  auto session = store->sessions.find(start.request.session_id);
  if (session == store->sessions.end()) co_return false;
  if (place.ahead_when_taken() > 0) {
    const std::optional<std::string>& bound = session->second.tovrin_session_id;
    start.admitted.resume_native_session_id.reset();
    if (bound && !blank(*bound)) start.admitted.resume_native_session_id = std::string(core::trim(*bound));
  }
  co_return true;
}

}  // namespace

RunDriverDeps service_run_driver_deps(runs::ChatLauncher launch, const ChatConfig& config,
                                      const core::DiagOutput& diag) {
  RunDriverDeps deps;
  deps.launch = std::move(launch);
  deps.provider_retry_base_delay = service_provider_recovery_base_delay(config.duration_scale);
  deps.turn_wait_limit = scaled_turn_wait_limit(config.duration_scale);
  deps.reads = provider_recovery_reads(config.layout, diag);
  return deps;
}

runs::ChatLaunchOutcome merge_steering_outcome(runs::ChatLaunchOutcome current,
                                               const runs::ChatLaunchOutcome& follow_up) {
  if (!blank(follow_up.content)) current.content = follow_up.content;
  if (follow_up.reasoning) {
    if (current.reasoning && !blank(*current.reasoning)) {
      current.reasoning = *current.reasoning + "\n\n" + *follow_up.reasoning;
    } else {
      current.reasoning = follow_up.reasoning;
    }
  }
  current.tool_calls.insert(current.tool_calls.end(), follow_up.tool_calls.begin(), follow_up.tool_calls.end());
  if (!blank(follow_up.execution_details)) {
    if (!blank(current.execution_details)) current.execution_details += "\n\n";
    current.execution_details += follow_up.execution_details;
  }
  return current;
}

asio::awaitable<void> send_message_stream(RunDriverStart start, RunDriverDeps deps) {
  if (deps.clock == nullptr) deps.clock = &start.chat->clock();
  core::Clock& clock = *deps.clock;
  const std::string run_id = start.admitted.run.run_id;
  const ChatSendRequest& request = start.request;
  RunCompletionDeps completion{deps.clock, deps.failure_reads, deps.reads};

  log_send_phase(start.tracker, SendPhase::sse_first_event, run_id);
  (void)co_await start.stream->stream().send(runs::sse_message_event("user_message", start.admitted.user_message));
  json::Value accepted = json::Value::object();
  accepted["message"] = "Backend accepted and persisted user message";
  accepted["persisted"] = true;
  co_await runs::send_run_stream_event(start.stream, "status", accepted);
  co_await runs::append_run_event(*start.chat, run_id, "status", accepted, clock);
  co_await runs::send_run_snapshot(start.admitted.run, start.stream);

  // Held to the run's end: the chat's next run starts only once this one
  // has stored its answer and binding.
  std::shared_ptr<TurnPlace> place =
      start.admitted.turn ? start.admitted.turn : start.chat->turns().join(request.session_id);
  const TurnEntry entry = co_await wait_for_turn(start, deps, *place);
  bool chat_there = false;
  if (entry == TurnEntry::entered) chat_there = co_await take_chat_binding(start, *place);
  if (!chat_there) {
    start.chat->live_runs().release(run_id);
    if (entry == TurnEntry::expired) {
      co_await complete_run_never_started(start, completion);
    } else {
      // Stopped, or its chat deleted, before its turn: ended as a stop ends
      // a run, without starting anything.
      co_await complete_run_failure(start, core::Error{std::string(kExplicitStopMessage), core::ErrorCode::cancelled},
                                    completion);
    }
    co_return;
  }

  const records::ChatRun snapshot = co_await write_launch_state(start, deps);
  co_await runs::send_run_snapshot(snapshot, start.stream);

  start.chat->live_runs().touch(run_id, clock);
  log_send_phase(start.tracker, SendPhase::agent_started, run_id);
  log_send_phase(start.tracker, SendPhase::first_progress, run_id);

  runs::ChatLaunchRequest turn = run_turn_request(start, place);
  turn.content = start.admitted.prompt;
  turn.attachments = request.attachments;
  turn.resume_session_id = start.admitted.resume_native_session_id;
  runs::RunEventSink sink = runs::make_run_event_sink(run_id, start.stream, start.chat, clock);
  ProviderRecoveryOptions recovery{
      deps.launch,         deps.clock,         deps.provider_retry_base_delay, deps.reads, start.prepared_content,
      &start.chat->pool(), &start.chat->diag()};
  // Live for as long as its turn works, however quiet the turn is; the run
  // leaves the registry by the releases below.
  runs::LiveRunHold working = start.chat->live_runs().hold(run_id);
  runs::ChatLaunchResult result =
      co_await schedule_provider_recovery(std::move(turn), snapshot, sink, std::move(recovery));
  working.reset();

  if (!result) {
    start.chat->live_runs().release(run_id);
    start.chat->diag().line(fmt::format("[ERROR] send_message_stream: Tovrin failed for agent '{}' session '{}': {}",
                                        request.agent_id, request.session_id, result.error().message));
    co_await complete_run_failure(start, result.error(), completion);
    co_return;
  }
  runs::ChatLaunchOutcome outcome = std::move(*result);
  if (blank(outcome.content) && blank(outcome.execution_details)) {
    start.chat->diag().line(
        fmt::format("[WARN] send_message_stream: Tovrin produced no assistant content for agent='{}' session='{}'",
                    request.agent_id, request.session_id));
    outcome.content = std::string(kEmptyTurnContent);
  }
  outcome = co_await apply_steering_passes(start, deps, std::move(outcome), place);
  start.chat->live_runs().release(run_id);
  co_await complete_run_success(start, std::move(outcome), completion);
}

RunDriver make_run_driver(RunDriverDeps deps) {
  return [deps = std::move(deps)](RunDriverStart start) -> asio::awaitable<void> {
    // Counted to the end, so that the server's stop waits for the run's last
    // write, not only for its launch.
    TurnGate::Turn turn = start.chat->turn_gate().hold();
    co_await send_message_stream(std::move(start), deps);
  };
}

}  // namespace ombrel::chat
