#pragma once

// Tells `observer` of every statement started anywhere in the process while
// the guard lives (its text, at its first step after preparation or a reset,
// on the thread that runs it): the statements of the service's own
// connections as much as the test's. Guards nest: each puts back what it
// found.

#include <string_view>
#include <utility>

#include "core/sqlite_install.hpp"

namespace ombrel::test {

class ScopedSqliteStatementObserver {
 public:
  explicit ScopedSqliteStatementObserver(core::detail::SqliteStatementObserver observer)
      : previous_(core::detail::install_sqlite_statement_observer(std::move(observer))) {}
  ~ScopedSqliteStatementObserver() { core::detail::install_sqlite_statement_observer(std::move(previous_)); }
  ScopedSqliteStatementObserver(const ScopedSqliteStatementObserver&) = delete;
  ScopedSqliteStatementObserver& operator=(const ScopedSqliteStatementObserver&) = delete;

 private:
  core::detail::SqliteStatementObserver previous_;
};

}  // namespace ombrel::test
