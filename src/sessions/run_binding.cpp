#include "sessions/run_binding.hpp"

#include <fmt/format.h>

#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "runs/events/run_event_append.hpp"
#include "runs/events/run_events.hpp"
#include "runs/store_lock_wait.hpp"
#include "store/app_store.hpp"
#include "store/persist/durable_within.hpp"
#include "store/service.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;

asio::awaitable<void> bind_native_session(store::StoreServicePtr service, runs::RunEventBroadcast& live,
                                          std::string run_id, std::string native_session_id, core::Clock& clock) {
  const std::string id(core::trim(native_session_id));
  if (id.empty()) co_return;
  const auto began = clock.mono_now();
  std::optional<records::ChatRunEvent> event;
  const auto committed = co_await service->commit(
      [&](store::AppStore& store) {
        runs::log_store_lock_wait("bind_native_session", run_id, began, clock, service->context().diag);
        event = runs::record_native_session_actual(store, live, run_id, id, runs::now_date_time(clock));
        if (!event) return store::unchanged();
        return store::Mutated<>{};
      },
      store::Durability::with_next_write);
  if (!event) co_return;
  // The run's log first, then the store.
  co_await runs::append_durable_run_event(service, *event);

  const auto saved =
      co_await store::make_durable_within(*service, committed.change, kPersistReasonNativeBinding, kBindingSaveWait,
                                          clock);
  if (saved) {
    if (!*saved) {
      service->context().diag.line(fmt::format("[chat-run] failed to persist native session binding for run '{}': {}",
                                               run_id, saved->error().message));
    }
    co_return;
  }
  runs::log_store_lock_wait_bounded("bind_native_session_flush", run_id, began, clock, service->context().diag);
  service->context().diag.line(fmt::format(
      "[chat-run] native session binding write for run '{}' exceeded {}; the background persist will land it", run_id,
      "2s"));
}

}  // namespace ombrel::sessions
