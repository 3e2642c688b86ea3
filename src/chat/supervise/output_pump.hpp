#pragma once

// The two output pumps of a running chat child: each reads one stream
// ("stdout" or "stderr"), cuts it into lines, drops the child's drawn
// reasoning box and hands every other line to the activity classifier, which
// keeps the run's activity current, picks up the platform session id the
// child prints and turns tool, retry, status and wait lines into run events.
// A pump returns what it read (bounded: the head and the tail of a flood,
// with a marker between) once its stream ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
// Holds free-form values by value: the full type, not its declaration.
#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "core/service_context.hpp"
#include "runs/launch/launch_records.hpp"

namespace ombrel::chat {

inline constexpr std::size_t kPumpReadBytes = 4096;
inline constexpr std::size_t kMaxOutputLineBytes = 2049;
// What a turn keeps of each output stream: its first 64 KiB (the banner, the
// route and the first errors) and its last 1 MiB (the answer block and the
// last errors). With the service's running-turn limit this bounds what the
// captures of all running turns hold together (README, "Memory").
inline constexpr std::size_t kCaptureHeadBytes = std::size_t{64} << 10;
inline constexpr std::size_t kCaptureTailBytes = std::size_t{1} << 20;
// What a turn on the agent service keeps of its streamed reply, of the reply
// not yet sent on, and of its reasoning: each at most 1 MiB (the service's
// closing message replaces the gathered reply with its own text).
inline constexpr std::size_t kServiceCaptureBytes = std::size_t{1} << 20;

struct PendingTool {
  std::string tool_id;
  std::string tool_name;
  core::Clock::MonoTime started;
};
// Last in, first out; private to one pump.
using PendingToolStack = std::vector<PendingTool>;

struct PoppedTool {
  std::string tool_id;
  std::string tool_name;
  std::uint64_t duration_ms = 0;
};

// Returns the new tool's (id, name) as pushed at `now`; a pop at `now`
// reports how long the tool ran.
const PendingTool& push_pending_tool(PendingToolStack& stack, std::string tool_name, core::Clock::MonoTime now);
std::optional<PoppedTool> pop_pending_tool(PendingToolStack& stack, core::Clock::MonoTime now);

// Cuts a byte stream into lines: LF and CR end a line, empty lines vanish,
// and a line reaching 2049 bytes is delivered at once.
class OutputLineSplitter {
 public:
  // The next complete line of `chunk` from `pos` on (advanced past it), or
  // false when the rest of the chunk is held for the next one. The line
  // points into the chunk or into the splitter, and is valid until the next
  // call.
  bool next(std::string_view chunk, std::size_t& pos, std::string_view& line);
  // The unfinished last line, if any.
  bool finish(std::string_view& line);

  void feed(std::string_view chunk, std::vector<std::string>& lines);
  void finish(std::vector<std::string>& lines);

 private:
  std::string line_;
  std::string delivered_;
};

// Every byte of a stream up to the bound: the first 64 KiB and the last
// 1 MiB, with a marker naming how much was left out between them.
class BoundedOutputCapture {
 public:
  explicit BoundedOutputCapture(std::size_t head_limit = kCaptureHeadBytes,
                                std::size_t tail_limit = kCaptureTailBytes);
  void append(std::string_view bytes);
  std::uint64_t dropped_bytes() const { return dropped_; }
  // The captured output; writes one "[chat-run]" line naming the stream to
  // `diag` when bytes were left out.
  std::string take(std::string_view label, const core::DiagOutput& diag);

 private:
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  std::string tail_;
  std::size_t tail_start_ = 0;
  std::uint64_t dropped_ = 0;
};

// Appends what fits of `more` while `text` stays within `limit` bytes, cut
// before a UTF-8 continuation byte; returns the bytes left out.
std::size_t append_within(std::string& text, std::string_view more, std::size_t limit);

// True to pass the line on; keeps `in_box` across the lines of a reasoning box.
bool filter_reasoning_box(bool& in_box, std::string_view line);

// Escape sequences removed, tabs made spaces, trimmed.
std::string prepare_output_line(std::string_view line);

// The tests below take a prepared line.
std::optional<std::string> session_id_from_output_line(std::string_view line);
bool is_banner_line(std::string_view line);
bool is_sleep_wait_line(std::string_view line);
std::optional<std::string> tool_start_name(std::string_view line);
bool is_tool_complete_line(std::string_view line);
bool is_retry_fallback_line(std::string_view line);
bool is_status_line(std::string_view line);

// False only when no test above can hold for the prepared line, so that it
// merely marks activity: the classifier's shortcut for ordinary text.
bool line_may_match_any_test(std::string_view line);

struct LineEvent {
  std::string type;
  json::Value payload;
};
// When a line was read: the whole seconds its activity marks carry and the
// monotonic time its tools are timed by. A pump reads the clock once per
// read rather than once per line.
struct LineTime {
  std::uint64_t seconds = 0;
  core::Clock::MonoTime mono{};
};
LineTime line_time(const core::Clock& clock);

// The classifier's work on one prepared line without the emission: marks the
// activity, notes a session id, moves the tool stack, and returns the line's
// events in the order they are to be emitted.
std::vector<LineEvent> classify_prepared_line(std::string_view line, std::string_view label,
                                              runs::RunActivityMarks& activity, PendingToolStack& tools,
                                              LineTime now);

// What a pump keeps from one line to the next.
struct OutputLineState {
  bool in_box = false;
  PendingToolStack tools;
  std::string decoded;
  std::string scratch;
};
// A pump's work on one line as the splitter cuts it: decoded, passed through
// the reasoning-box filter, prepared and classified.
std::vector<LineEvent> classify_raw_output_line(OutputLineState& state, std::string_view line, std::string_view label,
                                                runs::RunActivityMarks& activity, LineTime now);

struct ClassifierContext {
  const runs::RunEventEmitter* emit = nullptr;
  std::string label;
  runs::RunActivityMarks* activity = nullptr;
  PendingToolStack* tools = nullptr;
};

// Completes when every event of the line has been emitted, in order; the
// line is dated on `clock`.
boost::asio::awaitable<void> classify_output_line(ClassifierContext context, std::string line,
                                                  const core::Clock& clock);

// Lets a run end a pump whose pipe outlives the child (a grandchild that
// still holds it): the pump stops reading, lets its pipe go and returns what
// it captured so far. Used on the pump's own executor.
class PumpStop {
 public:
  void stop();
  bool stopped() const { return stopped_; }

 private:
  friend struct PumpStopAccess;
  bool stopped_ = false;
  std::function<void()> cancel_read_;
};

// Reads `stream` to its end (or a read error, or `stop`) on the calling
// coroutine's executor, dating its lines on `clock`; returns what it
// captured, naming a cut capture to `diag`.
boost::asio::awaitable<std::string> pump_child_stream(core::UniqueFd stream, std::string label,
                                                      runs::RunEventEmitter emit,
                                                      std::shared_ptr<runs::RunActivityMarks> activity,
                                                      const core::Clock& clock, const core::DiagOutput& diag,
                                                      std::shared_ptr<PumpStop> stop = nullptr);

}  // namespace ombrel::chat
