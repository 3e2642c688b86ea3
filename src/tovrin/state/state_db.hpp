#pragma once

// Opening a profile's state.db, the platform's own database. It is the
// platform's to write: we open it read-only, never create it, and wait on
// the platform's lock only as long as the use can afford, so each use names
// its policy here instead of choosing flags and timeouts where it reads.
// Blocking; callers on the asynchronous runtime run it on the blocking pool.

#include <string_view>

#include "core/sqlite.hpp"

namespace ombrel::tovrin {

// Read-only, and a URI name is taken as one (flags 65).
inline constexpr int kStateDbOpenFlags = core::kSqliteOpenReadOnly | core::kSqliteOpenUri;
// What a read that may wait on the platform's writer waits at most.
inline constexpr int kStateDbLockWaitMs = 5000;

class StateDb {
 public:
  enum class Use {
    // The listings, scans, imports and bookkeeping reads: no wait at all, so
    // a database the platform is writing fails at once and is read later.
    // A timeout that cannot be set is no failure.
    kScan,
    // Whether a native session exists (the chat's binding check and the
    // deletion's row check) and which model billed it: up to 5 s on the
    // lock; a timeout that cannot be set fails the open.
    kLookup,
    // The final-answer finder: kLookup, and query-only, so not even a
    // journal or WAL file is made beside the database.
    kFinalAnswer,
  };

  static core::SqliteResult<core::SqliteDb> open(std::string_view path, Use use);
};

}  // namespace ombrel::tovrin
