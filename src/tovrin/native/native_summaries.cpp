#include "tovrin/native/native_summaries.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "tovrin/native/native_classify.hpp"

namespace ombrel::tovrin {

namespace {

using ColumnSet = std::set<std::string, std::less<>>;

constexpr std::string_view kActiveCondition = R"( AND "active" != 0)";

std::optional<std::string> text_condition(const ColumnSet& cols) {
  const bool content = cols.contains("content");
  const bool api = cols.contains("api_content");
  if (content && api) {
    return R"(("content" IS NOT NULL AND trim("content") <> '' OR "api_content" IS NOT NULL AND trim("api_content") <> ''))";
  }
  if (content) return R"("content" IS NOT NULL AND trim("content") <> '')";
  if (api) return R"("api_content" IS NOT NULL AND trim("api_content") <> '')";
  return std::nullopt;
}

std::string_view active_condition(const ColumnSet& cols) {
  return cols.contains("active") ? kActiveCondition : std::string_view();
}

// What the summary reads of one message row. Missing columns stay NULL,
// which every read treats as absent.
struct WindowRow {
  core::SqliteValue session_id;
  core::SqliteValue role;
  core::SqliteValue content;
  core::SqliteValue api_content;
  core::SqliteValue timestamp;
  core::SqliteValue created_at;
  core::SqliteValue active;
};

constexpr std::array<std::pair<std::string_view, core::SqliteValue WindowRow::*>, 7> kWindowColumns = {{
    {"session_id", &WindowRow::session_id},
    {"role", &WindowRow::role},
    {"content", &WindowRow::content},
    {"api_content", &WindowRow::api_content},
    {"timestamp", &WindowRow::timestamp},
    {"created_at", &WindowRow::created_at},
    {"active", &WindowRow::active},
}};

// A text column the summary only needs whole on rows that may be user turns
// (the cron prompt check); on any other row it only needs to know whether
// the text is blank. Text holding a visible ASCII character is never blank,
// so it travels as "x"; anything else travels as it is and is judged here.
std::string text_column_expression(std::string_view column) {
  return fmt::format(
      R"(CASE WHEN typeof("role") = 'text' AND instr(lower("role"), 'user') > 0 THEN "{0}" )"
      R"(WHEN typeof("{0}") = 'text' AND "{0}" GLOB '*[!-~]*' THEN 'x' ELSE "{0}" END AS "{0}")",
      column);
}

// The summary's select list over the columns the table has, and for each
// result column the field it fills, in order. Without session_id unless
// `with_session`.
std::string window_select(const ColumnSet& cols, bool with_session,
                          std::vector<core::SqliteValue WindowRow::*>& fields) {
  std::string out;
  for (const auto& [name, field] : kWindowColumns) {
    if (!cols.contains(name) || (name == "session_id" && !with_session)) continue;
    if (!out.empty()) out += ",";
    if (name == "content" || name == "api_content") {
      out += text_column_expression(name);
    } else {
      out += fmt::format("\"{}\"", name);
    }
    fields.push_back(field);
  }
  return out;
}

std::optional<std::string_view> order_column(const ColumnSet& cols) {
  for (std::string_view c : {"timestamp", "created_at", "id"}) {
    if (cols.contains(c)) return c;
  }
  return std::nullopt;
}

WindowRow read_window_row(core::SqliteStatement& stmt, const std::vector<core::SqliteValue WindowRow::*>& fields) {
  WindowRow row;
  for (std::size_t i = 0; i < fields.size(); ++i) row.*fields[i] = stmt.column_value(static_cast<int>(i));
  return row;
}

// The newest-first walk shared by the per-session scan and the batch pass.
RecentMessageSummary summarise(const std::vector<WindowRow>& rows) {
  RecentMessageSummary s;
  for (const auto& row : rows) {
    if (present_number(row.active) == 0.0) continue;
    if (!s.last_message_at) {
      auto n = present_number(row.timestamp);
      if (!n) n = present_number(row.created_at);
      if (n) s.last_message_at = epoch_number_to_datetime(*n);
    }
    auto role = present_text(row.role);
    if (!role) continue;
    std::string lower = core::ascii_lower(*role);
    if (lower != "user" && lower != "assistant") continue;
    auto text = present_text(row.content);
    if (!text) text = present_text(row.api_content);
    if (!text || core::trim(*text).empty()) continue;
    if (!s.latest_role) s.latest_role = lower;
    if (lower == "user") {
      if (is_cron_prompt(*text)) s.has_cron_user_message = true;
      else s.has_plain_user_message = true;
    }
  }
  return s;
}

std::optional<std::uint64_t> count_one(core::SqliteDb& db, std::string_view session_id) {
  auto cols = probe_table_columns(db, "messages");
  if (!cols || !cols->contains("session_id") || !cols->contains("role")) return std::nullopt;
  auto text = text_condition(*cols);
  if (!text) return std::nullopt;
  auto stmt = db.prepare(fmt::format(
      R"(SELECT COUNT(*) FROM "messages" WHERE "session_id" = ?1 AND lower(trim("role")) IN ('user', 'assistant'){} AND {})",
      active_condition(*cols), *text));
  if (!stmt) return std::nullopt;
  const std::string key[] = {std::string(session_id)};
  if (!bind_text_params(*stmt, key)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto n = stmt->column_int64(0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<RecentMessageSummary> scan_one(core::SqliteDb& db, std::string_view session_id) {
  auto cols = probe_table_columns(db, "messages");
  if (!cols || !cols->contains("session_id") || !cols->contains("role")) return std::nullopt;
  auto order = order_column(*cols);
  if (!order) return std::nullopt;
  std::vector<core::SqliteValue WindowRow::*> fields;
  const std::string list = window_select(*cols, false, fields);
  auto stmt = db.prepare(fmt::format(R"(SELECT {} FROM "messages" WHERE "session_id" = ?1{} ORDER BY "{}" DESC LIMIT 64)",
                                     list, active_condition(*cols), *order));
  if (!stmt) return std::nullopt;
  const std::string key[] = {std::string(session_id)};
  if (!bind_text_params(*stmt, key)) return std::nullopt;
  std::vector<WindowRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::nullopt;
    if (!*more) break;
    rows.push_back(read_window_row(*stmt, fields));
  }
  return summarise(rows);
}

// The row's own positive message count.
std::optional<std::uint32_t> row_message_count(const StateDbRow& row) {
  auto n = first_present_number(row, {"message_count"});
  if (!n || !(*n > 0)) return std::nullopt;
  return static_cast<std::uint32_t>(std::trunc(std::min(*n, 4294967295.0)));
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace

std::optional<NativeSessionRecord> build_native_session_summary(std::string_view profile, std::string_view agent_id,
                                                                std::string_view db_path, core::SqliteDb& db,
                                                                const StateDbRow& row, ProfileRoutesCache& routes,
                                                                const core::Clock& clock,
                                                                const NativeMessageStats* stats) {
  auto id = first_present_text(row, {"id", "session_id"});
  if (!id || !is_safe_native_session_id(*id)) return std::nullopt;
  const std::string session_id = std::move(*id);

  std::uint32_t count = 0;
  if (auto n = row_message_count(row)) {
    count = *n;
  } else if (stats && stats->message_count) {
    count = *stats->message_count;
  } else {
    auto counted = count_one(db, session_id);
    if (!counted) return std::nullopt;
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(*counted, 4294967295u));
  }
  if (count == 0) return std::nullopt;

  std::optional<core::DateTime> created;
  if (auto n = first_present_number(row, {"started_at", "created_at", "session_start"})) created = epoch_number_to_datetime(*n);
  const core::DateTime created_at = created.value_or(core::DateTime::from_time_point(clock.wall_now()));

  std::optional<RecentMessageSummary> recent;
  if (stats && stats->recent) recent = stats->recent;
  else recent = scan_one(db, session_id);

  std::optional<core::DateTime> updated;
  if (auto n = first_present_number(row, {"ended_at", "last_activity_at", "updated_at", "last_updated"})) {
    updated = epoch_number_to_datetime(*n);
  }
  if (!updated && recent) updated = recent->last_message_at;

  const NativeDoc metadata = native_metadata_from_row(row);
  const std::optional<std::string> source = first_present_text(row, {"source"});
  bool automated = is_automation_text(source.value_or("")) || is_automation_text(session_id) ||
                   detect_cron_metadata(session_id, db_path, metadata);
  if (!automated && recent) automated = recent->has_cron_user_message;
  const bool mixed = automated && recent && recent->has_cron_user_message && recent->has_plain_user_message;

  NativeSessionRecord record;
  records::Session& s = record.session;
  s.id = native_session_ref(profile, session_id);
  s.name = native_session_title(session_id, metadata);
  s.agent_id = native_agent_id(profile, agent_id, row, routes);
  s.created_at = created_at;
  s.updated_at = updated.value_or(created_at);
  s.message_count = count;
  s.archived = is_native_archived(row);
  s.tovrin_session_id = session_id;
  s.source = std::string(kNativeSessionSource);
  s.profile = std::string(profile);
  s.native_path = std::string(db_path);
  s.automation = automated && !mixed;
  s.automation_origin = automated;
  s.mixed_automation = mixed;
  s.provider_override = first_present_text(row, {"billing_provider"});
  s.model_override = first_present_text(row, {"model"});
  if (recent) {
    s.last_message_at = recent->last_message_at;
    s.last_message_role = recent->latest_role;
  }
  record.native_source = source;
  return record;
}

std::map<std::string, NativeMessageStats, std::less<>> count_native_messages(core::SqliteDb& db,
                                                                             const std::vector<StateDbRow>& rows) {
  std::map<std::string, NativeMessageStats, std::less<>> out;
  std::vector<std::string> ids;
  // A row that carries its own message count is never counted again: the
  // summary takes the row's count first.
  std::vector<std::string> uncounted;
  for (const auto& row : rows) {
    auto id = first_present_text(row, {"id", "session_id"});
    if (!id || !is_safe_native_session_id(*id)) continue;
    if (!row_message_count(row)) uncounted.push_back(*id);
    ids.push_back(std::move(*id));
  }
  if (ids.empty()) return out;
  auto cols = probe_table_columns(db, "messages");
  if (!cols || !cols->contains("session_id") || !cols->contains("role")) return out;

  auto batches = [](const std::vector<std::string>& all, auto&& fn) {
    for (std::size_t start = 0; start < all.size(); start += kNativeStatsBatch) {
      std::size_t n = std::min(kNativeStatsBatch, all.size() - start);
      fn(std::span<const std::string>(all.data() + start, n));
    }
  };

  if (auto text = text_condition(*cols)) {
    const std::string_view active = active_condition(*cols);
    batches(uncounted, [&](std::span<const std::string> batch) {
      auto stmt = db.prepare(fmt::format(
          R"(SELECT "session_id", COUNT(*) AS c FROM "messages" WHERE "session_id" IN ({}) AND lower(trim("role")) IN ('user', 'assistant'){} AND {} GROUP BY "session_id")",
          placeholders(batch.size()), active, *text));
      if (!stmt || !bind_text_params(*stmt, batch)) return;
      while (true) {
        auto more = stmt->step();
        if (!more || !*more) break;
        if (stmt->column_kind(0) != core::SqliteKind::text) continue;
        std::int64_t c = stmt->column_int64(1);
        c = std::clamp<std::int64_t>(c, 0, 4294967295);
        out[core::utf8_lossy(stmt->column_raw_text(0))].message_count = static_cast<std::uint32_t>(c);
      }
    });
  }

  auto order = order_column(*cols);
  if (!order) return out;
  std::vector<core::SqliteValue WindowRow::*> fields;
  const std::string inner = window_select(*cols, true, fields);
  std::string outer;
  for (const auto& [name, field] : kWindowColumns) {
    if (!cols->contains(name)) continue;
    if (!outer.empty()) outer += ",";
    outer += fmt::format("\"{}\"", name);
  }
  const std::string_view active = active_condition(*cols);
  batches(ids, [&](std::span<const std::string> batch) {
    auto stmt = db.prepare(fmt::format(
        R"(SELECT {} FROM ( SELECT {}, ROW_NUMBER() OVER (PARTITION BY "session_id" ORDER BY "{}" DESC) AS rn FROM "messages" WHERE "session_id" IN ({}){} ) WHERE rn <= 64)",
        outer, inner, *order, placeholders(batch.size()), active));
    if (!stmt || !bind_text_params(*stmt, batch)) return;
    std::map<std::string, std::vector<WindowRow>, std::less<>> grouped;
    while (true) {
      auto more = stmt->step();
      if (!more || !*more) break;
      WindowRow row = read_window_row(*stmt, fields);
      auto sid = present_text(row.session_id);
      if (!sid) continue;
      grouped[*sid].push_back(std::move(row));
    }
    for (const auto& [sid, session_rows] : grouped) out[sid].recent = summarise(session_rows);
  });
  return out;
}

}  // namespace ombrel::tovrin
