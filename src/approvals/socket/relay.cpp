#include "approvals/socket/relay.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/time/time.hpp"
#include "json/codec.hpp"

namespace ombrel::approvals {

nlohmann::json approval_event_payload(const ApprovalRecord& record) {
  try {
    return json::to_value(record);
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
}

nlohmann::json awaiting_approval_payload(const ApprovalRecord& record) {
  nlohmann::json payload = nlohmann::json::object();
  payload["approval_id"] = record.approval_id;
  payload["expires_at"] = core::format_rfc3339(record.expires_at);
  payload["message"] = kAwaitingApprovalMessage;
  payload["phase"] = "awaiting_approval";
  return payload;
}

boost::asio::awaitable<void> publish_pending_approvals(std::shared_ptr<PendingApprovalQueue> queue,
                                                       ApprovalEventEmit emit, runs::RunActivityMarks* activity,
                                                       const core::Clock& clock) {
  while (auto record = co_await queue->receive()) {
    if (activity) activity->mark_run_activity(runs::unix_now_seconds(clock), "approval_pending");
    if (emit) {
      co_await emit("approval.pending", approval_event_payload(*record));
      co_await emit("status", awaiting_approval_payload(*record));
    }
  }
}

ApprovalTask spawn_approval_relay(const boost::asio::any_io_executor& executor,
                                  std::shared_ptr<PendingApprovalQueue> queue, ApprovalEventEmit emit,
                                  runs::RunActivityMarks* activity, const core::Clock& clock) {
  auto [task, done] = ApprovalTask::make();
  boost::asio::co_spawn(
      executor,
      [](std::shared_ptr<PendingApprovalQueue> q, ApprovalEventEmit e, runs::RunActivityMarks* a,
         const core::Clock* c, std::shared_ptr<core::Channel<int>> d) -> boost::asio::awaitable<void> {
        try {
          co_await publish_pending_approvals(std::move(q), std::move(e), a, *c);
        } catch (...) {
        }
        d->close();
      }(std::move(queue), std::move(emit), activity, &clock, done),
      boost::asio::detached);
  return std::move(task);
}

boost::asio::awaitable<void> cancel_run_approvals(RunApprovalHandles& handles, std::optional<std::string> run_id,
                                                  const ApprovalEventEmit& append, Registry& registry,
                                                  core::BlockingPool& pool) {
  if (handles.socket) {
    core::UniqueFd socket = std::move(handles.socket);
    ::shutdown(socket.get(), SHUT_RDWR);
  }
  {
    ApprovalTask reader = std::move(handles.reader);
    co_await reader.join();
  }
  {
    ApprovalTask relay = std::move(handles.relay);
    co_await relay.join();
  }
  if (!run_id) co_return;
  // Off the worker: a decision may hold the registry's lock for its whole
  // write bound.
  const auto cancelled =
      co_await core::blocking(pool, [&registry, run = *run_id] { return cancel_pending_approvals(registry, run); });
  for (const auto& record : cancelled) {
    if (append) co_await append("approval.cancelled", approval_event_payload(record));
  }
}

}  // namespace ombrel::approvals
