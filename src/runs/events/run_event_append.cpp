#include "runs/events/run_event_append.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "runs/run_status.hpp"
#include "runs/store_lock_wait.hpp"
#include "store/app_store.hpp"
#include "store/logs/run_events.hpp"

namespace ombrel::runs {

namespace asio = boost::asio;

namespace {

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

asio::awaitable<records::ChatRunEvent> append_bounded_run_event(RunEventRecorder& recorder, std::string run_id,
                                                                std::string type, json::Value payload,
                                                                const core::Clock& clock) {
  const store::StoreServicePtr service = recorder.store();
  RunEventBroadcast& live = recorder.run_events();
  const std::string& path = service->store_path();
  // The first append of a run reads its log, so it does not run under the
  // store lock or on a worker thread.
  std::optional<std::uint64_t> seen = service->run_events().known_synced_count(path, run_id);
  if (!seen) {
    seen = co_await core::blocking(
        service->context().blocking, [registry = service->run_events_ptr(), path, run_id] { return registry->synced_count(path, run_id); });
  }
  const bool terminal = run_payload_is_terminal(payload);
  const auto began = clock.mono_now();
  records::ChatRunEvent stored;
  std::vector<records::ChatRunEvent> pending;
  auto record = [&](store::AppStore& store) {
    log_store_lock_wait("append_run_event", run_id, began, clock, service->context().diag);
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
  const auto committed = co_await service->commit(record, store::Durability::with_next_write);
  co_await append_durable_run_event(service, stored, std::move(pending));
  auto saved = co_await service->make_durable(committed.change, kPersistReasonRunTerminal);
  if (!saved) {
    service->context().diag.line(fmt::format("[chat-run-events] failed to flush terminal store state for run '{}': {}",
                                             run_id, saved.error().message));
  }
  co_return stored;
}

asio::awaitable<void> append_run_event(RunEventRecorder& recorder, std::string run_id, std::string type,
                                       json::Value payload, const core::Clock& clock) {
  json::Value bounded = normalize_run_event_payload(std::move(payload));
  co_await append_bounded_run_event(recorder, std::move(run_id), std::move(type), std::move(bounded), clock);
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
    service->context().diag.line(fmt::format("[chat-run-events] failed to append durable event '{}' for run '{}': {}",
                                             type, run_id, written.error().message));
  }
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

}  // namespace ombrel::runs
