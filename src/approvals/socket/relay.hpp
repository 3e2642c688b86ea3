#pragma once

// The run side of a command-line run's approvals: the pending-notice task
// that announces each request the socket reader accepted, and the clean-up
// when the run ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "approvals/socket/frames.hpp"
#include "approvals/registry.hpp"
#include "runs/launch/launch_records.hpp"

namespace ombrel::approvals {

// The run's event seam (the chat run's event sink stands behind it).
using ApprovalEventEmit = runs::RunEventEmitter;

inline constexpr std::string_view kAwaitingApprovalMessage = "Approval required before Tovrin can continue.";

// The record's value form; the empty object when it cannot be built.
nlohmann::json approval_event_payload(const ApprovalRecord& record);
// The "status" payload that follows an "approval.pending" event.
nlohmann::json awaiting_approval_payload(const ApprovalRecord& record);

// For each record of the queue, in order: activity "approval_pending" on
// `activity` (when given), then "approval.pending" and "status", each
// awaited. Ends when the queue ends. `activity` and `clock` (which dates the
// activity) must outlive the task.
boost::asio::awaitable<void> publish_pending_approvals(std::shared_ptr<PendingApprovalQueue> queue,
                                                       ApprovalEventEmit emit, runs::RunActivityMarks* activity,
                                                       const core::Clock& clock);

// publish_pending_approvals started on `executor`.
ApprovalTask spawn_approval_relay(const boost::asio::any_io_executor& executor,
                                  std::shared_ptr<PendingApprovalQueue> queue, ApprovalEventEmit emit,
                                  runs::RunActivityMarks* activity, const core::Clock& clock);

// What the launcher holds of a run's approval channel until the run ends.
struct RunApprovalHandles {
  // Its own duplicate of the service's end, kept to shut the socket down.
  core::UniqueFd socket;
  ApprovalTask reader;
  ApprovalTask relay;
};

// The run-end clean-up: shuts the socket down (ending the reader), waits for
// the reader and then the pending-notice task, then cancels the run's
// pending approvals and appends one "approval.cancelled" per record through
// `append`, one after the other. Without a run id nothing is cancelled.
boost::asio::awaitable<void> cancel_run_approvals(RunApprovalHandles& handles, std::optional<std::string> run_id,
                                                  const ApprovalEventEmit& append, Registry& registry,
                                                  core::BlockingPool& pool);

}  // namespace ombrel::approvals
