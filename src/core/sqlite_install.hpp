#pragma once

// Where the SQLite wrapper finds the observer it tells of every statement it
// runs. Nothing in the service installs one. A harness that looks at the
// statements the service's code runs on databases it opens itself (how many,
// which text) installs one here, for the whole process, and puts the previous
// one back when it is done; tests do it through test::ScopedSqliteStatementObserver
// (tests/support/sqlite_statements.hpp).

#include <functional>
#include <string_view>

namespace ombrel::core::detail {

// Called with a statement's text each time a statement starts running (its
// first step after preparation or a reset), on the thread that runs it.
using SqliteStatementObserver = std::function<void(std::string_view sql)>;

// Makes `observer` (empty: none) the one every connection calls and returns
// the one it replaces.
SqliteStatementObserver install_sqlite_statement_observer(SqliteStatementObserver observer);

}  // namespace ombrel::core::detail
