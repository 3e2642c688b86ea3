#include "sessions/discovery/discovery_scan.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "store/paths.hpp"
#include "tovrin/native/native_summaries.hpp"
#include "tovrin/state/state_db.hpp"

namespace ombrel::sessions {

namespace {

constexpr std::string_view kSelectedColumns[] = {
    "id",          "session_id", "title",      "display_name",     "source",     "chat_id",      "model",
    "billing_provider", "origin_json", "metadata", "meta",         "started_at", "created_at",   "ended_at",
    "last_activity_at", "updated_at", "last_updated", "active",   "archived",   "message_count"};

constexpr std::string_view kOrderColumns[] = {"updated_at", "last_updated", "last_activity_at", "ended_at",
                                              "created_at", "started_at",   "id"};

// Runs fn(i) for every i below n, at most `width` at once: the calling
// thread takes part, helpers run on the blocking pool. Returns when every
// call has ended; the first exception thrown is rethrown then.
template <class F>
void for_each_bounded(core::BlockingPool& pool, std::size_t n, std::size_t width, F& fn) {
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t helpers = 0;
    std::exception_ptr failure;
  };
  Shared shared;
  auto drain = [&] {
    for (std::size_t i; (i = shared.next.fetch_add(1)) < n;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(shared.mutex);
        if (!shared.failure) shared.failure = std::current_exception();
      }
    }
  };
  const std::size_t helpers = std::min(width, n) > 0 ? std::min(width, n) - 1 : 0;
  for (std::size_t h = 0; h < helpers; ++h) {
    {
      std::lock_guard lock(shared.mutex);
      ++shared.helpers;
    }
    try {
      pool.submit([&] {
        drain();
        std::lock_guard lock(shared.mutex);
        if (--shared.helpers == 0) shared.ended.notify_all();
      });
    } catch (...) {
      // No helper: the calling thread does that share itself.
      std::lock_guard lock(shared.mutex);
      --shared.helpers;
    }
  }
  drain();
  std::unique_lock lock(shared.mutex);
  shared.ended.wait(lock, [&] { return shared.helpers == 0; });
  if (shared.failure) std::rethrow_exception(shared.failure);
}

// One database's share of a half: every row that passed the owner filter
// and has an id, in query order, with its key and its record (none when it
// could not be built or is not kept); the database's counts and its failure
// lines, held so that the lines come out in database order.
struct DatabaseShare {
  std::vector<std::pair<std::string, std::optional<tovrin::NativeSessionRecord>>> rows;
  ScanCounters counters;
  std::vector<std::string> lines;
};

template <class Keep>
DatabaseShare scan_database(const tovrin::StateDbLocation& location, std::string_view source,
                            const std::optional<std::string>& agent_filter, const tovrin::ProfileRoutes* routes,
                            DiscoveryOutcome* outcome, tovrin::ProfileRoutesCache& routes_cache, const core::Clock& clock,
                            const core::DiagOutput& diag, const Keep& keep) {
  DatabaseShare share;
  // The lines are held for the caller to write: `diag` is not written here.
  auto db = probe_state_db(location.path, diag, outcome, &share.counters, &share.lines);
  if (!db) return share;
  auto rows = query_sessions_by_source(*db, source);
  if (!rows) return share;
  // Message counts and recent summaries of the whole batch in a few
  // statements: one query pair per row would cost seconds on large profiles.
  const auto stats = tovrin::count_native_messages(*db, *rows);
  std::set<std::string, std::less<>> seen;
  for (const tovrin::StateDbRow& row : *rows) {
    const std::string owner = routes && location.profile == "default" ? tovrin::routed_agent_id(row, *routes)
                                                                       : location.agent_id;
    if (agent_filter && owner != *agent_filter) continue;
    auto id = tovrin::first_present_text(row, {"id", "session_id"});
    if (!id) continue;
    std::string key = session_key(location.profile, *id);
    // A later row of the same key is dropped where the halves are put
    // together; it need not be built.
    if (!seen.insert(key).second) continue;
    const auto found = stats.find(*id);
    auto record = tovrin::build_native_session_summary(location.profile, location.agent_id, location.path, *db, row,
                                                       routes_cache, clock, found == stats.end() ? nullptr : &found->second);
    if (record && !keep(*record)) record.reset();
    if (record && routes) {
      record->session.agent_id = owner;
      record->session.source = record->native_source;
      record->session.automation = false;
    }
    share.rows.emplace_back(std::move(key), std::move(record));
  }
  return share;
}

// One half of the native scan: the rows of `source` in every profile's
// database, one record per session key. The databases are read at once (up
// to kParallelStateDbScans), each on its own connection; their shares are
// put together in database order, so the records, the keys kept and the
// lines are those of one database after the other.
template <class Keep>
std::vector<tovrin::NativeSessionRecord> scan_source(const tovrin::Layout& layout, std::string_view source,
                                             const std::optional<std::string>& agent_filter,
                                             const tovrin::ProfileRoutes* routes, DiscoveryOutcome* outcome,
                                             tovrin::ProfileRoutesCache& routes_cache, ScanCounters* counters,
                                             const core::ServiceContext& context, Keep keep) {
  const std::vector<tovrin::StateDbLocation> locations = tovrin::list_state_db_paths_in(layout.home(), std::nullopt);
  std::vector<DatabaseShare> shares(locations.size());
  auto scan_one = [&](std::size_t i) {
    shares[i] = scan_database(locations[i], source, agent_filter, routes, outcome, routes_cache, context.clock,
                              context.diag, keep);
  };
  for_each_bounded(context.blocking, locations.size(), kParallelStateDbScans, scan_one);

  std::vector<tovrin::NativeSessionRecord> records;
  std::set<std::string, std::less<>> seen;
  for (DatabaseShare& share : shares) {
    for (const std::string& line : share.lines) context.diag.line(line);
    if (counters) {
      counters->statements += share.counters.statements;
      counters->failures += share.counters.failures;
    }
    for (auto& [key, record] : share.rows) {
      if (!seen.insert(std::move(key)).second) continue;
      if (record) records.push_back(std::move(*record));
    }
  }
  return records;
}

}  // namespace

std::string session_key(std::string_view profile, std::string_view session_id) {
  std::string key(core::trim(profile));
  key += ':';
  key += core::trim(session_id);
  return key;
}

std::string_view state_db_health_class(std::string_view error_text) {
  const std::string lower = core::ascii_lower(error_text);
  for (std::string_view word : {"malformed", "not a database", "corrupt"}) {
    if (lower.find(word) != std::string::npos) return "malformed_state_db";
  }
  for (std::string_view word : {"busy", "locked"}) {
    if (lower.find(word) != std::string::npos) return "busy_state_db";
  }
  return "sqlite_schema_read_failed";
}

std::optional<core::SqliteDb> probe_state_db(std::string_view path, const core::DiagOutput& diag,
                                             DiscoveryOutcome* outcome, ScanCounters* counters,
                                             std::vector<std::string>* held_lines) {
  const auto write = [held_lines, &diag](std::string line) {
    if (held_lines) held_lines->push_back(std::move(line));
    else diag.line(line);
  };
  auto db = tovrin::StateDb::open(path, tovrin::StateDb::Use::kScan);
  if (!db) {
    if (counters) ++counters->failures;
    if (outcome) outcome->record("degraded");
    write(fmt::format("[chat-v3-discovery] outcome=degraded class=sqlite_open_failed operation=open path={}", path));
    return std::nullopt;
  }
  std::optional<std::string> failure;
  if (auto stmt = db->prepare("PRAGMA schema_version"); !stmt) {
    failure = stmt.error().message;
  } else if (auto row = stmt->step(); !row) {
    failure = row.error().message;
  } else if (!*row) {
    failure = "schema_version returned no row";
  } else if (auto version = stmt->column_integer(0); !version) {
    failure = version.error().message;
  }
  if (failure) {
    if (counters) ++counters->failures;
    if (outcome) outcome->record("degraded");
    write(fmt::format("[chat-v3-discovery] outcome=degraded class={} operation=schema_probe path={} error={}",
                      state_db_health_class(*failure), path, *failure));
    return std::nullopt;
  }
  if (counters) db->count_statements_in(&counters->statements);
  return std::move(*db);
}

std::set<std::string> scan_automation_sessions(const tovrin::Layout& layout,
                                               const std::vector<AutomationCandidate>& candidates,
                                               const core::DiagOutput& diag, DiscoveryOutcome* outcome) {
  std::set<std::string> keys;
  std::map<std::string, std::set<std::string>> groups;
  for (const AutomationCandidate& c : candidates) {
    if (tovrin::is_automation_text(c.session_id)) {
      keys.insert(session_key(c.profile, c.session_id));
    } else {
      groups[c.profile].insert(c.session_id);
    }
  }
  if (groups.empty()) return keys;

  std::map<std::string, std::string, std::less<>> paths;
  for (tovrin::StateDbLocation& location : tovrin::list_state_db_paths_in(layout.home(), std::nullopt)) {
    paths.insert_or_assign(std::move(location.profile), std::move(location.path));
  }

  for (const auto& [profile, ids] : groups) {
    const auto path = paths.find(profile);
    if (path == paths.end()) continue;
    auto db = probe_state_db(path->second, diag, outcome);
    if (!db) continue;
    auto columns = tovrin::probe_table_columns(*db, "sessions");
    if (!columns) continue;
    std::string_view id_column;
    if (columns->contains("id")) id_column = "id";
    else if (columns->contains("session_id")) id_column = "session_id";
    else continue;
    if (!columns->contains("source")) continue;

    const std::vector<std::string> list(ids.begin(), ids.end());
    std::vector<std::string> automated;
    for (std::size_t start = 0; start < list.size(); start += kAutomationLookupChunk) {
      const std::size_t n = std::min(kAutomationLookupChunk, list.size() - start);
      std::string marks;
      for (std::size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ", ?";
      auto stmt = db->prepare(fmt::format(R"(SELECT "{0}", "source" FROM "sessions" WHERE "{0}" IN ({1}))",
                                          id_column, marks));
      if (!stmt) continue;
      bool bound = true;
      for (std::size_t i = 0; i < n && bound; ++i) {
        bound = stmt->bind_text(static_cast<int>(i + 1), list[start + i]).has_value();
      }
      if (!bound) continue;
      while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        if (stmt->column_kind(0) != core::SqliteKind::text || stmt->column_kind(1) != core::SqliteKind::text) {
          continue;
        }
        std::string id = core::utf8_lossy(stmt->column_raw_text(0));
        const std::string row_source = core::utf8_lossy(stmt->column_raw_text(1));
        if (tovrin::is_automation_text(row_source) || tovrin::is_automation_text(id)) automated.push_back(std::move(id));
      }
    }
    for (const std::string& id : automated) keys.insert(session_key(profile, id));
  }
  return keys;
}

core::SqliteResult<std::vector<tovrin::StateDbRow>> query_sessions_by_source(core::SqliteDb& db, std::string_view source) {
  auto columns = tovrin::probe_table_columns(db, "sessions");
  if (!columns) return std::unexpected(columns.error());
  std::vector<tovrin::StateDbRow> rows;
  if (columns->empty() || !columns->contains("source")) return rows;

  std::string select;
  for (std::string_view column : kSelectedColumns) {
    if (!columns->contains(column)) continue;
    if (!select.empty()) select += ", ";
    select += fmt::format("\"{}\"", column);
  }
  std::string order = "rowid DESC";
  for (std::string_view column : kOrderColumns) {
    if (columns->contains(column)) {
      order = fmt::format("\"{}\" DESC", column);
      break;
    }
  }
  const std::string active = columns->contains("active") ? R"( AND "active" != 0)" : "";
  auto stmt = db.prepare(fmt::format(R"(SELECT {} FROM "sessions" WHERE "source" = ?1{} ORDER BY {} LIMIT {})",
                                     select, active, order, kDiscoveryRowLimit));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, source); !bound) return std::unexpected(bound.error());

  const int count = stmt->column_count();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names.push_back(core::ascii_lower(stmt->column_name(i)));
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    tovrin::StateDbRow map;
    for (int i = 0; i < count; ++i) map.insert_or_assign(names[static_cast<std::size_t>(i)], stmt->column_value(i));
    rows.push_back(std::move(map));
  }
  return rows;
}

std::vector<tovrin::NativeSessionRecord> scan_telegram_sessions(const tovrin::Layout& layout,
                                                        tovrin::ProfileRoutesCache& routes,
                                                        const std::optional<std::string>& agent_filter,
                                                        const core::ServiceContext& context,
                                                        DiscoveryOutcome* outcome, ScanCounters* counters) {
  const tovrin::ProfileRoutes table = routes.routes();
  return scan_source(layout, "telegram", agent_filter, &table, outcome, routes, counters, context,
                     [](const tovrin::NativeSessionRecord& r) { return !r.session.automation; });
}

std::vector<tovrin::NativeSessionRecord> scan_ombrel_sessions(const tovrin::Layout& layout,
                                                      tovrin::ProfileRoutesCache& routes,
                                                      const std::optional<std::string>& agent_filter,
                                                      const core::ServiceContext& context,
                                                      DiscoveryOutcome* outcome, ScanCounters* counters) {
  return scan_source(layout, "ombrel", agent_filter, nullptr, outcome, routes, counters, context, [](const tovrin::NativeSessionRecord& r) {
    return !r.session.automation && !r.session.automation_origin;
  });
}

DiscoveryScanResult run_native_session_scan(const tovrin::Layout& layout, tovrin::ProfileRoutesCache& routes,
                                            const std::optional<std::string>& agent_filter,
                                            const core::ServiceContext& context, DiscoveryOutcome* outcome) {
  const core::Clock& clock = context.clock;
  DiscoveryScanResult result;
  ScanCounters counters;
  const auto since = [&clock](core::Clock::MonoTime start) {
    const auto elapsed = clock.mono_now() - start;
    return elapsed < core::Clock::Duration::zero() ? core::Clock::Duration::zero() : elapsed;
  };
  auto start = clock.mono_now();
  result.records = scan_telegram_sessions(layout, routes, agent_filter, context, outcome, &counters);
  result.telegram_duration = since(start);
  start = clock.mono_now();
  auto own = scan_ombrel_sessions(layout, routes, agent_filter, context, outcome, &counters);
  result.ombrel_duration = since(start);
  result.records.insert(result.records.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  result.statements = counters.statements;
  result.failures = counters.failures;
  return result;
}

}  // namespace ombrel::sessions
