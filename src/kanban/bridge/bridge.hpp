#pragma once

// The kanban bridge runner. The service never opens the platform's kanban
// database: each kanban or task request runs the embedded bridge script once
// in a fresh interpreter of the platform, writes one JSON request to its
// standard input and reads one JSON value back from its standard output.
//
// The environment's say is read once at start-up (KanbanSettings); every call
// looks for the interpreter and the install anew (bridge_python.hpp),
// runs the child in a process group of its own and stops the whole group
// when the deadline passes or the caller goes away. At most
// `max_children` children run at once; further calls wait for a slot.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/process/run.hpp"
#include "core/async/semaphore.hpp"
#include "http/reply.hpp"
#include "kanban/bridge/bridge_error.hpp"
#include "kanban/bridge/bridge_python.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::kanban {

// One JSON object holding at least "op"; written compactly with its keys in
// ascending byte order and no newline after it.
using KanbanBridgeRequest = nlohmann::json;

// The largest reply the reply boundary lets through; more fails the call.
inline constexpr std::size_t kBridgeStdoutLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kBridgeStderrLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kBridgeMaxChildren = 32;

struct KanbanSettings {
  // Where the bridge runs, as the environment named it at start-up.
  KanbanPlaces places;
  // The platform's layout the child's HOME and TOVRIN_ROOT come from.
  core::Result<tovrin::Layout> layout = std::unexpected(core::Error{"no home directory"});
  // Counted from the end of the request write.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(130);
  // A bound of its own on the request write (a child that never reads).
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(130);
  // Between SIGTERM and SIGKILL to the group; also how long the output
  // readers may go on after the child has ended.
  std::chrono::steady_clock::duration terminate_grace = std::chrono::seconds(2);
  // How long to wait for the child after SIGKILL before leaving it to be
  // reaped in the background.
  std::chrono::steady_clock::duration kill_wait = std::chrono::seconds(5);
  // OMBREL_TEST_DURATION_SCALE: shortens the deadline, the write bound and the grace.
  double duration_scale = 1.0;
  std::size_t max_children = kBridgeMaxChildren;
  std::size_t max_stdout = kBridgeStdoutLimit;
  std::size_t max_stderr = kBridgeStderrLimit;
};

class KanbanBridge {
 public:
  explicit KanbanBridge(KanbanSettings settings);

  const KanbanSettings& settings() const { return settings_; }
  // The deadline and grace in force (scaled).
  std::chrono::steady_clock::duration deadline() const;
  std::chrono::steady_clock::duration terminate_grace() const;

  // The script's "value" after the display sanitiser, or the failure. Returns
  // only once the child has ended (or, after SIGKILL, been handed to the
  // background reaper). Abandoning the call kills the child's whole group.
  boost::asio::awaitable<std::expected<nlohmann::json, KanbanBridgeError>> run(KanbanBridgeRequest request);

 private:
  KanbanSettings settings_;
  core::Semaphore slots_;
};

boost::asio::awaitable<std::expected<nlohmann::json, KanbanBridgeError>> run_kanban_bridge(
    KanbanBridge& bridge, KanbanBridgeRequest request);

// {"op": "detail", "task_id": ..., "board": board or null}.
boost::asio::awaitable<std::expected<nlohmann::json, KanbanBridgeError>> kanban_bridge_task_detail(
    KanbanBridge& bridge, std::string task_id, std::optional<std::string> board);

// What a finished child's output means: the sanitised value or the failure.
// The exit status only enters the text of an empty output.
std::expected<nlohmann::json, KanbanBridgeError> decode_kanban_bridge_output(const core::process::RunOutput& output);

// A failure as an error: the kind's prefix and its text; the kind from the
// first of "bad_request:" (invalid_input), "not_found:" (not_found),
// "dependency_blocked:", "running_claim_owned:", "invalid_transition:"
// (conflict) found anywhere in the message, else upstream.
core::Error kanban_bridge_error(KanbanBridgeError error);

// The message and HTTP status of a failure: kanban_bridge_error's text and
// its kind's status in kanban's routes (400, 404, 409, else 502).
std::pair<std::string, std::uint16_t> kanban_bridge_error_response(KanbanBridgeError error);

// How every bridge-backed route answers: 200 with the value, or the mapped
// error through error_response.
http::Reply kanban_bridge_reply(std::expected<nlohmann::json, KanbanBridgeError> result);

}  // namespace ombrel::kanban
