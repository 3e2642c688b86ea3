#include "chat/recovery/stale_sweep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "chat/texts/failure_report.hpp"
#include "runs/output_summary.hpp"
#include "chat/recovery/provider_recovery.hpp"
#include "chat/finish/run_finish.hpp"
#include "chat/finish/run_persistence.hpp"
#include "chat/chat_state.hpp"
#include "chat/recovery/stale_runs.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "runs/events/run_events.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"

namespace ombrel::chat {

namespace {

using records::ChatRunStatus;

bool sweepable_status(ChatRunStatus status) {
  return status == ChatRunStatus::queued || status == ChatRunStatus::running ||
         status == ChatRunStatus::recovering_final;
}

StaleRunKind kind_of(const records::ChatRun& run) {
  if (!run_never_started(run)) return StaleRunKind::started;
  return run.launch_retry_attempts < kLaunchRetryLimit ? StaleRunKind::schedule_launch_retry
                                                       : StaleRunKind::never_started;
}

std::optional<std::string> primary_native(const records::ChatRun& run) {
  return run.native_session_id_actual ? run.native_session_id_actual : run.native_session_id_requested;
}

// The native session ids whose route the settling of `candidate` may stamp
// on its message.
std::vector<std::optional<std::string>> route_keys(const StaleRunCandidate& candidate) {
  std::vector<std::optional<std::string>> keys;
  auto add = [&keys](std::optional<std::string> key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  };
  switch (candidate.kind) {
    case StaleRunKind::schedule_launch_retry:
      break;
    case StaleRunKind::never_started:
      add(std::nullopt);
      break;
    case StaleRunKind::started:
      add(candidate.seen.native_session_id_actual);
      if (candidate.answer) add(candidate.answer->native_session_id);
      else add(primary_native(candidate.seen));
      break;
  }
  return keys;
}

tovrin::ModelRoute route_for(const StaleRunCandidate& candidate, const std::optional<std::string>& native) {
  for (const auto& [key, route] : candidate.routes) {
    if (key == native) return route;
  }
  return {};
}

// Still the run that was selected, still unattended: anything else moved it
// since, and it waits for the next pass.
bool still_as_selected(const records::ChatRun& stored, const StaleRunCandidate& candidate,
                       const runs::LiveRunRegistry& live_runs, const core::Clock& clock) {
  const records::ChatRun& seen = candidate.seen;
  return stored.status == seen.status && stored.phase == seen.phase && stored.updated_at == seen.updated_at &&
         kind_of(stored) == candidate.kind && !live_runs.is_live(stored.run_id, clock);
}

std::optional<records::ChatRun> schedule_launch_retry(store::AppStore& store, runs::RunEventBroadcast& live,
                                                      const std::string& run_id, const core::Clock& clock,
                                                      const core::DiagOutput& diag) {
  records::ChatRun& run = store.chat_runs.at(run_id);
  const core::DateTime now = runs::now_date_time(clock);
  run.launch_retry_attempts += 1;
  run.status = ChatRunStatus::recovering_final;
  run.phase = std::string(kPhaseLaunchRetryScheduled);
  run.updated_at = now;
  run.next_provider_recovery_at = now;
  records::ChatRun copy = run;
  runs::store_run_event(store, live, run_id, "run_state", runs::chat_run_json_value(copy), now);
  diag.line(fmt::format("[chat-run-sweeper] scheduling launch retry {}/{} for run '{}' (agent was never started)",
                        copy.launch_retry_attempts, kLaunchRetryLimit, run_id));
  return copy;
}

std::optional<records::ChatRun> finish_never_started(store::AppStore& store, runs::RunEventBroadcast& live,
                                                     const StaleRunCandidate& candidate, const core::Clock& clock,
                                                     const core::DiagOutput& diag) {
  records::Message message;
  auto updated = finish_never_started_run(store, live, candidate.seen.run_id, route_for(candidate, std::nullopt), clock,
                                          message, diag);
  if (!updated) return std::nullopt;
  diag.line(fmt::format("[chat-run-sweeper] run '{}' finalized as {} (agent was never started)", candidate.seen.run_id,
                        kNeverStartedError));
  return updated;
}

std::optional<records::ChatRun> settle_started(store::AppStore& store, runs::RunEventBroadcast& live,
                                               const StaleRunCandidate& candidate, const core::Clock& clock,
                                               const core::DiagOutput& diag) {
  auto recovering = update_run_state(store, live, candidate.seen.run_id, ChatRunStatus::recovering_final,
                                     std::string(kPhaseRecoveringFinal), std::nullopt, std::nullopt, std::nullopt,
                                     runs::now_date_time(clock));
  if (!recovering) return std::nullopt;
  const records::ChatRun& run = *recovering;
  const auto& answer = candidate.answer;

  RunFinish finish;
  records::Message message;
  if (auto failure = route_failure_for_run(store, run, answer ? std::string_view(answer->content) : "")) {
    message = new_assistant_message(run.ombrel_session_id, route_for(candidate, run.native_session_id_actual), clock);
    message.content = render_process_failure(*failure);
    message.execution_details = stale_run_failure_details(run, failure->message);
    finish = recovery_finish(run, ChatRunStatus::failed_visible, kPhaseFailedVisible);
    finish.failure_text = failure->message;
    finish.error_event = chat_error_payload_json(map_chat_error_kind(*failure));
    finish.error_before_notice = true;
  } else if (answer) {
    // The answer as the agent's records hold it: no tool calls, its content
    // as found even when blank.
    message = new_assistant_message(run.ombrel_session_id, route_for(candidate, answer->native_session_id), clock);
    message.content = answer->content;
    if (!core::trim(answer->execution_details).empty()) message.execution_details = answer->execution_details;
    message.reasoning = answer->reasoning_summary;
    finish = recovery_finish(run, ChatRunStatus::completed, kPhaseRecoveredFinal);
    finish.native_session_id = answer->native_session_id;
    finish.native_binding = answer->native_session_id;
    finish.bind_before_state = true;
  } else {
    message = new_assistant_message(run.ombrel_session_id, route_for(candidate, primary_native(run)), clock);
    message.content = fmt::format(
        "Ombrel could not recover a final assistant response for run `{}`. {} Check Execution Details for "
        "diagnostics.",
        run.run_id, runs::display_safe_excerpt(kStaleNoAnswerReason));
    message.execution_details = stale_run_failure_details(run, kStaleNoAnswerReason);
    finish = recovery_finish(run, ChatRunStatus::failed_visible, kPhaseFailedVisible);
    finish.failure_text = std::string(kStaleNoAnswerReason);
  }
  return finish_run(store, live, finish, message, clock, diag);
}

}  // namespace

bool run_never_started(const records::ChatRun& run) {
  return !run.launch_attempted_at && !run.native_session_id_actual && run.phase != kPhaseLaunchRetryScheduled;
}

std::vector<StaleRunCandidate> select_stale_chat_runs(const store::AppStore& store,
                                                      const runs::LiveRunRegistry& live_runs, const core::Clock& clock,
                                                      core::Clock::Duration stale_after) {
  const core::DateTime now = runs::now_date_time(clock);
  std::vector<StaleRunCandidate> selected;
  for (const auto& [id, run] : store.chat_runs) {
    if (!sweepable_status(run.status)) continue;
    // Whole seconds, fractions dropped: 299.9 s is not yet 300.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(core::time_between(run.updated_at, now));
    if (idle < stale_after) continue;
    if (live_runs.is_live(id, clock)) continue;
    StaleRunCandidate candidate;
    candidate.seen = run;
    candidate.kind = kind_of(run);
    if (auto session = store.sessions.find(run.ombrel_session_id); session != store.sessions.end()) {
      candidate.provider_override = session->second.provider_override;
      candidate.model_override = session->second.model_override;
    }
    selected.push_back(std::move(candidate));
  }
  return selected;
}

void read_stale_run_evidence(const tovrin::Layout& layout, StaleRunCandidate& candidate,
                             const core::DiagOutput& diag) {
  if (candidate.kind == StaleRunKind::started) {
    const auto primary = primary_native(candidate.seen);
    candidate.answer =
        native_final_answer_for_run(layout, candidate.seen.agent_id, candidate.seen, primary.value_or(""), diag);
  }
  candidate.routes.clear();
  for (auto& key : route_keys(candidate)) {
    tovrin::ModelRoute route = tovrin::resolve_session_model_route(
        layout, candidate.provider_override, candidate.model_override, candidate.seen.agent_id, key, diag);
    candidate.routes.emplace_back(std::move(key), std::move(route));
  }
}

std::vector<records::ChatRun> sweep_stale_chat_runs(store::AppStore& store, ChatState& chat,
                                                    const std::vector<StaleRunCandidate>& candidates,
                                                    const core::Clock& clock) {
  runs::RunEventBroadcast& live = chat.run_events();
  std::vector<records::ChatRun> changed;
  for (const auto& candidate : candidates) {
    const auto stored = store.chat_runs.find(candidate.seen.run_id);
    if (stored == store.chat_runs.end() || !still_as_selected(stored->second, candidate, chat.live_runs(), clock)) continue;
    std::optional<records::ChatRun> settled;
    switch (candidate.kind) {
      case StaleRunKind::schedule_launch_retry:
        settled = schedule_launch_retry(store, live, candidate.seen.run_id, clock, chat.diag());
        break;
      case StaleRunKind::never_started:
        settled = finish_never_started(store, live, candidate, clock, chat.diag());
        break;
      case StaleRunKind::started:
        settled = settle_started(store, live, candidate, clock, chat.diag());
        break;
    }
    if (settled) changed.push_back(std::move(*settled));
  }
  return changed;
}

boost::asio::awaitable<std::vector<records::ChatRun>> run_stale_run_sweep(ChatState& chat, const core::Clock& clock,
                                                                          core::Clock::Duration stale_after) {
  const store::StoreServicePtr service = chat.store();
  std::vector<StaleRunCandidate> candidates;
  {
    auto store = co_await service->store()->read();
    candidates = select_stale_chat_runs(*store, chat.live_runs(), clock, stale_after);
  }
  if (candidates.empty()) co_return std::vector<records::ChatRun>{};
  candidates = co_await core::blocking(chat.pool(), [layout = chat.config().layout, diag = &chat.diag(),
                                                     candidates = std::move(candidates)]() mutable {
    for (auto& candidate : candidates) read_stale_run_evidence(*layout, candidate, *diag);
    return std::move(candidates);
  });

  auto committed = co_await service->commit(
      [&](store::AppStore& store) {
        std::vector<records::ChatRun> changed = sweep_stale_chat_runs(store, chat, candidates, clock);
        const bool any = !changed.empty();
        return store::Mutated{std::move(changed), any};
      },
      store::Durability::sync);
  std::vector<records::ChatRun>& changed = committed.value;
  if (!committed.changed) co_return changed;
  if (const auto& saved = committed.saved; !saved) {
    chat.diag().line(
        fmt::format("[chat-run-sweeper] failed to persist recovered chat runs: {}", saved.error().message));
  } else {
    chat.diag().line(fmt::format("[chat-run-sweeper] finalized {} stale chat run(s)", changed.size()));
  }
  co_return std::move(changed);
}

}  // namespace ombrel::chat
