#include "tovrin/state/state_db.hpp"

namespace ombrel::tovrin {

core::SqliteResult<core::SqliteDb> StateDb::open(std::string_view path, Use use) {
  // A scan's connection lives in one blocking job; none is ever shared.
  auto db = core::SqliteDb::open(path, use == Use::kScan ? kStateDbOpenFlags | core::kSqliteOpenNoMutex
                                                         : kStateDbOpenFlags);
  if (!db) return db;
  if (use == Use::kScan) {
    (void)db->set_busy_timeout(0);
    return db;
  }
  if (auto busy = db->set_busy_timeout(kStateDbLockWaitMs); !busy) return std::unexpected(busy.error());
  if (use == Use::kFinalAnswer) {
    auto pragma = db->prepare("PRAGMA query_only = 1");
    if (!pragma) return std::unexpected(pragma.error());
    if (auto step = pragma->step(); !step) return std::unexpected(step.error());
  }
  return db;
}

}  // namespace ombrel::tovrin
