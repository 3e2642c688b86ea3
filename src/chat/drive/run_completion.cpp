#include "chat/drive/run_completion.hpp"

#include <fmt/format.h>

#include "chat/finish/run_finalisation.hpp"
#include "chat/finish/run_finish.hpp"
#include "chat/finish/run_persistence.hpp"
#include "chat/recovery/stale_runs.hpp"
#include "chat/chat_state.hpp"
#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "runs/events/run_event_append.hpp"
#include "runs/events/run_events.hpp"
#include "runs/events/run_stream.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "chat/route_errors.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

namespace {

bool blank(std::string_view text) { return core::trim(text).empty(); }

std::optional<std::string> non_blank(const std::string& text) {
  if (blank(text)) return std::nullopt;
  return text;
}

asio::awaitable<void> send_text(const runs::RunStreamTx& stream, std::string name, std::string_view text) {
  if (!stream) co_return;
  (void)co_await stream->stream().send(runs::sse_text_event(std::move(name), text));
}

// Stored in the run's log, then streamed with the same value.
asio::awaitable<void> record_and_send(const RunDriverStart& run, const core::Clock& clock, std::string type,
                                      const json::Value& value) {
  co_await runs::append_run_event(*run.chat, run.admitted.run.run_id, type, value, clock);
  co_await runs::send_run_stream_event(run.stream, type, value);
}

asio::awaitable<void> send_done(const RunDriverStart& run, const core::Clock& clock) {
  co_await runs::append_run_event(*run.chat, run.admitted.run.run_id, "done", json::Value::object(), clock);
  log_send_phase(run.tracker, SendPhase::terminal, run.admitted.run.run_id);
  co_await runs::send_run_stream_event(run.stream, "done", json::Value::object());
}

// What a finish's commit found: the run as the finish left it, or the end
// another road gave it first (and then nothing was written).
struct Finished {
  std::optional<records::ChatRun> updated;
  std::optional<records::ChatRun> ended;
};

asio::awaitable<std::optional<records::ChatRun>> ended_elsewhere(const RunDriverStart& run, const RunFinish& finish) {
  auto store = co_await run.chat->store()->store()->read();
  co_return refuse_finished_run(*store, finish, run.chat->diag());
}

// A run another road has ended (the stale sweep, a stop) keeps that end: its
// client is shown it, and this turn's reply is not stored.
asio::awaitable<void> show_ended_run(const RunDriverStart& run, const records::ChatRun& ended) {
  co_await runs::send_run_snapshot(ended, run.stream);
  log_send_phase(run.tracker, SendPhase::terminal, run.admitted.run.run_id);
  co_await runs::send_run_stream_event(run.stream, "done", json::Value::object());
}

}  // namespace

asio::awaitable<void> complete_run_success(const RunDriverStart& run, runs::ChatLaunchOutcome outcome,
                                           const RunCompletionDeps& deps) {
  const core::Clock& clock = *deps.clock;
  const std::string& run_id = run.admitted.run.run_id;
  const std::string& session_id = run.request.session_id;
  const std::optional<std::string> native_id = non_blank(outcome.session_id);
  RunFinish finish;
  finish.run_id = run_id;
  finish.agent_id = run.request.agent_id;
  finish.status = records::ChatRunStatus::completed;
  finish.phase = "completed";
  finish.native_session_id = native_id;
  finish.native_binding = outcome.session_id;
  if (auto ended = co_await ended_elsewhere(run, finish)) co_return co_await show_ended_run(run, *ended);

  if (!blank(outcome.execution_details)) {
    json::Value detail = json::Value::object();
    detail["kind"] = "execution_details";
    detail["message"] = outcome.execution_details;
    detail["stream"] = "stdout";
    co_await record_and_send(run, clock, "detail", detail);
  }
  for (const records::ToolCall& call : outcome.tool_calls) {
    co_await record_and_send(run, clock, "tool_call", runs::tool_call_json_value(call));
  }
  co_await runs::append_run_event(*run.chat, run_id, "content", json::Value{{"content", outcome.content}}, clock);
  co_await send_text(run.stream, "content", outcome.content);

  const tovrin::ModelRoute route =
      co_await resolve_run_session_route(run.chat->pool(), run.chat->diag(), run.chat->config().layout,
                                         run.chat->store()->store(), session_id, run.request.agent_id, native_id);
  records::Message message = new_assistant_message(run.request.session_id, route, clock);
  message.content = outcome.content;
  if (!outcome.tool_calls.empty()) message.tool_calls = outcome.tool_calls;
  message.execution_details = non_blank(outcome.execution_details);
  if (outcome.reasoning && !blank(*outcome.reasoning)) message.reasoning = std::string(core::trim(*outcome.reasoning));

  auto committed = co_await run.chat->store()->commit(
      [&](store::AppStore& store) -> store::Mutated<Finished> {
        if (auto ended = refuse_finished_run(store, finish, run.chat->diag()))
          return store::unchanged(Finished{std::nullopt, ended});
        return {Finished{finish_run(store, run.chat->run_events(), finish, message, clock, run.chat->diag()),
                         std::nullopt}};
      },
      store::Durability::sync);
  if (const auto& ended = committed.value.ended) co_return co_await show_ended_run(run, *ended);
  const std::optional<records::ChatRun>& updated = committed.value.updated;
  const core::Result<void>& saved = committed.saved;

  if (!saved) {
    run.chat->diag().line(fmt::format(
        "[ERROR] send_message_stream: failed to persist completed chat for session '{}' tovrin_session_id='{}': {}",
        session_id, outcome.session_id, saved.error().message));
    co_await runs::send_run_stream_event(
        run.stream, "error",
        chat_error_payload_json(map_chat_error_kind(core::Error{std::string(kCompletedSaveFailed)})));
    log_send_phase(run.tracker, SendPhase::terminal, run_id);
    co_await runs::send_run_stream_event(run.stream, "done", json::Value::object());
    co_return;
  }
  if (updated) co_await runs::send_run_snapshot(*updated, run.stream);
  co_await record_and_send(run, clock, "complete", runs::message_json_value(message));
  co_await send_done(run, clock);
}

asio::awaitable<void> complete_run_failure(const RunDriverStart& run, core::Error error,
                                           const RunCompletionDeps& deps) {
  const core::Clock& clock = *deps.clock;
  const std::string& run_id = run.admitted.run.run_id;
  const std::string& session_id = run.request.session_id;
  const std::string& agent_id = run.request.agent_id;
  const std::optional<std::string>& requested = run.admitted.resume_native_session_id;

  // The agent's files and configuration are read off the runtime threads.
  auto [checkpoint, report] = co_await core::blocking(
      run.chat->pool(), [&deps, layout = run.chat->config().layout, agent_id, session_id, requested, error] {
        AgentRunCheckpoint checkpoint = deps.reads.checkpoint(agent_id, session_id, requested, error.message);
        FailedTurn turn;
        turn.agent_id = agent_id;
        turn.session_id = session_id;
        if (requested) turn.native_session_id = *requested;
        turn.status = kChatErrors.status(error.code);
        turn.message = error.message;
        turn.checkpoint = &checkpoint;
        FailureReport report = finalize_failed_run(*layout, turn, deps.failure_reads);
        return std::pair{std::move(checkpoint), std::move(report)};
      });

  const json::Value error_payload = chat_error_payload_json(map_chat_error_kind(error));
  const bool cancelled = report.outcome == RunFinalizationOutcome::cancelled;
  RunFinish finish;
  finish.run_id = run_id;
  finish.agent_id = agent_id;
  finish.status = cancelled ? records::ChatRunStatus::cancelled_by_user : records::ChatRunStatus::failed_visible;
  finish.phase = cancelled ? "explicit_stop" : "failed_visible";
  finish.failure_text = error.message;
  finish.error_event = error_payload;
  finish.native_binding = checkpoint.tovrin_session_id;
  finish.activity = fmt::format("Chat error in session {}", session_id);

  if (report.outcome == RunFinalizationOutcome::cancelled) {
    std::optional<records::ChatRun> stopped;
    {
      auto store = co_await run.chat->store()->store()->read();
      if (auto found = store->chat_runs.find(run_id); found != store->chat_runs.end() &&
                                                      found->second.status == records::ChatRunStatus::cancelled_by_user &&
                                                      found->second.final_message_id) {
        stopped = found->second;
      }
    }
    if (stopped) {
      co_await runs::send_run_snapshot(*stopped, run.stream);
      co_await send_done(run, clock);
      co_return;
    }
  }
  if (auto ended = co_await ended_elsewhere(run, finish)) co_return co_await show_ended_run(run, *ended);

  const std::optional<std::string> route_native = checkpoint.tovrin_session_id ? checkpoint.tovrin_session_id : requested;
  const tovrin::ModelRoute route = co_await resolve_run_session_route(
      run.chat->pool(), run.chat->diag(), run.chat->config().layout, run.chat->store()->store(), session_id, agent_id,
      route_native);
  records::Message message = new_assistant_message(run.request.session_id, route, clock);
  message.content = report.visible_text;
  message.execution_details = report.diagnostics;

  auto committed = co_await run.chat->store()->commit(
      [&](store::AppStore& store) -> store::Mutated<Finished> {
        if (auto ended = refuse_finished_run(store, finish, run.chat->diag()))
          return store::unchanged(Finished{std::nullopt, ended});
        if (report.attention_required) open_recovery_task(store, report, checkpoint, clock);
        return {Finished{finish_run(store, run.chat->run_events(), finish, message, clock, run.chat->diag()),
                         std::nullopt}};
      },
      store::Durability::sync);
  if (const auto& ended = committed.value.ended) co_return co_await show_ended_run(run, *ended);
  if (!committed.saved) {
    run.chat->diag().line(fmt::format("[ERROR] send_message_stream: failed to persist visible chat error: {}",
                                      committed.saved.error().message));
  }
  const std::optional<records::ChatRun>& updated = committed.value.updated;

  if (updated) co_await runs::send_run_snapshot(*updated, run.stream);
  co_await runs::send_run_stream_event(run.stream, "error", error_payload);
  co_await record_and_send(run, clock, "complete", runs::message_json_value(message));
  co_await send_done(run, clock);
}

asio::awaitable<void> complete_run_never_started(const RunDriverStart& run, const RunCompletionDeps& deps) {
  const core::Clock& clock = *deps.clock;
  const std::string& run_id = run.admitted.run.run_id;
  const tovrin::ModelRoute route =
      co_await resolve_run_session_route(run.chat->pool(), run.chat->diag(), run.chat->config().layout,
                                         run.chat->store()->store(), run.request.session_id, run.request.agent_id,
                                         std::nullopt);
  records::Message message;
  auto committed = co_await run.chat->store()->commit(
      [&](store::AppStore& store) {
        return finish_never_started_run(store, run.chat->run_events(), run_id, route, clock, message, run.chat->diag());
      },
      store::Durability::sync);
  if (!committed.saved) {
    run.chat->diag().line(fmt::format("[ERROR] send_message_stream: failed to persist visible chat error: {}",
                                      committed.saved.error().message));
  }
  run.chat->diag().line(
      fmt::format("[chat-turns] run '{}' finalized as {} (its turn never came)", run_id, kNeverStartedError));
  if (committed.value) {
    co_await runs::send_run_snapshot(*committed.value, run.stream);
    co_await record_and_send(run, clock, "complete", runs::message_json_value(message));
  }
  co_await send_done(run, clock);
}

}  // namespace ombrel::chat
