#pragma once

// Bot Chat: the one pinned chat per local profile in which the operator talks
// to that profile's agent as a bot. The platform keeps the conversation in
// the profile's state.db as a root session titled "Bot Chat" and, each time
// it compresses the conversation, a child session continuing it. We mirror
// it as one stored session, "bot-chat:local:<profile>", linked to the newest
// continuation and holding its messages.
//
// The chat send and launch paths recognise a Bot Chat session by exactly
// this source and name, so both are fixed.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "records/work/chat.hpp"

namespace ombrel::core {
class BlockingPool;
class Clock;
}  // namespace ombrel::core

namespace ombrel::store {
class StoreService;
}

namespace ombrel::sessions {
class SessionsService;
}

namespace ombrel::tovrin {
class Layout;
}

namespace ombrel::fleet {

inline constexpr std::string_view kBotChatTitle = "Bot Chat";
inline constexpr std::string_view kBotChatSource = "bot-chat";
inline constexpr std::string_view kBotChatSessionIdPrefix = "bot-chat:local:";
// Continuations followed from the root at most.
inline constexpr int kBotChatContinuationLimit = 100;
// The only gateway whose Bot Chat this service opens itself.
inline constexpr std::string_view kBotChatLocalGateway = "local";

inline constexpr std::string_view kBotChatLocalOnly =
    "Local Bot Chat open requires gateway_id=local; use the peer adapter for remote gateways";
inline constexpr std::string_view kBotChatInvalidProfile = "Invalid Tovrin profile_name";
inline constexpr std::string_view kBotChatProfileNotFound = "Tovrin profile not found: ";
inline constexpr std::string_view kBotChatAmbiguousRoot =
    "Bot Chat open refused: multiple active exact-title canonical roots exist for this Tovrin profile";

// The root statement: at most two rows, enough to tell one root from several.
inline constexpr std::string_view kBotChatRootSql = R"(SELECT id
FROM sessions
WHERE title = ?1
  AND parent_session_id IS NULL
  AND COALESCE(archived, 0) = 0
  AND lower(trim(COALESCE(source, ''))) NOT IN ('tool', 'kanban')
ORDER BY id ASC
LIMIT 2)";

// The newest continuation of ?1: only through a parent that ended by
// compression, never into branched, delegated, tool or kanban children;
// compressed children first, then open ones, then the rest, each group by
// latest activity.
inline constexpr std::string_view kBotChatChildSql = R"(SELECT child.id
FROM sessions parent
JOIN sessions child ON child.parent_session_id = parent.id
WHERE parent.id = ?1
  AND parent.end_reason = 'compression'
  AND lower(trim(COALESCE(parent.source, ''))) NOT IN ('tool', 'kanban')
  AND json_extract(COALESCE(child.model_config, '{}'), '$._branched_from') IS NULL
  AND json_extract(COALESCE(child.model_config, '{}'), '$._delegate_from') IS NULL
  AND lower(trim(COALESCE(child.source, ''))) NOT IN ('tool', 'kanban')
ORDER BY
  CASE
    WHEN child.end_reason = 'compression' THEN 0
    WHEN child.ended_at IS NULL THEN 1
    ELSE 2
  END,
  COALESCE(child.last_activity_at, child.ended_at, child.started_at, 0) DESC,
  child.started_at DESC,
  child.id DESC
LIMIT 1)";

struct BotChatRoot {
  std::string root_session_id;
  // The newest continuation reached, or the root itself.
  std::string resolved_session_id;

  friend bool operator==(const BotChatRoot&, const BotChatRoot&) = default;
};

struct BotChatLookup {
  enum class Outcome : std::uint8_t { none, ambiguous, found };
  Outcome outcome = Outcome::none;
  // Set when found.
  BotChatRoot root;

  const BotChatRoot* found() const { return outcome == Outcome::found ? &root : nullptr; }
};

// "bot-chat:local:<profile>".
std::string bot_chat_session_id(std::string_view profile_name);

// The profile name of a request, trimmed of white space: 1 to 64 bytes, each
// an ASCII letter, digit, "-" or "_"; none otherwise.
std::optional<std::string> bot_chat_profile_name(std::string_view requested);

// The canonical root of the database at `state_db_path` and its newest
// continuation. Read-only; any database failure is the outcome none. Blocks:
// run it on the blocking pool.
BotChatLookup find_bot_chat_session(std::string_view state_db_path);

// The ambiguous outcome as the open's 409; the root (or none) otherwise.
core::Result<std::optional<BotChatRoot>> bot_chat_ambiguous_root_error(BotChatLookup lookup);

// The keys of the stored sessions the Bot Chat session `bot_id` of
// `profile` makes redundant: another key, the same profile ("default" when a
// session names none) and a platform session id that is the root or the
// resolved continuation of `ids`. Nothing without ids. Lazy: the sessions
// must outlive the view and stay unchanged while it is read.
inline auto bot_chat_duplicate_sessions(const records::SessionMap& sessions, std::string bot_id,
                                        std::string profile, std::optional<BotChatRoot> ids) {
  auto duplicates = [bot_id = std::move(bot_id), profile = std::move(profile),
                     ids = std::move(ids)](const records::SessionMap::value_type& entry) {
    const auto& [key, session] = entry;
    if (!ids || key == bot_id) return false;
    if (session.profile.value_or("default") != profile) return false;
    const auto& linked = session.tovrin_session_id;
    return linked && (*linked == ids->root_session_id || *linked == ids->resolved_session_id);
  };
  return sessions | std::views::filter(std::move(duplicates)) |
         std::views::transform([](const records::SessionMap::value_type& entry) { return entry.first; });
}

// What the open works with: the platform's layout, the store it commits to,
// the session caches it clears and the profile routes its import reads, the
// pool its file and database work runs on, and the clock of its time stamps.
struct BotChatOpenContext {
  const tovrin::Layout& layout;
  store::StoreService& store;
  sessions::SessionsService& sessions;
  core::BlockingPool& pool;
  const core::Clock& clock;
};

// POST /api/bot-chat/open: builds (or rebuilds) the profile's Bot Chat
// session, imports the linked platform session's messages, removes stored
// sessions it duplicates, and makes it durable before answering it. The
// database work runs before the store is touched; a failed write answers
// 500 with its text, its changes kept for the next write and no cache
// cleared.
boost::asio::awaitable<core::Result<records::Session>> open_bot_chat(const BotChatOpenContext& context,
                                                                     records::OpenBotChatPayload payload);

}  // namespace ombrel::fleet
