#pragma once

// The activity log: a plain JSON-lines file ("om-activity.log" in the
// service account's "logs" folder) with one entry per outcome of the most
// sensitive changes, meant for people and for the tasks area's
// activity-audit view. No chain, no rotation; writing it is best effort and
// never changes a reply.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/time/clock.hpp"
#include "core/diag.hpp"
#include "core/time/time.hpp"
#include "records/auth/auth_session.hpp"

namespace ombrel::audit {

// A copy of `value` safe to log: the credential-bearing keys removed at
// every depth, the text redacted. Never fails.
nlohmann::json build_audit_metadata(const nlohmann::json& value);

// The entry's line without the final "\n".
std::string activity_entry_line(const records::AuthSession& session, std::string_view action, std::string_view target,
                                std::string_view request_id, std::uint16_t status, const core::DateTime& now);

// The activity log of one data folder and the count of the entries it lost.
class ActivityLog {
 public:
  // Entries go to `file`, stamped on `clock` (which outlives the log); with
  // an empty path (no home directory to hold the log) every entry is lost
  // without a word.
  ActivityLog(std::filesystem::path file, const core::Clock& clock);
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  const std::filesystem::path& path() const { return file_; }

  // Appends one entry. Blocking; any failure loses the entry and nothing
  // else: it is counted and reported on standard error (rate-limited).
  void write(const records::AuthSession& session, std::string_view action, std::string_view target,
             std::string_view request_id, std::uint16_t status);
  std::uint64_t dropped_entries() const { return drops_.total(); }

 private:
  std::filesystem::path file_;
  const core::Clock& clock_;
  core::DropCounter drops_{"activity-log"};
};

}  // namespace ombrel::audit
