#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/sqlite_install.hpp"
#include "core/text/text.hpp"

namespace ombrel::core {

namespace {

std::mutex g_observer_mutex;
std::shared_ptr<const detail::SqliteStatementObserver> g_observer;
std::atomic<bool> g_observer_set{false};

void tell_statement_observer(sqlite3_stmt* stmt) {
  if (!g_observer_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const detail::SqliteStatementObserver> observer;
  {
    std::lock_guard lock(g_observer_mutex);
    observer = g_observer;
  }
  if (observer && *observer) {
    const char* sql = sqlite3_sql(stmt);
    (*observer)(sql ? std::string_view(sql) : std::string_view());
  }
}

}  // namespace

SqliteKind kind_of(const SqliteValue& v) {
  switch (v.index()) {
    case 1: return SqliteKind::integer;
    case 2: return SqliteKind::real;
    case 3: return SqliteKind::text;
    case 4: return SqliteKind::blob;
    default: return SqliteKind::null;
  }
}

namespace detail {

SqliteStatementObserver install_sqlite_statement_observer(SqliteStatementObserver observer) {
  std::shared_ptr<const SqliteStatementObserver> next;
  if (observer) next = std::make_shared<const SqliteStatementObserver>(std::move(observer));
  std::shared_ptr<const SqliteStatementObserver> previous;
  {
    std::lock_guard lock(g_observer_mutex);
    previous = std::exchange(g_observer, next);
    g_observer_set.store(next != nullptr, std::memory_order_release);
  }
  return previous ? *previous : SqliteStatementObserver();
}

}  // namespace detail

// --- statement ---

SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      counter_(std::exchange(other.counter_, nullptr)),
      started_(std::exchange(other.started_, false)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    counter_ = std::exchange(other.counter_, nullptr);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

SqliteError SqliteStatement::error(int rc) const {
  sqlite3* db = stmt_ ? sqlite3_db_handle(stmt_) : nullptr;
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteError{rc, text ? text : ""};
}

int SqliteStatement::parameter_count() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

SqliteResult<void> SqliteStatement::bind_text(int index, std::string_view text) {
  // A non-null pointer even for empty text: a null pointer would bind NULL.
  static const char kEmpty[] = "";
  const char* data = text.empty() ? kEmpty : text.data();
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqliteResult<void> SqliteStatement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqliteResult<void> SqliteStatement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqliteResult<bool> SqliteStatement::step() {
  if (!started_) {
    started_ = true;
    tell_statement_observer(stmt_);
    if (counter_) ++*counter_;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

void SqliteStatement::reset() {
  if (stmt_) sqlite3_reset(stmt_);
  started_ = false;
}

int SqliteStatement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string SqliteStatement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? utf8_lossy(name) : std::string();
}

SqliteKind SqliteStatement::column_kind(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return SqliteKind::integer;
    case SQLITE_FLOAT: return SqliteKind::real;
    case SQLITE_TEXT: return SqliteKind::text;
    case SQLITE_BLOB: return SqliteKind::blob;
    default: return SqliteKind::null;
  }
}

std::int64_t SqliteStatement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double SqliteStatement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view SqliteStatement::column_raw_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (!text || size <= 0) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

SqliteValue SqliteStatement::column_value(int index) const {
  switch (column_kind(index)) {
    case SqliteKind::integer: return column_int64(index);
    case SqliteKind::real: return column_double(index);
    case SqliteKind::text: return utf8_lossy(column_raw_text(index));
    case SqliteKind::blob: {
      const void* data = sqlite3_column_blob(stmt_, index);
      int size = sqlite3_column_bytes(stmt_, index);
      if (!data || size <= 0) return SqliteBlob{};
      return SqliteBlob{std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))};
    }
    case SqliteKind::null: break;
  }
  return std::monostate{};
}

SqliteResult<std::optional<std::string>> SqliteStatement::column_text_or_null(int index) const {
  switch (column_kind(index)) {
    case SqliteKind::null: return std::optional<std::string>();
    case SqliteKind::text: return std::optional<std::string>(utf8_lossy(column_raw_text(index)));
    default: return std::unexpected(SqliteError{SQLITE_MISMATCH, "column " + std::to_string(index) + " is not text"});
  }
}

SqliteResult<std::int64_t> SqliteStatement::column_integer(int index) const {
  if (column_kind(index) != SqliteKind::integer) {
    return std::unexpected(SqliteError{SQLITE_MISMATCH, "column " + std::to_string(index) + " is not an integer"});
  }
  return column_int64(index);
}

std::string SqliteStatement::sql() const {
  const char* text = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return text ? std::string(text) : std::string();
}

// --- connection ---

SqliteResult<SqliteDb> SqliteDb::open(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(SqliteError{0, "invalid path: contains a NUL byte"});
  }
  std::string c_path(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(c_path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return SqliteDb(db);
}

SqliteDb::~SqliteDb() {
  if (db_) sqlite3_close_v2(db_);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), counter_(std::exchange(other.counter_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    counter_ = std::exchange(other.counter_, nullptr);
  }
  return *this;
}

SqliteResult<void> SqliteDb::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError{rc, error_message()});
  return {};
}

SqliteResult<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  if (!db_) return std::unexpected(SqliteError{SQLITE_MISUSE, "database is not open"});
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(SqliteError{rc, error_message()});
  }
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  return SqliteStatement(stmt, counter_);
}

std::string SqliteDb::error_message() const {
  const char* text = db_ ? sqlite3_errmsg(db_) : nullptr;
  return text ? std::string(text) : std::string();
}

}  // namespace ombrel::core
