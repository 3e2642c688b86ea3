#pragma once

// List entries for the platform's own sessions: the `Session` record of one
// sessions row without its messages, with the message count and a summary of
// the newest messages, either from batch statements over a whole database
// (`count_native_messages`) or from the entry's own two queries.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "core/time/time.hpp"
#include "tovrin/native/native_records.hpp"
#include "tovrin/native/native_state_db.hpp"

namespace ombrel::tovrin {

inline constexpr std::size_t kNativeStatsBatch = 500;
inline constexpr int kRecentMessageWindow = 64;

struct RecentMessageSummary {
  std::optional<std::string> latest_role;
  std::optional<core::DateTime> last_message_at;
  bool has_cron_user_message = false;
  bool has_plain_user_message = false;
  friend bool operator==(const RecentMessageSummary&, const RecentMessageSummary&) = default;
};

struct NativeMessageStats {
  std::optional<std::uint32_t> message_count;
  std::optional<RecentMessageSummary> recent;
  friend bool operator==(const NativeMessageStats&, const NativeMessageStats&) = default;
};

std::optional<NativeSessionRecord> build_native_session_summary(std::string_view profile, std::string_view agent_id,
                                                                std::string_view db_path, core::SqliteDb& db,
                                                                const StateDbRow& row, ProfileRoutesCache& routes,
                                                                const core::Clock& clock,
                                                                const NativeMessageStats* stats = nullptr);

std::map<std::string, NativeMessageStats, std::less<>> count_native_messages(core::SqliteDb& db,
                                                                             const std::vector<StateDbRow>& rows);

}  // namespace ombrel::tovrin
