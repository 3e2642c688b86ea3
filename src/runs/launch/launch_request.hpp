#pragma once

// What a caller hands the chat launch and the function type through which
// callers reach it, so a test can drive a caller with a scripted turn and the
// running service wires in the real one.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/work/chat.hpp"
#include "runs/launch/launch_records.hpp"
#include "runs/events/run_event_sink.hpp"
#include "runs/turn_ref.hpp"

namespace ombrel::runs {

// A caller's place among the service's running agent turns: a chat run takes
// one before its first turn and keeps it to its end, across its retries and
// follow-ups. Letting go of the last reference gives the place back.
class TurnHold {
 public:
  virtual ~TurnHold() = default;
};

// One chat turn as its caller asks for it: the streamed send's driver, the
// non-streaming send, the provider-recovery retry and the session-title and
// context-summary generators.
struct ChatLaunchRequest {
  TurnRef turn;  // its sink is left empty: the launch makes it
  std::string content;  // as the user typed it
  // Only filename, content_type and data_url are read.
  std::optional<std::vector<records::ChatImageAttachment>> attachments;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> agent_display_name;
  std::vector<std::string> skills;
  RunStreamTx stream;  // the run's live events towards its reply; may be empty
  bool quick_conversations = false;
  // The place the caller holds for this turn; a launch without one waits for
  // a place of its own and holds it for the turn.
  std::shared_ptr<TurnHold> turn_hold;
};

// The launch ends with the turn's answer or with a message and status the
// caller turns into its reply or its run's failure.
using ChatLaunchResult = std::expected<ChatLaunchOutcome, ChatLaunchError>;

using ChatLauncher = std::function<boost::asio::awaitable<ChatLaunchResult>(ChatLaunchRequest)>;

// The 503 of a turn asked of a service that was given no launcher: the
// caller fails visibly instead of waiting for an answer that cannot come.
inline constexpr std::string_view kNoChatLauncher = "Chat turns are unavailable: no chat launcher is configured";

// The sink every phase of one launch emits the run's events through.
inline RunEventSink make_run_event_sink(std::optional<std::string> run_id, RunStreamTx stream,
                                        std::shared_ptr<RunEventRecorder> recorder, const core::Clock& clock) {
  return RunEventSink{std::move(run_id), std::move(stream), std::move(recorder), &clock};
}

}  // namespace ombrel::runs
