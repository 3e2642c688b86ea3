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

#include "records/auth_session.hpp"
#include "core/time.hpp"

namespace ombrel::audit {

// $HOME/logs/om-activity.log (the user database's home without a usable
// HOME). Throws store::FatalPathError when there is no home directory.
std::filesystem::path activity_log_path();

// A copy of `value` safe to log: the credential-bearing keys removed at
// every depth, the text redacted. Never fails.
nlohmann::json build_audit_metadata(const nlohmann::json& value);

// The entry's line without the final "\n".
std::string activity_entry_line(const records::AuthSession& session, std::string_view action, std::string_view target,
                                std::string_view request_id, std::uint16_t status, const core::DateTime& now);

// Appends one entry to `file` (or to activity_log_path()). Blocking; any
// failure loses the entry and nothing else.
void write_activity_entry(const std::filesystem::path& file, const records::AuthSession& session, std::string_view action,
                          std::string_view target, std::string_view request_id, std::uint16_t status);
void write_activity_entry(const records::AuthSession& session, std::string_view action, std::string_view target,
                          std::string_view request_id, std::uint16_t status);

}  // namespace ombrel::audit
