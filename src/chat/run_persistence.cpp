#include "chat/run_persistence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "chat/output_summary.hpp"
#include "chat/run_events.hpp"
#include "chat/run_records.hpp"
#include "chat/run_status.hpp"
#include "chat/service.hpp"
#include "core/blocking.hpp"
#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/text.hpp"
#include "redaction/registry.hpp"
#include "store/activity.hpp"
#include "store/app_store.hpp"
#include "store/run_events.hpp"
#include "store/service.hpp"
#include "tovrin/native_previews.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

namespace {

std::int64_t elapsed_ms(core::Clock::MonoTime began, const core::Clock& clock) {
  const auto now = clock.mono_now();
  if (now <= began) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count();
}

std::string_view run_id_or_dash(std::optional<std::string_view> run_id) { return run_id ? *run_id : "-"; }

std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = core::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string_view role_text(records::MessageRole role) {
  switch (role) {
    case records::MessageRole::user:
      return "user";
    case records::MessageRole::assistant:
      return "assistant";
    case records::MessageRole::system:
      return "system";
    case records::MessageRole::tool:
      return "tool";
  }
  return "user";
}

// The run's stored events above `seen`, in stored order.
std::vector<records::ChatRunEvent> events_above(const store::AppStore& store, const std::string& run_id,
                                                std::uint64_t seen) {
  std::vector<records::ChatRunEvent> out;
  auto it = store.chat_run_events.find(run_id);
  if (it == store.chat_run_events.end()) return out;
  const auto& list = it->second;
  // Ids grow along the list, so the pending ones are a suffix.
  auto first = std::find_if(list.rbegin(), list.rend(), [&](const auto& e) { return e.event_id <= seen; });
  out.assign(first.base(), list.end());
  return out;
}

}  // namespace

asio::awaitable<records::ChatRunEvent> append_bounded_run_event(ChatService& chat, std::string run_id,
                                                                std::string type, json::Value payload,
                                                                const core::Clock& clock) {
  const store::StoreServicePtr service = chat.store();
  RunEventBroadcast& live = chat.run_events();
  const std::string& path = service->store_path();
  // The first append of a run reads its log, so it does not run under the
  // store lock or on a worker thread.
  std::optional<std::uint64_t> seen = service->run_events().known_synced_count(path, run_id);
  if (!seen) {
    seen = co_await core::blocking(
        [registry = service->run_events_ptr(), path, run_id] { return registry->synced_count(path, run_id); });
  }
  const bool terminal = run_payload_is_terminal(payload);
  const auto began = clock.mono_now();
  records::ChatRunEvent stored;
  std::vector<records::ChatRunEvent> pending;
  auto record = [&](store::AppStore& store) {
    log_store_lock_wait("append_run_event", run_id, began, clock);
    stored = store_bounded_run_event(store, live, run_id, std::move(type), std::move(payload), now_date_time(clock));
    pending = events_above(store, run_id, *seen);
  };
  if (!terminal) {
    // The worker folds the run's stream of events into one write a window.
    co_await service->commit(record, store::Durability::deferred, kPersistReasonRunEvent);
    co_await append_durable_run_event(service, stored, std::move(pending));
    co_return stored;
  }
  // A terminal event is durable when the append returns: the run's log
  // first, then the store. The store's write also carries the worker's
  // held-back write for the run's earlier events, which is then dropped.
  const std::optional<std::uint64_t> change = co_await service->commit_later([&](store::AppStore& store) {
    record(store);
    return true;
  });
  co_await append_durable_run_event(service, stored, std::move(pending));
  auto saved = co_await service->make_durable(*change, kPersistReasonRunTerminal);
  if (!saved) {
    core::write_diag_line(fmt::format("[chat-run-events] failed to flush terminal store state for run '{}': {}",
                                      run_id, saved.error().message));
  }
  co_return stored;
}

asio::awaitable<void> append_run_event(ChatService& chat, std::string run_id, std::string type,
                                       json::Value payload, const core::Clock& clock) {
  json::Value bounded = normalize_run_event_payload(std::move(payload));
  co_await append_bounded_run_event(chat, std::move(run_id), std::move(type), std::move(bounded), clock);
}

asio::awaitable<void> append_durable_run_event(store::StoreServicePtr service, records::ChatRunEvent event,
                                               std::vector<records::ChatRunEvent> pending) {
  if (pending.empty()) pending.push_back(event);
  const std::string type = event.type;
  const std::string run_id = event.run_id;
  core::Result<std::size_t> written = core::fail("not written");
  try {
    // Producers appending at the same moment share one job and one write
    // per run; each still waits here for the write of its own event.
    written = co_await store::append_run_events_grouped(service->run_events_ptr(), service->store_path(), run_id,
                                                        std::move(pending));
  } catch (const std::exception& e) {
    written = core::fail(e.what());
  }
  if (!written) {
    core::write_diag_line(fmt::format("[chat-run-events] failed to append durable event '{}' for run '{}': {}", type,
                                      run_id, written.error().message));
  }
}

std::optional<records::ChatRun> update_run_state(store::AppStore& store, RunEventBroadcast& live, std::string_view run_id,
                                                 records::ChatRunStatus status, std::string phase,
                                                 const std::optional<std::string>& native_session_id,
                                                 const std::optional<std::string>& failure_text,
                                                 const std::optional<std::string>& final_message_id,
                                                 core::DateTime now) {
  auto it = store.chat_runs.find(std::string(run_id));
  if (it == store.chat_runs.end()) return std::nullopt;
  records::ChatRun& run = it->second;
  run.status = status;
  run.phase = std::move(phase);
  run.updated_at = now;
  if (is_terminal_status(status)) {
    run.completed_at = now;
    run.next_provider_recovery_at.reset();
  }
  if (auto id = trimmed_text(native_session_id)) run.native_session_id_actual = std::move(*id);
  if (auto id = trimmed_text(final_message_id)) run.final_message_id = std::move(*id);
  if (auto text = trimmed_text(failure_text)) {
    run.error_summary =
        redaction::redact_text(truncated_failure_summary(*text), redaction::PathPolicy::None, true).text;
  }
  records::ChatRun copy = run;
  store_run_event(store, live, run_id, "run_state", chat_run_json_value(copy), now);
  return copy;
}

std::optional<records::ChatRunEvent> record_native_session_actual(store::AppStore& store, RunEventBroadcast& live,
                                                                  std::string_view run_id,
                                                                  std::string_view native_session_id,
                                                                  core::DateTime now) {
  auto it = store.chat_runs.find(std::string(run_id));
  if (it == store.chat_runs.end()) return std::nullopt;
  records::ChatRun& run = it->second;
  if (run.native_session_id_actual && *run.native_session_id_actual == native_session_id) return std::nullopt;
  run.native_session_id_actual = std::string(native_session_id);
  run.updated_at = now;
  return store_run_event(store, live, run_id, "run_state", chat_run_json_value(run), now);
}

bool refresh_session_summary(store::AppStore& store, std::string_view session_id) {
  const std::string id(session_id);
  auto session = store.sessions.find(id);
  if (session == store.sessions.end()) return false;

  std::uint32_t count = 0;
  std::optional<core::DateTime> last_at;
  std::optional<std::string> last_role;
  std::optional<std::string> last_preview;
  if (auto list = store.messages.find(id); list != store.messages.end() && !list->second.empty()) {
    const auto& messages = list->second;
    count = static_cast<std::uint32_t>(std::min<std::size_t>(messages.size(), UINT32_MAX));
    const records::Message* last = &messages.front();
    for (const auto& m : messages) {
      // Later in the list wins a full tie.
      if (m.created_at > last->created_at || (m.created_at == last->created_at && m.id >= last->id)) last = &m;
    }
    last_at = last->created_at;
    last_role = std::string(role_text(last->role));
    last_preview = tovrin::build_native_session_preview(*last);
  }
  records::Session& s = session->second;
  if (s.message_count == count && s.last_message_at == last_at && s.last_message_role == last_role &&
      s.last_message_preview == last_preview) {
    return false;
  }
  s.message_count = count;
  s.last_message_at = last_at;
  s.last_message_role = std::move(last_role);
  s.last_message_preview = std::move(last_preview);
  return true;
}

void touch_session_for_message(store::AppStore& store, const records::Message& message) {
  if (auto session = store.sessions.find(message.session_id); session != store.sessions.end()) {
    if (message.created_at > session->second.updated_at) session->second.updated_at = message.created_at;
  }
  refresh_session_summary(store, message.session_id);
}

void add_session_message(store::AppStore& store, const records::Message& message) {
  store.messages[message.session_id].push_back(message);
  touch_session_for_message(store, message);
}

void count_agent_messages(store::AppStore& store, std::string_view agent_id, std::uint64_t count) {
  auto agent = store.agents.find(std::string(agent_id));
  if (agent == store.agents.end()) return;
  auto& total = agent->second.message_count;
  using Count = std::remove_reference_t<decltype(total)>;
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<Count>::max() - total);
  total = count >= room ? std::numeric_limits<Count>::max() : static_cast<Count>(total + count);
}

records::Message new_assistant_message(std::string session_id, const tovrin::ModelRoute& route, const core::Clock& clock) {
  records::Message message;
  message.id = core::uuid_v4();
  message.session_id = std::move(session_id);
  message.role = records::MessageRole::assistant;
  message.provider = route.provider;
  message.model = route.model;
  message.created_at = now_date_time(clock);
  return message;
}

void record_message_activity(store::AppStore& store, std::string agent_id, std::string text, core::DateTime at) {
  records::Activity activity;
  activity.id = core::uuid_v4();
  activity.agent_id = std::move(agent_id);
  activity.activity_type = records::ActivityType::message;
  activity.message = std::move(text);
  activity.timestamp = at;
  store::redact_record_fields(store, std::move(activity));
}

void attach_execution_events(const store::AppStore& store, std::string_view run_id, records::Message& message) {
  auto it = store.chat_run_events.find(std::string(run_id));
  message.execution_events = execution_trail(it == store.chat_run_events.end() ? nullptr : &it->second);
}

std::vector<std::string> store_lock_wait_lines(std::string_view step, std::optional<std::string_view> run_id,
                                               std::int64_t waited_ms) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("[chat-send-phase] phase=store_lock_wait ms={} run_id={} step={}", waited_ms,
                              run_id_or_dash(run_id), step));
  if (waited_ms >= kSlowStoreLockWaitMs) {
    lines.push_back(fmt::format("[chat-send-phase] phase=store_lock_wait_slow ms={} threshold_ms={} run_id={} step={}",
                                waited_ms, kSlowStoreLockWaitMs, run_id_or_dash(run_id), step));
  }
  return lines;
}

void log_store_lock_wait(std::string_view step, std::optional<std::string_view> run_id, core::Clock::MonoTime began,
                         const core::Clock& clock) {
  // The diagnostic writer escapes control characters, so a run id from a
  // request cannot start a line of its own.
  for (const auto& line : store_lock_wait_lines(step, run_id, elapsed_ms(began, clock))) core::write_diag_line(line);
}

void log_store_lock_wait_bounded(std::string_view step, std::optional<std::string_view> run_id,
                                 core::Clock::MonoTime began, const core::Clock& clock) {
  core::write_diag_line(fmt::format("[chat-send-phase] phase=store_lock_wait_bounded ms={} limit_ms={} run_id={} step={}",
                                    elapsed_ms(began, clock), kBoundedStoreWaitMs, run_id_or_dash(run_id), step));
}

}  // namespace ombrel::chat
