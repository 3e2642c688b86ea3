#pragma once

// Reading a run's status back from a run event, so the event append and the
// run replay can tell which events end a run.

#include <expected>
#include <string>

#include "json/codec.hpp"
#include "records/work/runs.hpp"

namespace ombrel::runs {

// completed, failed_visible and cancelled_by_user end a run.
constexpr bool is_terminal_status(records::ChatRunStatus status) {
  return status >= records::ChatRunStatus::completed;
}

// A status in either JSON form of a variant without content: its word as a
// string, or an object whose one member is the word with a null value.
std::expected<records::ChatRunStatus, std::string> deserialize_chat_run_status(const json::Value& value);

// True when the event's payload is an object whose "status" member reads as
// a terminal status; anything unreadable is not terminal. Storing an event
// never touches that member, so a payload can be asked before it is stored.
bool run_payload_is_terminal(const json::Value& payload);
bool run_event_is_terminal(const records::ChatRunEvent& event);

}  // namespace ombrel::runs
