#pragma once

// Read-only access to the agent platform's per-profile `state.db` files.
//
// The table layout differs between platform versions, so nothing here assumes
// a column: each read probes the table first and names only columns that
// exist. Every routine blocks on SQLite and the file system; callers on the
// asynchronous runtime run them on the blocking pool. Failures are values and
// nothing here logs.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.hpp"
#include "core/time/time.hpp"

namespace ombrel::tovrin {

// One profile's database: "default"/"kivo" for the root database, else the
// profile directory's name for both.
struct StateDbLocation {
  std::string profile;
  std::string agent_id;
  std::string path;
  friend bool operator==(const StateDbLocation&, const StateDbLocation&) = default;
};

// One row: ASCII-lower-cased result column name to value (a later column
// lowering to the same name wins).
using StateDbRow = std::map<std::string, core::SqliteValue, std::less<>>;

inline constexpr std::size_t kStateDbMessageLimit = 5000;

// The columns `query_state_db_rows` selects, in select order.
std::span<const std::string_view> state_db_wanted_columns(std::string_view table);

// Every profile database under <home>/.tovrin, the root database first, then
// the profiles in directory order; with a filter only those whose agent id
// equals it byte for byte.
std::vector<StateDbLocation> list_state_db_paths_in(std::string_view home,
                                                    std::optional<std::string_view> agent_filter);

// The table's column names, ASCII-lower-cased; empty for a missing table.
core::SqliteResult<std::set<std::string, std::less<>>> probe_table_columns(core::SqliteDb& db,
                                                                            std::string_view table);

// The statement `query_state_db_rows` would run for a table with `columns`,
// or nothing when the table is not read or no wanted column exists.
std::optional<std::string> state_db_select_sql(std::string_view table,
                                               const std::set<std::string, std::less<>>& columns,
                                               bool single_row);

// The session row by id ("sessions", id, single) or a session's messages
// newest first ("messages", id, up to 5000). Nothing on any failure before
// the first row; a failing step ends the list early.
std::optional<std::vector<StateDbRow>> query_state_db_rows(core::SqliteDb& db, std::string_view table,
                                                           std::string_view key, bool single_row);

// Typed reads from a row; see each for the rules.
// One value as text: trimmed non-empty text, or a number written out; nothing
// for NULL, blobs and blank text.
std::optional<std::string> present_text(const core::SqliteValue& value);
// One value as a number: a number, or text that parses as one once trimmed.
std::optional<double> present_number(const core::SqliteValue& value);
// The first of `names` the row holds with a present value.
std::optional<std::string> first_present_text(const StateDbRow& row, std::span<const std::string_view> names);
std::optional<std::string> first_present_text(const StateDbRow& row,
                                              std::initializer_list<std::string_view> names);
std::optional<double> first_present_number(const StateDbRow& row, std::span<const std::string_view> names);
std::optional<double> first_present_number(const StateDbRow& row, std::initializer_list<std::string_view> names);
std::optional<nlohmann::json> read_origin_metadata(const StateDbRow& row);

// Seconds since the epoch, or milliseconds when |v| > 10^10. Nothing for NaN,
// infinities and dates outside years 1 to 9999.
std::optional<core::DateTime> epoch_number_to_datetime(double v);

// Shortest decimal text that reads back as `v`, never with an exponent.
std::string shortest_decimal_text(double v);

// Parses trimmed text as a floating-point number: sign, digits, fraction,
// exponent, or inf/infinity/nan in any case.
std::optional<double> parse_float_text(std::string_view text);

bool is_safe_native_session_id(std::string_view id);

// Binds text i to ?i; the parameter count must equal the number of texts.
core::SqliteResult<void> bind_text_params(core::SqliteStatement& stmt, std::span<const std::string> texts);

}  // namespace ombrel::tovrin
