#include "chat/agent_records.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "chat/agent_log.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "sessions/native_state_db.hpp"
#include "sessions/native_text.hpp"
#include "tovrin/state_db.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::chat {

namespace {

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = core::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

json::Value optional_json(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

std::optional<ObservedRoute> read_route(core::SqliteDb& db, const std::string& session_id) {
  auto stmt = db.prepare(kRouteSql);
  if (!stmt || !stmt->bind_text(1, session_id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto model = stmt->column_text_or_null(0);
  auto provider = stmt->column_text_or_null(1);
  if (!model || !provider) return std::nullopt;
  return ObservedRoute{trimmed_or_none(*model), trimmed_or_none(*provider)};
}

bool tool_content_failed(std::string_view content) {
  std::string lowered = core::ascii_lower(core::trim(content));
  return lowered.starts_with("error:") || lowered.starts_with("tool error") ||
         lowered.find("\"error\":true") != std::string::npos;
}

}  // namespace

std::optional<std::int64_t> read_state_db_launch_mark(const std::filesystem::path& profile_home) {
  auto db = tovrin::StateDb::open(tovrin::Layout::state_db(profile_home.native()), tovrin::StateDb::Use::kScan);
  if (!db) return std::nullopt;
  auto stmt = db->prepare(kLaunchMarkSql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto mark = stmt->column_integer(0);
  if (!mark) return std::nullopt;
  return *mark;
}

std::optional<StateDbCursor> new_state_db_cursor(std::optional<std::int64_t> launch_mark, std::string session_id) {
  if (!launch_mark) return std::nullopt;
  return StateDbCursor{std::move(session_id), std::nullopt, *launch_mark};
}

std::vector<json::Value> tail_state_db_activity(StateDbCursor& cursor, const std::filesystem::path& profile_home) {
  std::vector<json::Value> events;
  auto db = tovrin::StateDb::open(tovrin::Layout::state_db(profile_home.native()), tovrin::StateDb::Use::kScan);
  if (!db) return events;

  if (auto route = read_route(*db, cursor.session_id)) {
    if (!cursor.observed_route || *cursor.observed_route != *route) {
      cursor.observed_route = *route;
      events.push_back({{"kind", "model_observed"},
                        {"message", "Tovrin selected a provider/model"},
                        {"provider", optional_json(route->provider)},
                        {"model", optional_json(route->model)}});
    }
  }

  auto stmt = db->prepare(kNewRowsSql);
  if (!stmt || !stmt->bind_text(1, cursor.session_id) || !stmt->bind_int64(2, cursor.last_message_id) ||
      !stmt->bind_int64(3, kStateDbTailRows))
    return events;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->column_integer(0);
    if (!id) continue;
    auto role = stmt->column_text_or_null(1);
    if (!role || !*role) continue;
    std::optional<std::string> texts[5];
    bool readable = true;
    for (int i = 0; i < 5 && readable; ++i) {
      auto column = stmt->column_text_or_null(2 + i);
      if (!column) readable = false;
      else texts[i] = std::move(*column);
    }
    if (!readable) continue;
    const std::string content = texts[0].value_or("");
    const std::string tool_calls = texts[1].value_or("");
    const std::string tool_name = texts[2].value_or("");
    const std::string reasoning = texts[3].value_or("");
    const std::string reasoning_content = texts[4].value_or("");

    cursor.last_message_id = std::max(cursor.last_message_id, *id);
    if (**role == "tool") {
      std::string name(core::trim(tool_name));
      if (name.empty()) name = "tool";
      bool failed = tool_content_failed(content);
      events.push_back({{"kind", failed ? "tool_error" : "tool_complete"},
                        {"message", fmt::format("tool {} {}", name, failed ? "failed" : "completed")},
                        {"tool_name", name},
                        {"source", "state_db"}});
    } else if (**role == "assistant") {
      if (!core::trim(reasoning).empty() || !core::trim(reasoning_content).empty()) {
        events.push_back({{"kind", "reasoning_unavailable"},
                          {"message", "A safe reasoning summary was not available."},
                          {"source", "state_db"}});
      }
      if (auto calls = json::parse(tool_calls); calls && calls->is_array()) {
        for (const auto& name : recorded_tool_names(*calls)) {
          events.push_back({{"kind", "tool_start"},
                            {"message", fmt::format("tool {} started", name)},
                            {"tool_name", name},
                            {"source", "state_db"}});
        }
      }
      std::string_view trimmed = core::trim(content);
      if (!trimmed.empty() && trimmed != kSilentAnswer) {
        std::string preview = sessions::redact_preview(content, 4000);
        if (!core::trim(preview).empty()) {
          events.push_back({{"kind", "final_response"}, {"message", preview}, {"source", "state_db"}});
        }
      }
    }
  }
  return events;
}

bool note_session_file_activity(RunActivityMarks& activity, const std::optional<std::string>& session_id,
                                const std::filesystem::path& profile_home, std::uint64_t since) {
  if (!session_id || core::trim(*session_id).empty()) return false;
  auto path = profile_home / "sessions" / (*session_id + ".json");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return false;
  auto modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  if (modified < since) return false;
  std::uint64_t last = activity.last_activity_time();
  activity.mark_run_activity(modified, "session_file_mtime");
  return modified >= last;
}

bool is_cli_banner_text(std::string_view text) {
  std::string_view trimmed = core::trim(text);
  if (trimmed.empty()) return true;
  for (std::string_view prefix : {"Query:", "\u2695 Tovrin", "Available Tools", "session_id:", "Session:"}) {
    if (trimmed.starts_with(prefix)) return true;
  }
  return false;
}

bool is_unprocessed_request_placeholder(std::string_view text) {
  return core::trim(text) == kUnprocessedRequestPlaceholder;
}

}  // namespace ombrel::chat
