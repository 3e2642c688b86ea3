#pragma once

// Store-only helpers around a run's records: the reply a run already has, the
// profile a stored session belongs to, and the execution trail that a run's
// final message keeps once the live stream is gone.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::runs {

// Realtime voice replies never count as the reply of a chat send.
bool is_voice_provider(std::string_view provider);

// The run's final message when it names one (and it is an assistant message
// not spoken by a voice call); else the first such message after the run's
// user message. Call under the store lock.
std::optional<records::Message> find_run_reply_message(const store::AppStore& store, const records::ChatRun& run);

// The session's profile when not blank (as stored), else its agent id with
// the default agent "kivo" named "default".
std::string profile_name_for_agent(const records::Session& session);

// The next event of the trail from `position` on (advanced past it): every
// stored event but "done", "content", "complete" and "user_message".
std::optional<records::MessageExecutionEvent> next_execution_event(std::span<const records::ChatRunEvent> events,
                                                                   std::size_t& position);

// The whole trail; absent, not empty, when nothing is kept.
std::optional<std::vector<records::MessageExecutionEvent>> execution_trail(
    const records::ChatRunEventList* events);

// A message's three list fields as members of a generic JSON object (keys
// come out sorted when it is written). Absent tool calls are written as
// null and a call without a result carries "result": null; absent trails
// and attachments leave their key out.
void write_tool_calls_field(const std::optional<std::vector<records::ToolCall>>& calls, json::Value& object);
void write_execution_events_field(const std::optional<std::vector<records::MessageExecutionEvent>>& events,
                                  json::Value& object);
void write_attachments_field(const std::optional<std::vector<records::ChatImageAttachment>>& attachments,
                             json::Value& object);

enum class RunOutcomeState { completed, recovered_continued, failed, cancelled };

// "Completed", "RecoveredContinued", "Failed", "Cancelled".
std::string_view run_outcome_state_name(RunOutcomeState state);

}  // namespace ombrel::runs
