#include "chat/recovery/provider_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/texts/child_texts.hpp"
#include "chat/texts/failure_summary.hpp"
#include "runs/output_summary.hpp"
#include "chat/finish/run_finalisation.hpp"
#include "chat/send/skills_catalog.hpp"
#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "redaction/registry.hpp"
#include "runs/events/run_event_append.hpp"
#include "runs/events/run_events.hpp"
#include "runs/run_records.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "chat/route_errors.hpp"

namespace ombrel::chat {

std::optional<runs::ChatLaunchError> route_failure_for_run(const store::AppStore& store, const records::ChatRun& run,
                                                           std::string_view answer_text) {
  const auto session = store.sessions.find(run.ombrel_session_id);
  if (session == store.sessions.end()) return std::nullopt;
  const auto& provider = session->second.provider_override;
  const auto& model = session->second.model_override;
  if (!provider || !model) return std::nullopt;
  const auto events = store.chat_run_events.find(run.run_id);
  if (events == store.chat_run_events.end() || events->second.empty()) return std::nullopt;
  return classify_route_failure(events->second, *provider, *model, answer_text);
}

std::optional<tovrin::NativeFinalAnswer> native_final_answer_for_run(const tovrin::Layout& layout,
                                                             std::string_view agent_id, const records::ChatRun& run,
                                                             std::string_view native_session_id,
                                                             const core::DiagOutput& diag) {
  const auto home = layout.checked_profile_home(agent_id);
  if (!home) return std::nullopt;
  const std::int64_t since = std::max<std::int64_t>(0, run.started_at.seconds.time_since_epoch().count());
  return tovrin::find_latest_assistant_answer(agent_id, *home, std::string(native_session_id),
                                      run.native_session_id_requested, since, diag);
}

boost::asio::awaitable<std::optional<records::ChatRun>> mark_provider_retrying(runs::RunEventRecorder& recorder,
                                                                               std::string run_id,
                                                                               const core::Clock& clock,
                                                                               const core::DiagOutput& diag) {
  runs::RunEventBroadcast& live = recorder.run_events();
  // The test and the claim in one mutation, so no other writer slips a
  // change between them; the claim is on disk before the retry starts.
  auto committed = co_await recorder.store()->commit(
      [&](store::AppStore& store) -> store::Mutated<std::optional<records::ChatRun>> {
        const auto found = store.chat_runs.find(run_id);
        if (found == store.chat_runs.end()) return store::unchanged(std::nullopt);
        records::ChatRun& run = found->second;
        if (run.status != records::ChatRunStatus::recovering_provider ||
            (run.phase != kPhaseProviderRetryScheduled && run.phase != kPhaseProviderRetrying)) {
          return store::unchanged(std::nullopt);
        }
        const core::DateTime now = runs::now_date_time(clock);
        run.phase = std::string(kPhaseProviderRetrying);
        run.updated_at = now;
        run.next_provider_recovery_at.reset();
        records::ChatRun copy = run;
        runs::store_run_event(store, live, run_id, "run_state", runs::chat_run_json_value(copy), now);
        return {std::move(copy)};
      },
      store::Durability::sync);
  if (const auto& saved = committed.saved; !saved) {
    diag.line(fmt::format("[chat-provider-recovery] failed to persist retrying state for run '{}': {}", run_id,
                          saved.error().message));
  }
  co_return std::move(committed.value);
}

core::Clock::Duration provider_recovery_delay(std::uint32_t attempt, core::Clock::Duration base) {
  const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 4);
  return base * (1 << doublings);
}

core::Clock::Duration service_provider_recovery_base_delay(double duration_scale) {
  return std::chrono::duration_cast<core::Clock::Duration>(
      std::chrono::duration<double, std::milli>(kProviderRecoveryBaseDelay.count() * duration_scale));
}

std::string provider_failure_debug_text(const ProviderFailureClass& found) {
  const auto quoted = [](std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  switch (found.kind) {
    case ProviderFailureKind::transient:
      return fmt::format("RetryableTransient {{ kind: {} }}", quoted(found.name));
    case ProviderFailureKind::permanent:
      return fmt::format("NonRetryable {{ reason: {} }}", quoted(found.name));
    case ProviderFailureKind::none:
      break;
  }
  return "NotProviderTransient";
}

ProviderRecoveryReads provider_recovery_reads(std::shared_ptr<const tovrin::Layout> layout,
                                              const core::DiagOutput& diag) {
  ProviderRecoveryReads reads;
  reads.checkpoint = [layout](std::string_view agent_id, std::string_view session_id,
                              const std::optional<std::string>& native_session_id, std::string_view failure_text) {
    return collect_run_checkpoint(*layout, agent_id, session_id, native_session_id, failure_text);
  };
  reads.native_final_answer = [layout, diag = &diag](std::string_view agent_id, const records::ChatRun& run,
                                                     std::string_view native_session_id) {
    return native_final_answer_for_run(*layout, agent_id, run, native_session_id, *diag);
  };
  reads.mentioned_skills = [layout](std::string_view text) { return mention_skills_in_text(layout->home(), text); };
  return reads;
}

namespace {

namespace asio = boost::asio;

std::string redact(std::string_view text) {
  return redaction::redact_text(text, redaction::PathPolicy::None, true).text;
}

json::Value native_id_value(const std::optional<std::string>& id) {
  return id ? json::Value(*id) : json::Value(nullptr);
}

runs::ChatLaunchOutcome outcome_from_native_answer(const tovrin::NativeFinalAnswer& answer) {
  runs::ChatLaunchOutcome outcome;
  outcome.content = answer.content;
  outcome.session_id = answer.native_session_id;
  outcome.execution_details = answer.execution_details;
  outcome.reasoning = answer.reasoning_summary;
  return outcome;
}

runs::ChatLaunchOutcome outcome_from_message(const records::Message& message,
                                             const std::optional<std::string>& native_id) {
  runs::ChatLaunchOutcome outcome;
  outcome.content = message.content;
  outcome.session_id = native_id.value_or(std::string());
  if (message.tool_calls) outcome.tool_calls = *message.tool_calls;
  outcome.execution_details = message.execution_details.value_or(std::string());
  outcome.reasoning = message.reasoning;
  return outcome;
}

asio::awaitable<void> emit_recovered_final(const runs::RunEventSink& sink, const tovrin::NativeFinalAnswer& answer,
                                           std::string_view message) {
  json::Value detail = json::Value::object();
  detail["kind"] = "provider_recovery_recovered_final";
  detail["message"] = message;
  detail["native_session_id"] = answer.native_session_id;
  detail["source"] = answer.source_path;
  co_await runs::emit_detail_event(sink, std::move(detail));
}

// What step 5 of a failed launch finds in the store.
struct StoredRunView {
  records::ChatRun run;
  bool found = false;
  std::optional<records::Message> final_message;
  std::optional<runs::ChatLaunchError> route_failure;
};

// The stop reason of a failed launch, or none when a retry may follow.
std::optional<std::string> stop_reason(const AgentRunCheckpoint& checkpoint, const ProviderFailureClass& found,
                                       const std::optional<std::string>& native_id, const records::ChatRun& run) {
  if (has_side_effect_evidence(checkpoint.tool_summaries, checkpoint.changed_artifacts.size())) {
    return "confirmed_side_effects_before_retry";
  }
  if (found.is_permanent()) return std::string(found.name);
  if (!found.is_transient()) return "not_provider_transient";
  if (!native_id) return "missing_native_session_for_retry";
  if (run.provider_recovery_attempts >= run.provider_recovery_max_attempts) {
    return "max_provider_recovery_attempts_exhausted";
  }
  return std::nullopt;
}

// The run as the store holds it now, its reply when it has one, and the route
// failure its events show.
asio::awaitable<StoredRunView> read_stored_run(const store::StoreServicePtr& service, const std::string& run_id,
                                               const records::ChatRun& run, const runs::ChatLaunchError& error) {
  StoredRunView view;
  view.run = run;
  if (service) {
    auto store = co_await service->store()->read();
    if (const auto found = store->chat_runs.find(run_id); found != store->chat_runs.end()) {
      view.run = found->second;
      view.found = true;
    }
    view.final_message = runs::find_run_reply_message(*store, view.run);
    view.route_failure =
        route_failure_for_run(*store, view.run, view.final_message ? view.final_message->content : error.message);
  }
  co_return view;
}

asio::awaitable<void> emit_reused_final(const runs::RunEventSink& sink, const records::Message& final_message) {
  json::Value detail = json::Value::object();
  detail["kind"] = "provider_recovery_reused_persisted_final";
  detail["message"] = "Provider recovery skipped because this run already has a persisted final assistant message.";
  detail["final_message_id"] = final_message.id;
  co_await runs::emit_detail_event(sink, std::move(detail));
}

asio::awaitable<void> emit_recovery_exhausted(const runs::RunEventSink& sink, const std::string& reason,
                                              const records::ChatRun& run, const std::optional<std::string>& native_id,
                                              const ProviderFailureClass& found) {
  json::Value detail = json::Value::object();
  detail["kind"] = "provider_recovery_exhausted";
  detail["message"] = "Provider recovery will not retry; Ombrel is handing off through normal failure finalization.";
  detail["reason"] = reason;
  detail["attempts"] = run.provider_recovery_attempts;
  detail["max_attempts"] = run.provider_recovery_max_attempts;
  detail["native_session_id"] = native_id_value(native_id);
  detail["failure_classification"] = provider_failure_debug_text(found);
  co_await runs::emit_detail_event(sink, std::move(detail));
}

// One scheduled retry of a failed launch.
struct RetryPlan {
  std::string run_id;
  std::string native_id;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  core::Clock::Duration delay{};
  std::int64_t delay_ms = 0;
  std::string reason;
};

// The run's scheduled state and its event, committed: the due time is on
// disk before the run's stream shows it.
asio::awaitable<std::optional<records::ChatRun>> commit_scheduled_retry(store::StoreService& service,
                                                                        runs::RunEventRecorder& recorder,
                                                                        core::Clock& clock, const RetryPlan& plan,
                                                                        const runs::ChatLaunchError& error,
                                                                        const core::DiagOutput& diag) {
  auto committed = co_await service.commit(
      [&](store::AppStore& store) -> store::Mutated<std::optional<records::ChatRun>> {
        const auto it = store.chat_runs.find(plan.run_id);
        if (it == store.chat_runs.end()) return store::unchanged(std::nullopt);
        records::ChatRun& stored = it->second;
        const core::DateTime now = runs::now_date_time(clock);
        const core::DateTime due =
            core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                clock.wall_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(plan.delay)));
        stored.status = records::ChatRunStatus::recovering_provider;
        stored.phase = std::string(kPhaseProviderRetryScheduled);
        stored.updated_at = now;
        stored.provider_recovery_attempts = plan.attempt;
        stored.provider_recovery_reason = redact(plan.reason);
        stored.next_provider_recovery_at = due;
        stored.error_summary = redact(runs::truncated_failure_summary(error.message));
        stored.native_session_id_actual = plan.native_id;
        runs::store_run_event(store, recorder.run_events(), plan.run_id, "run_state",
                              runs::chat_run_json_value(stored), now);
        json::Value event = json::Value::object();
        event["kind"] = "provider_recovery_scheduled";
        event["attempt"] = plan.attempt;
        event["max_attempts"] = plan.max_attempts;
        event["delay_ms"] = plan.delay_ms;
        event["next_retry_at"] = core::format_rfc3339(due);
        event["native_session_id"] = plan.native_id;
        event["reason"] = plan.reason;
        runs::store_run_event(store, recorder.run_events(), plan.run_id, "provider_recovery_scheduled",
                              std::move(event), now);
        return {stored};
      },
      store::Durability::sync);
  if (const auto& saved = committed.saved; !saved) {
    diag.line(fmt::format("[chat-provider-recovery] failed to persist scheduled retry for run '{}': {}", plan.run_id,
                          saved.error().message));
  }
  co_return std::move(committed.value);
}

asio::awaitable<void> emit_retry_scheduled(const runs::RunEventSink& sink, const RetryPlan& plan) {
  json::Value detail = json::Value::object();
  detail["kind"] = "provider_recovery_scheduled";
  detail["message"] = fmt::format(
      "Provider connection failed after Tovrin retries; retrying native session {} in {}ms (attempt {}/{})",
      plan.native_id, plan.delay_ms, plan.attempt, plan.max_attempts);
  detail["attempt"] = plan.attempt;
  detail["max_attempts"] = plan.max_attempts;
  detail["delay_ms"] = plan.delay_ms;
  detail["native_session_id"] = plan.native_id;
  detail["reason"] = plan.reason;
  co_await runs::emit_detail_event(sink, std::move(detail));
}

asio::awaitable<void> emit_retrying(const runs::RunEventSink& sink, const RetryPlan& plan) {
  json::Value detail = json::Value::object();
  detail["kind"] = "provider_recovery_retrying";
  detail["message"] =
      fmt::format("Retrying the same native Tovrin session {} after transient provider failure.", plan.native_id);
  detail["attempt"] = plan.attempt;
  detail["native_session_id"] = plan.native_id;
  detail["reason"] = plan.reason;
  co_await runs::emit_detail_event(sink, std::move(detail));
}

}  // namespace

asio::awaitable<runs::ChatLaunchResult> schedule_provider_recovery(runs::ChatLaunchRequest request,
                                                                   records::ChatRun run, runs::RunEventSink sink,
                                                                   ProviderRecoveryOptions options) {
  core::Clock& clock = *options.clock;
  const std::shared_ptr<runs::RunEventRecorder> recorder = sink.recorder;
  const store::StoreServicePtr service = recorder ? recorder->store() : nullptr;
  const std::string run_id = run.run_id;
  if (request.skills.empty()) {
    request.skills = co_await core::blocking(
        *options.pool, [mentioned = options.reads.mentioned_skills,
                        text = options.skills_text.value_or(request.content)] { return mentioned(text); });
  }
  if (run.provider_recovery_attempts != 0 || run.status == records::ChatRunStatus::recovering_provider) {
    request.content = std::string(kProviderContinuationPrompt);
  }

  if (!options.launch) {
    co_return std::unexpected(core::Error{std::string(runs::kNoChatLauncher), core::ErrorCode::unavailable});
  }
  for (;;) {
    runs::ChatLaunchResult launched = co_await options.launch(request);
    if (launched) co_return launched;
    const runs::ChatLaunchError error = launched.error();

    const std::string session_id = request.turn.session_id.value_or(run.ombrel_session_id);
    AgentRunCheckpoint checkpoint = co_await core::blocking(
        *options.pool,
        [reads = options.reads, agent = request.turn.agent_id, session_id, requested = request.resume_session_id,
         text = error.message] { return reads.checkpoint(agent, session_id, requested, text); });
    std::optional<std::string> native_id;
    if (const std::string id(core::trim(checkpoint.tovrin_session_id.value_or(request.resume_session_id.value_or(""))));
        !id.empty()) {
      native_id = id;
    }

    const StoredRunView view = co_await read_stored_run(service, run_id, run, error);
    // The chat's stop ended the run, and may have given it its answer as the
    // reply: that is not an answer of the turn to reuse, nor a failure to retry.
    if (view.run.status == records::ChatRunStatus::cancelled_by_user) co_return std::unexpected(error);
    if (view.route_failure) co_return std::unexpected(*view.route_failure);
    if (view.final_message) {
      co_await emit_reused_final(sink, *view.final_message);
      co_return outcome_from_message(*view.final_message, native_id);
    }
    if (native_id) {
      auto answer = co_await core::blocking(
          *options.pool, [reads = options.reads, agent = request.turn.agent_id, current = view.run, id = *native_id] {
            return reads.native_final_answer(agent, current, id);
          });
      if (answer) {
        co_await emit_recovered_final(
            sink, *answer, "Provider recovery skipped retry because native Tovrin already has a final assistant response.");
        co_return outcome_from_native_answer(*answer);
      }
    }

    const ProviderFailureClass found = classify_provider_failure(kChatErrors.status(error.code), error.message);
    if (auto reason = stop_reason(checkpoint, found, native_id, view.run)) {
      co_await emit_recovery_exhausted(sink, *reason, view.run, native_id, found);
      co_return std::unexpected(error);
    }

    // A retry follows: native_id is set (stop_reason gives one without it).
    RetryPlan plan;
    plan.run_id = run_id;
    plan.native_id = *native_id;
    plan.attempt = view.run.provider_recovery_attempts + 1;
    plan.max_attempts = view.run.provider_recovery_max_attempts;
    plan.delay = provider_recovery_delay(plan.attempt, options.base_delay);
    plan.delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(plan.delay).count();
    plan.reason = std::string(found.name);
    std::optional<records::ChatRun> scheduled;
    if (service) scheduled = co_await commit_scheduled_retry(*service, *recorder, clock, plan, error, *options.diag);
    if (scheduled) co_await runs::send_run_snapshot(*scheduled, sink.stream);
    co_await emit_retry_scheduled(sink, plan);

    co_await clock.sleep_until(clock.mono_now() + plan.delay);

    auto answer = co_await core::blocking(
        *options.pool, [reads = options.reads, agent = request.turn.agent_id, current = scheduled.value_or(view.run),
                        id = *native_id] { return reads.native_final_answer(agent, current, id); });
    if (answer) {
      co_await emit_recovered_final(sink, *answer,
                                    "Provider recovery found a native final assistant response before retrying.");
      co_return outcome_from_native_answer(*answer);
    }

    std::optional<records::ChatRun> marked;
    if (recorder) marked = co_await mark_provider_retrying(*recorder, run_id, clock, *options.diag);
    if (!marked) co_return std::unexpected(error);
    co_await runs::send_run_snapshot(*marked, sink.stream);
    co_await emit_retrying(sink, plan);
    run = *marked;
    request.resume_session_id = native_id;
    request.content = std::string(kProviderContinuationPrompt);
  }
}

}  // namespace ombrel::chat
