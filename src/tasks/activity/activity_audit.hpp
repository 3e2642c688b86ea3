#pragma once

// The activity audit: the service's activity log (HOME/logs/om-activity.log)
// and the platform's dashboard authentication log
// (HOME/logs/dashboard-auth.log) merged into one newest-first list of audit
// entries that the operator narrows by actor, action, outcome and source.
// Read-only; only the tail of each log is read.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service_context.hpp"
#include "core/time/time.hpp"
#include "http/url/query_records.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"

namespace ombrel::tasks {

enum class ActivityAuditSource : std::uint8_t {
  activity_log,    // the service's own activity log; labelled "o-m"
  agent_auth_log,  // the platform's dashboard authentication log; "tovrin-auth"
};

struct ActivityAuditEntry {
  std::string actor;
  std::string action;
  std::string target;
  std::optional<nlohmann::json> detail;
  core::DateTime ts;
  ActivityAuditSource source = ActivityAuditSource::activity_log;
  bool failed = false;
};

// A log line longer than this is skipped.
inline constexpr std::size_t kAuditLineLimit = 1024 * 1024;
inline constexpr std::uint64_t kAuditDefaultLimit = 200;
inline constexpr std::uint64_t kAuditMaxLimit = 500;

std::filesystem::path dashboard_auth_log_path(std::string_view home);

// The last `limit` lines of a log, in file order, without their line ends
// ("\n" or "\r\n"); a last line without a line feed counts. Lines that are
// not UTF-8 or longer than kAuditLineLimit are skipped and not counted. A
// path that is not a regular file, or cannot be opened, gives no lines. The
// file is read backwards from its end, so the cost follows the tail, not the
// file's size. Read through `files`; blocking.
std::vector<std::string> read_activity_audit_log(const std::filesystem::path& path, std::size_t limit,
                                                 core::FileSystem& files);

// One log line as an entry, or nothing when it is not a JSON object with an
// RFC 3339 `ts` (and, from the authentication log, a string `event`).
std::optional<ActivityAuditEntry> parse_activity_audit_entries(std::string_view line, ActivityAuditSource source);

// What the query asks, checked: the limit clamped, blank filters dropped,
// actor and action lower-cased. The error is the 400 message.
struct ActivityAuditSelection {
  std::uint64_t limit = kAuditDefaultLimit;
  std::optional<std::string> actor;
  std::optional<std::string> action;
  std::optional<bool> failed;
  std::optional<ActivityAuditSource> source;
};
std::expected<ActivityAuditSelection, std::string> activity_audit_selection(const http::ActivityAuditQuery& query);

// The reply body from the entries of both logs (each in file order): the
// window (newest `limit`, ties to the activity log), the filtered entries,
// the window's sorted actors, actions and outcomes and its size.
std::string activity_audit_body(std::vector<ActivityAuditEntry> activity, std::vector<ActivityAuditEntry> auth,
                                const ActivityAuditSelection& selection);

// The logs are read through `files` on `pool`.
boost::asio::awaitable<http::Reply> get_activity_audit(const std::string& home, const http::Request& request,
                                                       core::BlockingPool& pool, core::FileSystem& files);

// GET /api/activity-audit, reading through the context's file system on its
// pool.
void register_activity_audit_routes(http::Router& router, std::string home, const core::ServiceContext& context);

}  // namespace ombrel::tasks
