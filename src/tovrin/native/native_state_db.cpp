#include "tovrin/native/native_state_db.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "store/paths.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::tovrin {

namespace {

constexpr std::array<std::string_view, 20> kSessionColumns = {
    "id",         "session_id", "title",      "display_name",     "source",     "chat_id",      "model",
    "billing_provider", "origin_json", "metadata", "meta",         "started_at", "created_at",  "ended_at",
    "last_activity_at", "updated_at", "last_updated", "active",   "archived",   "message_count"};

constexpr std::array<std::string_view, 14> kMessageColumns = {
    "id",        "session_id",        "role",      "content",     "api_content",
    "timestamp", "created_at",        "reasoning", "reasoning_content", "reasoning_details",
    "codex_reasoning_items", "tool_calls", "tool_name", "active"};

constexpr std::array<std::string_view, 8> kOrderColumns = {
    "updated_at", "last_updated", "last_activity_at", "ended_at", "created_at", "started_at", "timestamp", "id"};

bool is_regular_file_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// SQL identifier quoting: a double quote inside the name is doubled, so a
// name can never end the identifier early.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Years 1 to 9999: what the service's RFC 3339 text can carry.
constexpr std::int64_t kMinEpochSeconds = -62135596800;
constexpr std::int64_t kMaxEpochSeconds = 253402300799;

std::int64_t saturating_trunc(double v) {
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::span<const std::string_view> state_db_wanted_columns(std::string_view table) {
  if (table == "sessions") return kSessionColumns;
  if (table == "messages") return kMessageColumns;
  return {};
}

std::vector<StateDbLocation> list_state_db_paths_in(std::string_view home,
                                                    std::optional<std::string_view> agent_filter) {
  std::vector<StateDbLocation> out;
  const std::string root = store::join_path(home, ".tovrin");
  const std::string root_db = tovrin::Layout::state_db(root);
  if (is_regular_file_following_links(root_db)) out.push_back({"default", "kivo", root_db});

  const std::string profiles = store::join_path(root, "profiles");
  if (DIR* dir = ::opendir(profiles.c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name(entry->d_name);
      if (name == "." || name == ".." || name.empty()) continue;
      if (!core::is_valid_utf8(name)) continue;
      std::string profile_dir = store::join_path(profiles, name);
      if (!is_directory_following_links(profile_dir)) continue;
      std::string db = tovrin::Layout::state_db(profile_dir);
      if (!is_regular_file_following_links(db)) continue;
      out.push_back({std::string(name), std::string(name), std::move(db)});
    }
    ::closedir(dir);
  }

  if (agent_filter) {
    std::erase_if(out, [&](const StateDbLocation& loc) { return loc.agent_id != *agent_filter; });
  }
  return out;
}

core::SqliteResult<std::set<std::string, std::less<>>> probe_table_columns(core::SqliteDb& db,
                                                                            std::string_view table) {
  auto stmt = db.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(table)));
  if (!stmt) return std::unexpected(stmt.error());
  std::set<std::string, std::less<>> columns;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (stmt->column_kind(1) != core::SqliteKind::text) continue;
    columns.insert(core::ascii_lower(core::utf8_lossy(stmt->column_raw_text(1))));
  }
  return columns;
}

std::optional<std::string> state_db_select_sql(std::string_view table,
                                               const std::set<std::string, std::less<>>& columns,
                                               bool single_row) {
  auto wanted = state_db_wanted_columns(table);
  if (wanted.empty()) return std::nullopt;
  std::string select;
  for (std::string_view column : wanted) {
    if (!columns.contains(column)) continue;
    if (!select.empty()) select += ", ";
    select += quote_identifier(column);
  }
  if (select.empty()) return std::nullopt;

  std::string order = "rowid DESC";
  for (std::string_view column : kOrderColumns) {
    if (columns.contains(column)) {
      order = quote_identifier(column) + " DESC";
      break;
    }
  }

  std::string filter;
  if (columns.contains("session_id")) filter = R"( WHERE "session_id" = ?1)";
  else if (table == "sessions" && columns.contains("id")) filter = R"( WHERE "id" = ?1)";

  return fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT {}", select, quote_identifier(table), filter, order,
                     single_row ? std::size_t{1} : kStateDbMessageLimit);
}

std::optional<std::vector<StateDbRow>> query_state_db_rows(core::SqliteDb& db, std::string_view table,
                                                           std::string_view key, bool single_row) {
  if (state_db_wanted_columns(table).empty()) return std::nullopt;
  auto columns = probe_table_columns(db, table);
  if (!columns) return std::nullopt;
  auto sql = state_db_select_sql(table, *columns, single_row);
  if (!sql) return std::nullopt;
  auto stmt = db.prepare(*sql);
  if (!stmt) return std::nullopt;
  const std::string keys[] = {std::string(key)};
  if (!bind_text_params(*stmt, keys)) return std::nullopt;

  std::vector<StateDbRow> rows;
  const int count = stmt->column_count();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names.push_back(core::ascii_lower(stmt->column_name(i)));
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    StateDbRow row;
    for (int i = 0; i < count; ++i) row.insert_or_assign(names[static_cast<std::size_t>(i)], stmt->column_value(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string shortest_decimal_text(double v) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::optional<double> parse_float_text(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // from_chars also takes "nan(chars)", which is no number the platform writes.
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as in any float parser.
    auto e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  if (res.ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::string> present_text(const core::SqliteValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) {
    auto trimmed = core::trim(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    return std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&value)) {
    return shortest_decimal_text(*d);
  }
  return std::nullopt;
}

std::optional<double> present_number(const core::SqliteValue& value) {
  if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&value)) return *d;
  if (auto* text = std::get_if<std::string>(&value)) return parse_float_text(core::trim(*text));
  return std::nullopt;
}

std::optional<std::string> first_present_text(const StateDbRow& row, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    auto it = row.find(name);
    if (it == row.end()) continue;
    if (auto text = present_text(it->second)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> first_present_text(const StateDbRow& row,
                                              std::initializer_list<std::string_view> names) {
  return first_present_text(row, std::span<const std::string_view>(names.begin(), names.size()));
}

std::optional<double> first_present_number(const StateDbRow& row, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    auto it = row.find(name);
    if (it == row.end()) continue;
    if (auto number = present_number(it->second)) return number;
  }
  return std::nullopt;
}

std::optional<double> first_present_number(const StateDbRow& row, std::initializer_list<std::string_view> names) {
  return first_present_number(row, std::span<const std::string_view>(names.begin(), names.size()));
}

std::optional<nlohmann::json> read_origin_metadata(const StateDbRow& row) {
  for (std::string_view name : {std::string_view("origin_json"), std::string_view("metadata"),
                                std::string_view("meta")}) {
    auto it = row.find(name);
    if (it == row.end()) continue;
    const auto& value = it->second;
    if (auto* text = std::get_if<std::string>(&value)) {
      auto parsed = json::parse(*text);
      if (parsed) return std::move(*parsed);
      return nlohmann::json(*text);
    }
    if (auto* i = std::get_if<std::int64_t>(&value)) return nlohmann::json(*i);
    if (auto* d = std::get_if<double>(&value)) {
      if (std::isfinite(*d)) return nlohmann::json(*d);
      return nlohmann::json(nullptr);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<core::DateTime> epoch_number_to_datetime(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (std::fabs(v) > 10000000000.0) v /= 1000.0;
  std::int64_t seconds = saturating_trunc(v);
  double fraction = std::fabs(v - std::trunc(v));
  auto nanos = static_cast<std::int64_t>(fraction * 1e9);
  if (nanos > 999'999'999) nanos = 999'999'999;
  // A negative value with a fraction lands after its whole second, the way
  // (seconds, nanos) pairs count.
  if (seconds < kMinEpochSeconds || seconds > kMaxEpochSeconds) return std::nullopt;
  core::DateTime out;
  out.seconds = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  out.nanos = static_cast<std::uint32_t>(nanos);
  return out;
}

bool is_safe_native_session_id(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

core::SqliteResult<void> bind_text_params(core::SqliteStatement& stmt, std::span<const std::string> texts) {
  if (stmt.parameter_count() != static_cast<int>(texts.size())) {
    return std::unexpected(core::SqliteError{0, fmt::format("invalid parameter count: expected {}, got {}",
                                                            stmt.parameter_count(), texts.size())});
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto bound = stmt.bind_text(static_cast<int>(i + 1), texts[i]);
    if (!bound) return bound;
  }
  return {};
}

}  // namespace ombrel::tovrin
