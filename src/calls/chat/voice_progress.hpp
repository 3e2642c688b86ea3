#pragma once

// What a call hears once a hand-off has an outcome: a quick answer at once;
// for a chat run, a short phrase whenever what the agent does changes, then
// the run's answer (or why there is none); a screen card may follow.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "store/handle.hpp"
#include "calls/calls_room.hpp"
#include "calls/voice_quick_answer.hpp"
#include "calls/chat/voice_run_start.hpp"
#include "core/time/clock.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::calls {

inline constexpr std::size_t kVoiceResultBytes = 12000;
inline constexpr std::string_view kRunDisappeared = "Run disappeared";
inline constexpr std::string_view kRunWithoutFinalMessage = "The run completed without a saved final message.";
inline constexpr std::string_view kRunEndedWithoutResult =
    "The task ended without a successful result. Check the chat.";
inline constexpr std::string_view kRunStillTracked =
    "The task is still tracked in chat; no final result was available within ten minutes.";
inline constexpr std::string_view kThinkingPhrase = "thinking it through";


// The watch limit of a service whose long waits are scaled by `scale` (in
// (0, 1]; anything else counts as 1). Only this limit is scaled.
core::Clock::Duration voice_watch_limit(double scale);

// True while the call may act.
bool handoff_call_live(const CallsRoom& room, const voice::VoiceSession& session);

struct FollowRun {
  std::string run_id;
};
struct HandoffFailed {
  std::string message;
  // Not told to the call.
  int status = 500;
};
using HandoffOutcome = std::variant<QuickVoiceAnswer, FollowRun, HandoffFailed>;

// What one watcher has seen of its run.
struct RunWatchState {
  // The highest event id examined.
  std::uint64_t cursor = 0;
  // One of the fixed phrase texts (the activity table's or the thinking
  // phrase), which live as long as the program: nothing to copy per poll.
  std::optional<std::string_view> phrase;
  std::uint64_t tool_calls = 0;
};

struct RunResult {
  std::string text;
  bool ok = false;
};

// One look at the run under the caller's read hold: its result when it is
// gone or has ended; otherwise the events above the cursor move `state` on
// and nothing is returned. No event is walked: the first above the cursor is
// found by search and what those did is read from the list's marks, so a
// first poll of a run holding its full list costs what later polls cost.
std::optional<RunResult> poll_watched_run(const store::AppStore& app, std::string_view run_id, RunWatchState& state);

// The result event of a hand-off, with the text redacted and cut.
nlohmann::json handoff_result_event(std::string_view handoff_id, std::string_view text, bool ok,
                                    std::string_view session_id);

// Reports the outcome to the call; returns when the result was pushed, or
// dropped because the call ended. Runs while the hand-off holds the run slot.
boost::asio::awaitable<void> watch_voice_handoff_progress(const CallsRoom& room, HandoffOutcome outcome,
                                                          std::string handoff_id, std::string text,
                                                          std::shared_ptr<voice::VoiceSession> session);

}  // namespace ombrel::calls
