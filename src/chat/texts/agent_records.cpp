#include "chat/texts/agent_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/texts/agent_log.hpp"
#include "core/text/text.hpp"
#include "tovrin/final_answer.hpp"
#include "tovrin/native_text.hpp"
#include "tovrin/state/state_db_tail.hpp"

namespace ombrel::chat {

namespace {

json::Value optional_json(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

bool tool_content_failed(std::string_view content) {
  std::string lowered = core::ascii_lower(core::trim(content));
  return lowered.starts_with("error:") || lowered.starts_with("tool error") ||
         lowered.find("\"error\":true") != std::string::npos;
}

}  // namespace

std::optional<StateDbCursor> new_state_db_cursor(std::optional<std::int64_t> launch_mark, std::string session_id) {
  if (!launch_mark) return std::nullopt;
  return StateDbCursor{std::move(session_id), std::nullopt, *launch_mark};
}

std::vector<json::Value> tail_state_db_activity(StateDbCursor& cursor, const std::filesystem::path& profile_home) {
  std::vector<json::Value> events;
  auto tail = tovrin::read_state_db_tail(profile_home, cursor.session_id, cursor.last_message_id);
  if (!tail) return events;

  if (const auto& route = tail->route) {
    if (!cursor.observed_route || *cursor.observed_route != *route) {
      cursor.observed_route = *route;
      events.push_back({{"kind", "model_observed"},
                        {"message", "Tovrin selected a provider/model"},
                        {"provider", optional_json(route->provider)},
                        {"model", optional_json(route->model)}});
    }
  }

  for (const tovrin::StateDbMessageRow& row : tail->rows) {
    cursor.last_message_id = std::max(cursor.last_message_id, row.id);
    if (row.role == "tool") {
      std::string name(core::trim(row.tool_name));
      if (name.empty()) name = "tool";
      bool failed = tool_content_failed(row.content);
      events.push_back({{"kind", failed ? "tool_error" : "tool_complete"},
                        {"message", fmt::format("tool {} {}", name, failed ? "failed" : "completed")},
                        {"tool_name", name},
                        {"source", "state_db"}});
    } else if (row.role == "assistant") {
      if (!core::trim(row.reasoning).empty() || !core::trim(row.reasoning_content).empty()) {
        events.push_back({{"kind", "reasoning_unavailable"},
                          {"message", "A safe reasoning summary was not available."},
                          {"source", "state_db"}});
      }
      if (auto calls = json::parse(row.tool_calls); calls && calls->is_array()) {
        for (const auto& name : recorded_tool_names(*calls)) {
          events.push_back({{"kind", "tool_start"},
                            {"message", fmt::format("tool {} started", name)},
                            {"tool_name", name},
                            {"source", "state_db"}});
        }
      }
      std::string_view trimmed = core::trim(row.content);
      if (!trimmed.empty() && trimmed != tovrin::kSilentAnswer) {
        std::string preview = tovrin::redact_preview(row.content, 4000);
        if (!core::trim(preview).empty()) {
          events.push_back({{"kind", "final_response"}, {"message", preview}, {"source", "state_db"}});
        }
      }
    }
  }
  return events;
}

bool note_session_file_activity(runs::RunActivityMarks& activity, const std::optional<std::string>& session_id,
                                const std::filesystem::path& profile_home, std::uint64_t since) {
  if (!session_id || core::trim(*session_id).empty()) return false;
  const auto modified = tovrin::session_file_modified(profile_home, *session_id);
  if (!modified || *modified < since) return false;
  std::uint64_t last = activity.last_activity_time();
  activity.mark_run_activity(*modified, "session_file_mtime");
  return *modified >= last;
}

bool is_cli_banner_text(std::string_view text) {
  std::string_view trimmed = core::trim(text);
  if (trimmed.empty()) return true;
  for (std::string_view prefix : {"Query:", "\u2695 Tovrin", "Available Tools", "session_id:", "Session:"}) {
    if (trimmed.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace ombrel::chat
