#pragma once

// The records one chat launch shares between its phases: what a successful
// turn returns, how a failure is carried, and the two seams through which the
// readers of a running child report to the rest of the run (its activity and
// its events), so those readers work the same against the run's tracker and
// event sink as against a test's recorder.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "records/work/chat.hpp"

namespace ombrel::runs {

// One successful chat turn, from the command-line child or the agent service.
struct ChatLaunchOutcome {
  std::string content;
  std::string session_id;  // the agent platform session; empty when unknown
  std::vector<records::ToolCall> tool_calls;
  std::string execution_details;
  std::optional<std::string> model;  // only when the answer came from the agent's records
  std::optional<std::string> reasoning;
};

// A failed turn. Its kind decides the status the chat answers, stores with
// the turn and reports (chat/route_errors.hpp).
using ChatLaunchError = core::Error;

// The liveness side of a run as its readers see it. Times are whole seconds
// since the Unix epoch and only move forward: an older mark changes nothing.
class RunActivityMarks {
 public:
  virtual ~RunActivityMarks() = default;
  virtual void mark_run_activity(std::uint64_t at, std::string_view label) = 0;
  virtual void mark_weak_run_activity(std::uint64_t at, std::string_view label) = 0;
  // Trimmed; a blank id changes nothing.
  virtual void set_native_session_id(std::string_view id) = 0;
  virtual std::uint64_t last_activity_time() const = 0;
};

// Emits one run event; completes once the event is stored and sent on.
using RunEventEmitter = std::function<boost::asio::awaitable<void>(std::string type, json::Value payload)>;

// `clock`'s time in whole seconds since the epoch; 0 before 1970.
std::uint64_t unix_now_seconds(const core::Clock& clock);

}  // namespace ombrel::runs
