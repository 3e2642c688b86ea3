#pragma once

// The one SQLite wrapper: a connection and its prepared statements as RAII
// values, failures as values carrying SQLite's result code and text.
//
// Statements are always prepared from fixed text; values from outside reach
// SQLite only through bound parameters. Every call blocks the calling thread,
// so callers on the asynchronous runtime run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace ombrel::core {

struct SqliteError {
  int code = 0;  // SQLite's (extended) result code; 0 for errors of our own
  std::string message;
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

// The five kinds a SQLite value has.
enum class SqliteKind : std::uint8_t { null, integer, real, text, blob };

struct SqliteBlob {
  std::string bytes;
  friend bool operator==(const SqliteBlob&, const SqliteBlob&) = default;
};

// One column value. Text is always valid UTF-8: bytes that are not are
// decoded with U+FFFD, so a stray value never stops a reader.
using SqliteValue = std::variant<std::monostate, std::int64_t, double, std::string, SqliteBlob>;

SqliteKind kind_of(const SqliteValue& v);

// Open flags as SQLite numbers them.
inline constexpr int kSqliteOpenReadOnly = 0x01;
inline constexpr int kSqliteOpenUri = 0x40;
// The connection is used by one thread at a time: SQLite takes no lock of
// its own around each call on it.
inline constexpr int kSqliteOpenNoMutex = 0x8000;

class SqliteStatement {
 public:
  SqliteStatement() = default;
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  int parameter_count() const;
  // Binds `text` to parameter ?index (from 1); SQLite keeps its own copy. An
  // empty text is bound as empty text, never as NULL.
  SqliteResult<void> bind_text(int index, std::string_view text);
  SqliteResult<void> bind_int64(int index, std::int64_t value);
  SqliteResult<void> bind_double(int index, double value);

  // One step: true when a row is ready, false when the statement is done.
  SqliteResult<bool> step();
  void reset();

  int column_count() const;
  std::string column_name(int index) const;
  SqliteKind column_kind(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  // The column's text as SQLite holds it (not checked for UTF-8); valid until
  // the next step, reset or conversion of that column.
  std::string_view column_raw_text(int index) const;
  // The column's value in its own kind; text decoded lossily.
  SqliteValue column_value(int index) const;
  // Typed reads for readers that take a value of another kind as a column
  // that cannot be read: text (decoded lossily) or NULL as none; an integer.
  SqliteResult<std::optional<std::string>> column_text_or_null(int index) const;
  SqliteResult<std::int64_t> column_integer(int index) const;

  std::string sql() const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3_stmt* stmt, std::uint64_t* counter) : stmt_(stmt), counter_(counter) {}
  SqliteError error(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  std::uint64_t* counter_ = nullptr;
  bool started_ = false;
};

class SqliteDb {
 public:
  // Opens `path` with SQLite's open flags. A path holding a NUL byte fails
  // without reaching SQLite.
  static SqliteResult<SqliteDb> open(std::string_view path, int flags);

  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  bool is_open() const { return db_ != nullptr; }
  SqliteResult<void> set_busy_timeout(int milliseconds);
  // Counts in `*counter` each start of a statement the connection prepares
  // from now on (its first step after preparation or a reset); nullptr stops. The
  // counter is the caller's and outlives those statements, so a reader
  // counts its own statements whatever else runs on its thread.
  void count_statements_in(std::uint64_t* counter) { counter_ = counter; }
  SqliteResult<SqliteStatement> prepare(std::string_view sql);
  std::string error_message() const;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::uint64_t* counter_ = nullptr;
};

}  // namespace ombrel::core
