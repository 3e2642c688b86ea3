#include "chat/recovery/rehydrated_outcomes.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/texts/failure_report.hpp"
#include "chat/finish/run_finalisation.hpp"
#include "chat/finish/run_finish.hpp"
#include "chat/finish/run_persistence.hpp"
#include "chat/chat_state.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "runs/events/run_events.hpp"
#include "runs/run_records.hpp"
#include "runs/run_status.hpp"
#include "runs/events/run_stream.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "chat/route_errors.hpp"

namespace ombrel::chat {

namespace {

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || core::trim(*text).empty()) return std::nullopt;
  return text;
}

// Whether the stored run may still take this outcome: known, not finished,
// and without a reply of its own.
bool run_still_open(const store::AppStore& store, std::string_view run_id) {
  const auto found = store.chat_runs.find(std::string(run_id));
  if (found == store.chat_runs.end() || runs::is_terminal_status(found->second.status)) return false;
  return !runs::find_run_reply_message(store, found->second);
}

void record_closing_events(store::AppStore& store, runs::RunEventBroadcast& live, const std::string& run_id,
                           const records::Message& message, core::DateTime now) {
  runs::store_run_event(store, live, run_id, "complete", runs::message_json_value(message), now);
  runs::store_run_event(store, live, run_id, "done", json::Value::object(), now);
}

}  // namespace

boost::asio::awaitable<void> persist_rehydrated_failure(ChatState& chat, records::ChatRun run,
                                                        runs::ChatLaunchError error, const core::Clock& clock) {
  const store::StoreServicePtr service = chat.store();
  runs::RunEventBroadcast& live = chat.run_events();
  const std::optional<std::string> run_native =
      run.native_session_id_actual ? run.native_session_id_actual : run.native_session_id_requested;
  struct Evidence {
    AgentRunCheckpoint checkpoint;
    std::optional<std::string> native_session_id;  // only what the child's output named
    FailureReport report;
  };
  // The agent's files and database are read with no store lock held.
  const tovrin::Layout& layout = chat.layout();
  Evidence evidence = co_await core::blocking(chat.pool(), [&layout, &run, &error, &run_native] {
    Evidence found;
    found.checkpoint = collect_run_checkpoint(layout, run.agent_id, run.ombrel_session_id, run_native, error.message);
    if (found.checkpoint.tovrin_session_id != run_native) found.native_session_id = found.checkpoint.tovrin_session_id;
    std::optional<std::string_view> named;
    if (found.native_session_id) named = *found.native_session_id;
    found.report = finalize_failed_run(layout,
                                       FailedTurn{.agent_id = run.agent_id,
                                                  .session_id = run.ombrel_session_id,
                                                  .native_session_id = named,
                                                  .status = kChatErrors.status(error.code),
                                                  .message = error.message,
                                                  .checkpoint = &found.checkpoint},
                                       provider_failure_reads());
    return found;
  });

  const tovrin::ModelRoute route = co_await resolve_run_session_route(
      chat.pool(), chat.diag(), chat.config().layout, service->store(), run.ombrel_session_id, run.agent_id,
      evidence.native_session_id ? evidence.native_session_id : run.native_session_id_actual);
  records::Message message = new_assistant_message(run.ombrel_session_id, route, clock);
  message.content = evidence.report.visible_text;
  message.execution_details = evidence.report.diagnostics;

  auto committed = co_await service->commit(
      [&](store::AppStore& store) {
        if (!run_still_open(store, run.run_id)) return store::unchanged();
        if (evidence.report.attention_required) open_recovery_task(store, evidence.report, evidence.checkpoint, clock);
        RunFinish finish =
            recovery_finish(run, records::ChatRunStatus::failed_visible, kPhaseFailedAfterRestartRecovery);
        finish.native_session_id = evidence.native_session_id;
        finish.failure_text = error.message;
        finish.error_event = chat_error_payload_json(map_chat_error_kind(error));
        finish.error_before_notice = true;
        finish_run(store, live, finish, message, clock, chat.diag());
        record_closing_events(store, live, run.run_id, message, runs::now_date_time(clock));
        return store::Mutated<>{};
      },
      store::Durability::sync);
  if (const auto& saved = committed.saved; !saved) {
    chat.diag().line(fmt::format("[chat-provider-recovery] failed to persist rehydrated failure for run '{}': {}",
                                 run.run_id, saved.error().message));
  }
}

boost::asio::awaitable<void> persist_rehydrated_completion(ChatState& chat, records::ChatRun run,
                                                           runs::ChatLaunchOutcome answer, const core::Clock& clock) {
  const store::StoreServicePtr service = chat.store();
  runs::RunEventBroadcast& live = chat.run_events();
  const bool nothing_said = core::trim(answer.content).empty() && core::trim(answer.execution_details).empty();
  std::string native_session_id = answer.session_id;
  if (core::trim(native_session_id).empty()) {
    native_session_id = run.native_session_id_actual      ? *run.native_session_id_actual
                        : run.native_session_id_requested ? *run.native_session_id_requested
                                                          : std::string();
  }
  const std::optional<std::string> native =
      core::trim(native_session_id).empty() ? std::nullopt : std::optional<std::string>(native_session_id);

  const tovrin::ModelRoute route = co_await resolve_run_session_route(
      chat.pool(), chat.diag(), chat.config().layout, service->store(), run.ombrel_session_id, run.agent_id, native);
  records::Message message = new_assistant_message(run.ombrel_session_id, route, clock);
  message.content = nothing_said ? std::string(kEmptyCompletionText) : std::move(answer.content);
  if (!answer.tool_calls.empty()) message.tool_calls = std::move(answer.tool_calls);
  if (!core::trim(answer.execution_details).empty()) message.execution_details = std::move(answer.execution_details);
  message.reasoning = non_blank(answer.reasoning);

  auto committed = co_await service->commit(
      [&](store::AppStore& store) -> store::Mutated<bool> {
        if (!run_still_open(store, run.run_id)) return store::unchanged(false);
        RunFinish finish =
            recovery_finish(run, records::ChatRunStatus::completed, kPhaseCompletedAfterRestartRecovery);
        finish.native_session_id = native;
        finish.native_binding = native_session_id;
        const auto updated = finish_run(store, live, finish, message, clock, chat.diag());
        record_closing_events(store, live, run.run_id, message, runs::now_date_time(clock));
        return {updated.has_value()};
      },
      store::Durability::sync);
  if (!committed.changed) co_return;
  if (const auto& saved = committed.saved; !saved) {
    chat.diag().line(fmt::format("[chat-provider-recovery] failed to persist rehydrated completion for run '{}': {}",
                                 run.run_id, saved.error().message));
  }
  if (!committed.value) {
    chat.diag().line(
        fmt::format("[chat-provider-recovery] rehydrated completion lost run '{}' before finalization", run.run_id));
  }
}

}  // namespace ombrel::chat
