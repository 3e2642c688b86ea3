#pragma once

// A terminal's output followed as server-sent events: what is sent after
// the subscription (nothing is replayed), one "reset" for a listener that
// fell behind, no keep-alive, and the end once every sender is gone.

#include <memory>
#include <string>

#include "core/time/clock.hpp"
#include "http/reply.hpp"
#include "http/sse.hpp"
#include "terminals/shell/session.hpp"

namespace ombrel::terminals {

enum class TerminalEventForm { kSession, kTab };

// Subscribes to `output` now; `id` names the terminal in "reset" events.
http::EventStream terminal_event_stream(TerminalOutput& output, std::string id, TerminalEventForm form,
                                        const core::Clock& clock);
// The same as a 200 event-stream reply without keep-alive.
http::Reply terminal_events_reply(TerminalOutput& output, std::string id, TerminalEventForm form,
                                  const core::Clock& clock);

}  // namespace ombrel::terminals
