#pragma once

// Who and what one agent turn is for, carried whole from the caller's request
// through the launch, the supervision and the service turn, so no step copies
// the turn's identity field by field.

#include <optional>
#include <string>

#include "runs/events/run_event_sink.hpp"

namespace ombrel::runs {

struct TurnRef {
  std::string agent_id;
  std::optional<std::string> session_id;  // the chat session; none for a turn outside a chat
  std::optional<std::string> run_id;      // none for a turn that is not a stored run (a title, a summary)
  std::optional<std::string> actor;
  // Where the turn's events go. Empty on a caller's request, which hands the
  // launch its stream instead: the launch makes the sink from the run id,
  // that stream and the service's recorder.
  RunEventSink sink;
};

}  // namespace ombrel::runs
