#include "tovrin/native/native_records.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/state/state_db.hpp"

namespace ombrel::tovrin {

using records::Message;
using records::MessageRole;

namespace {

constexpr double kMaxCount = 4294967295.0;

std::optional<core::DateTime> time_of(const StateDbRow& row, std::initializer_list<std::string_view> names) {
  auto n = first_present_number(row, names);
  if (!n) return std::nullopt;
  return epoch_number_to_datetime(*n);
}

// Integer -> JSON integer, real -> number (null when not finite), text ->
// string; null and blob leave the key out.
std::optional<NativeDoc> plain_value(const core::SqliteValue& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return NativeDoc(*i);
  if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? NativeDoc(*d) : NativeDoc(nullptr);
  if (auto* s = std::get_if<std::string>(&v)) return NativeDoc(*s);
  return std::nullopt;
}

bool visible(const Message& m) {
  return (m.role == MessageRole::user || m.role == MessageRole::assistant) && !core::trim(m.content).empty();
}

}  // namespace

std::string native_session_ref(std::string_view profile, std::string_view session_id) {
  return fmt::format("native:{}:{}", profile, session_id);
}

NativeDoc native_metadata_from_row(const StateDbRow& row) {
  NativeDoc doc = NativeDoc::object();
  if (auto v = first_present_text(row, {"title", "display_name"})) doc["title"] = *v;
  if (auto v = first_present_text(row, {"source"})) doc["source"] = *v;
  if (auto v = first_present_text(row, {"model"})) doc["model"] = *v;
  if (auto v = first_present_text(row, {"billing_provider"})) doc["billing_provider"] = *v;
  if (auto v = read_origin_metadata(row)) doc["metadata"] = NativeDoc(*v);
  return doc;
}

NativeDoc native_message_object(const StateDbRow& row) {
  NativeDoc obj = NativeDoc::object();
  for (std::string_view key : {"id", "role", "content", "api_content", "timestamp", "reasoning", "reasoning_content",
                               "reasoning_details", "codex_reasoning_items", "tool_calls", "tool_name"}) {
    auto it = row.find(key);
    if (it == row.end()) continue;
    const auto& v = it->second;
    std::string k(key);
    if (key == "id") {
      if (auto* i = std::get_if<std::int64_t>(&v)) obj[k] = std::to_string(*i);
      else if (auto* d = std::get_if<double>(&v)) obj[k] = shortest_decimal_text(*d);
      else if (auto* s = std::get_if<std::string>(&v)) obj[k] = *s;
      continue;
    }
    if (key == "tool_calls") {
      if (auto* s = std::get_if<std::string>(&v)) {
        auto parsed = json::parse_ordered(*s);
        obj[k] = parsed ? std::move(*parsed) : NativeDoc(*s);
        continue;
      }
    }
    if (auto value = plain_value(v)) obj[k] = std::move(*value);
  }
  if (!obj.contains("content") && obj.contains("api_content")) obj["content"] = obj["api_content"];
  return obj;
}

std::optional<NativeSessionRecord> build_native_session_record(std::string_view profile, std::string_view agent_id,
                                                               std::string_view state_db_path,
                                                               std::string_view session_id,
                                                               ProfileRoutesCache& routes, const core::Clock& clock) {
  if (!is_safe_native_session_id(session_id)) return std::nullopt;
  auto db = tovrin::StateDb::open(state_db_path, tovrin::StateDb::Use::kScan);
  if (!db) return std::nullopt;
  auto rows = query_state_db_rows(*db, "sessions", session_id, true);
  if (!rows || rows->empty()) return std::nullopt;
  const StateDbRow& row = rows->front();

  auto row_id_opt = first_present_text(row, {"id", "session_id"});
  if (!row_id_opt || !is_safe_native_session_id(*row_id_opt)) return std::nullopt;
  const std::string row_id = std::move(*row_id_opt);
  const std::string ref = native_session_ref(profile, row_id);
  const core::DateTime created_at = time_of(row, {"started_at", "created_at"}).value_or(core::DateTime::from_time_point(clock.wall_now()));

  const NativeDoc metadata = native_metadata_from_row(row);
  NativeDoc payload = metadata;
  NativeDoc& list = payload["messages"] = NativeDoc::array();
  if (auto message_rows = query_state_db_rows(*db, "messages", row_id, false)) {
    for (const auto& m : *message_rows) {
      if (first_present_text(m, {"session_id"}) != row_id) continue;
      if (first_present_number(m, {"active"}) == 0.0) continue;
      list.push_back(native_message_object(m));
    }
  }
  db = core::SqliteResult<core::SqliteDb>();  // closed before the conversion
  std::reverse(list.begin(), list.end());
  std::vector<Message> messages = convert_native_messages(payload, ref, created_at);

  std::uint32_t count = 0;
  if (auto n = first_present_number(row, {"message_count"}); n && *n > 0) {
    count = static_cast<std::uint32_t>(std::trunc(std::min(*n, kMaxCount)));
  } else {
    std::uint64_t visible_count = std::count_if(messages.begin(), messages.end(), visible);
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(visible_count, 4294967295u));
  }
  if (count == 0) return std::nullopt;

  std::optional<core::DateTime> updated_at = time_of(row, {"ended_at", "last_activity_at", "updated_at", "last_updated"});
  if (!updated_at) {
    for (const auto& m : messages) {
      if (!updated_at || m.created_at > *updated_at) updated_at = m.created_at;
    }
  }

  std::string title = native_session_title(row_id, metadata);
  if (title == default_native_title(row_id)) {
    for (const auto& m : messages) {
      if (m.role != MessageRole::user) continue;
      if (auto derived = derive_session_title(m.content)) {
        title = std::move(*derived);
        break;
      }
    }
  }

  const std::optional<std::string> source = first_present_text(row, {"source"});
  bool automation = is_automation_text(source.value_or("")) || is_automation_text(row_id) ||
                    detect_cron_metadata(row_id, state_db_path, metadata);
  bool has_cron = false;
  bool has_plain = false;
  for (const auto& m : messages) {
    if (m.role != MessageRole::user) continue;
    if (is_cron_prompt(m.content)) has_cron = true;
    else has_plain = true;
  }
  const bool mixed = automation && has_cron && has_plain;

  NativeSessionRecord record;
  records::Session& s = record.session;
  s.id = ref;
  s.name = std::move(title);
  s.agent_id = native_agent_id(profile, agent_id, row, routes);
  s.created_at = created_at;
  s.updated_at = updated_at.value_or(created_at);
  s.message_count = count;
  s.archived = is_native_archived(row);
  s.tovrin_session_id = row_id;
  s.source = std::string(kNativeSessionSource);
  s.profile = std::string(profile);
  s.native_path = std::string(state_db_path);
  s.automation = automation && !mixed;
  s.automation_origin = automation;
  s.mixed_automation = mixed;
  s.provider_override = first_present_text(row, {"billing_provider"});
  s.model_override = first_present_text(row, {"model"});
  if (!messages.empty()) {
    s.last_message_at = messages.back().created_at;
    s.last_message_role = std::string(role_name(messages.back().role));
  }
  for (auto& m : messages) m.session_id = ref;
  record.messages = std::move(messages);
  record.native_source = source;
  return record;
}

}  // namespace ombrel::tovrin
