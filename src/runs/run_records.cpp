#include "runs/run_records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "store/app_store.hpp"

namespace ombrel::runs {

namespace {

bool counts_as_reply(const records::Message& m) {
  return m.role == records::MessageRole::assistant && !(m.provider && is_voice_provider(*m.provider));
}

}  // namespace

bool is_voice_provider(std::string_view provider) {
  return provider == "xai-grok-voice" || provider == "google-gemini-live-voice" || provider == "openai-codex-voice";
}

std::optional<records::Message> find_run_reply_message(const store::AppStore& store, const records::ChatRun& run) {
  const auto list = store.messages.find(run.ombrel_session_id);
  if (list == store.messages.end()) return std::nullopt;
  const auto& messages = list->second;
  if (run.final_message_id) {
    const auto found = std::find_if(messages.begin(), messages.end(),
                                    [&](const records::Message& m) { return m.id == *run.final_message_id; });
    if (found != messages.end() && counts_as_reply(*found)) return *found;
    return std::nullopt;
  }
  auto it = std::find_if(messages.begin(), messages.end(),
                         [&](const records::Message& m) { return m.id == run.user_message_id; });
  if (it == messages.end()) return std::nullopt;
  for (++it; it != messages.end(); ++it) {
    if (counts_as_reply(*it)) return *it;
  }
  return std::nullopt;
}

std::string profile_name_for_agent(const records::Session& session) {
  if (session.profile && !core::trim(*session.profile).empty()) return *session.profile;
  return records::normalize_profile_name(session.agent_id);
}

std::optional<records::MessageExecutionEvent> next_execution_event(const records::ChatRunEventList& events,
                                                                   std::size_t& position) {
  while (position < events.size()) {
    const auto& event = events[position++];
    if (event.type == "done" || event.type == "content" || event.type == "complete" || event.type == "user_message") {
      continue;
    }
    return records::MessageExecutionEvent{1, event.event_id, event.run_id, event.type, event.created_at, event.payload};
  }
  return std::nullopt;
}

std::optional<std::vector<records::MessageExecutionEvent>> execution_trail(
    const records::ChatRunEventList* events) {
  if (!events) return std::nullopt;
  std::vector<records::MessageExecutionEvent> trail;
  std::size_t position = 0;
  while (auto event = next_execution_event(*events, position)) trail.push_back(std::move(*event));
  if (trail.empty()) return std::nullopt;
  return trail;
}

void write_tool_calls_field(const std::optional<std::vector<records::ToolCall>>& calls, json::Value& object) {
  object["tool_calls"] = calls ? json::to_value(*calls) : json::Value(nullptr);
}

void write_execution_events_field(const std::optional<std::vector<records::MessageExecutionEvent>>& events,
                                  json::Value& object) {
  if (events) object["execution_events"] = json::to_value(*events);
}

void write_attachments_field(const std::optional<std::vector<records::ChatImageAttachment>>& attachments,
                             json::Value& object) {
  if (attachments) object["attachments"] = json::to_value(*attachments);
}

std::string_view run_outcome_state_name(RunOutcomeState state) {
  switch (state) {
    case RunOutcomeState::completed:
      return "Completed";
    case RunOutcomeState::recovered_continued:
      return "RecoveredContinued";
    case RunOutcomeState::failed:
      return "Failed";
    case RunOutcomeState::cancelled:
      return "Cancelled";
  }
  return "Failed";
}

}  // namespace ombrel::runs
