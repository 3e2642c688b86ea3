#include "fleet/bot_chat/bot_chat.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/sqlite.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/native/native_records.hpp"
#include "tovrin/native/native_state_db.hpp"
#include "tovrin/state/state_db.hpp"

namespace ombrel::fleet {

namespace {

bool is_profile_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The id column of the statement's current row, when it is text.
std::optional<std::string> text_id(const core::SqliteStatement& statement) {
  if (statement.column_kind(0) != core::SqliteKind::text) return std::nullopt;
  return std::string(statement.column_raw_text(0));
}

// The canonical root: none for no row (or an unusable id), ambiguous for two.
BotChatLookup find_root(core::SqliteDb& db) {
  BotChatLookup lookup;
  auto statement = db.prepare(kBotChatRootSql);
  if (!statement || !statement->bind_text(1, kBotChatTitle)) return lookup;
  std::vector<std::string> ids;
  while (ids.size() < 2) {
    auto step = statement->step();
    if (!step || !*step) break;
    if (auto id = text_id(*statement)) ids.push_back(std::move(*id));
  }
  if (ids.size() >= 2) {
    lookup.outcome = BotChatLookup::Outcome::ambiguous;
  } else if (ids.size() == 1 && tovrin::is_safe_native_session_id(ids.front())) {
    lookup.outcome = BotChatLookup::Outcome::found;
    lookup.root = {ids.front(), ids.front()};
  }
  return lookup;
}

// The child of `current` the walk moves to, or none where it stops.
std::optional<std::string> next_continuation(core::SqliteStatement& child, const std::string& current) {
  child.reset();
  if (!child.bind_text(1, current)) return std::nullopt;
  auto step = child.step();
  if (!step || !*step) return std::nullopt;
  auto id = text_id(child);
  if (!id || !tovrin::is_safe_native_session_id(*id)) return std::nullopt;
  return id;
}

void walk_continuations(core::SqliteDb& db, BotChatRoot& root) {
  auto child = db.prepare(kBotChatChildSql);
  if (!child) return;
  std::unordered_set<std::string> visited{root.root_session_id};
  for (int step = 0; step < kBotChatContinuationLimit; ++step) {
    auto next = next_continuation(*child, root.resolved_session_id);
    if (!next || !visited.insert(*next).second) return;
    root.resolved_session_id = std::move(*next);
  }
}

// What the open learns before it takes the store: whether the profile is
// there, its lookup, and the linked session's summary and messages.
struct PreparedBotChat {
  std::string state_db;
  std::optional<BotChatRoot> root;
  std::optional<tovrin::NativeSessionRecord> native;
};

bool can_examine(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

core::Result<PreparedBotChat> prepare_bot_chat(const std::string& profile, const std::string& agent_id,
                                               const std::string& profile_home, tovrin::ProfileRoutesCache& routes,
                                               const core::Clock& clock) {
  if (!can_examine(profile_home)) {
    return std::unexpected(core::Error{std::string(kBotChatProfileNotFound) + profile, core::ErrorCode::not_found});
  }
  PreparedBotChat prepared;
  prepared.state_db = tovrin::Layout::state_db(profile_home);
  auto root = bot_chat_ambiguous_root_error(find_bot_chat_session(prepared.state_db));
  if (!root) return std::unexpected(std::move(root.error()));
  prepared.root = std::move(*root);
  if (prepared.root) {
    prepared.native = tovrin::build_native_session_record(profile, agent_id, prepared.state_db,
                                                          prepared.root->resolved_session_id, routes, clock);
  }
  return prepared;
}

records::Session build_bot_chat_session(const std::string& profile, const std::string& agent_id,
                                        const PreparedBotChat& prepared, const core::Clock& clock) {
  records::Session s;
  s.id = bot_chat_session_id(profile);
  s.name = std::string(kBotChatTitle);
  s.agent_id = agent_id;
  s.created_at = s.updated_at = core::DateTime::from_time_point(clock.wall_now());
  s.source = std::string(kBotChatSource);
  s.profile = profile;
  s.pinned = true;
  if (prepared.root) {
    s.tovrin_session_id = prepared.root->resolved_session_id;
    s.native_path = prepared.state_db;
  }
  if (prepared.native) {
    const records::Session& n = prepared.native->session;
    s.created_at = n.created_at;
    s.updated_at = n.updated_at;
    s.message_count = n.message_count;
    s.last_message_at = n.last_message_at;
    s.last_message_role = n.last_message_role;
    s.actual_model = n.actual_model;
    s.effective_model = n.effective_model;
  }
  return s;
}

std::uint32_t saturated_count(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The one change of an open, under the write lock. Duplicates go only when
// the linked session was imported: otherwise they may be the only copy of
// its messages the service shows.
records::Session apply_bot_chat(store::AppStore& store, records::Session session, const std::string& profile,
                                PreparedBotChat& prepared) {
  if (prepared.native) {
    std::vector<std::string> duplicates;
    std::ranges::copy(bot_chat_duplicate_sessions(store.sessions, session.id, profile, prepared.root),
                      std::back_inserter(duplicates));
    for (const std::string& key : duplicates) {
      store.sessions.erase(key);
      store.messages.erase(key);
    }
  }
  std::vector<records::Message> imported;
  if (prepared.native) imported = std::move(prepared.native->messages);
  if (!imported.empty()) {
    for (records::Message& m : imported) m.session_id = session.id;
    store.messages[session.id] = records::MessageList(std::move(imported));
  } else if (auto stored = store.messages.find(session.id); stored != store.messages.end()) {
    session.message_count = saturated_count(stored->second.size());
  }
  store.sessions.insert_or_assign(session.id, session);
  return session;
}

}  // namespace

std::string bot_chat_session_id(std::string_view profile_name) {
  return std::string(kBotChatSessionIdPrefix) + std::string(profile_name);
}

std::optional<std::string> bot_chat_profile_name(std::string_view requested) {
  const std::string_view name = core::trim(requested);
  if (name.empty() || name.size() > 64 || !std::ranges::all_of(name, is_profile_name_byte)) return std::nullopt;
  return std::string(name);
}

BotChatLookup find_bot_chat_session(std::string_view state_db_path) {
  auto db = tovrin::StateDb::open(state_db_path, tovrin::StateDb::Use::kLookup);
  if (!db) return {};
  BotChatLookup lookup = find_root(*db);
  if (lookup.outcome == BotChatLookup::Outcome::found) walk_continuations(*db, lookup.root);
  return lookup;
}

core::Result<std::optional<BotChatRoot>> bot_chat_ambiguous_root_error(BotChatLookup lookup) {
  switch (lookup.outcome) {
    case BotChatLookup::Outcome::ambiguous:
      return std::unexpected(core::Error{std::string(kBotChatAmbiguousRoot), core::ErrorCode::conflict});
    case BotChatLookup::Outcome::found:
      return std::optional<BotChatRoot>(std::move(lookup.root));
    case BotChatLookup::Outcome::none:
      break;
  }
  return std::optional<BotChatRoot>();
}

boost::asio::awaitable<core::Result<records::Session>> open_bot_chat(const BotChatOpenContext& context,
                                                                     records::OpenBotChatPayload payload) {
  if (payload.gateway_id != kBotChatLocalGateway) {
    co_return std::unexpected(core::Error{std::string(kBotChatLocalOnly), core::ErrorCode::invalid_input});
  }
  auto profile = bot_chat_profile_name(payload.profile_name);
  if (!profile)
    co_return std::unexpected(core::Error{std::string(kBotChatInvalidProfile), core::ErrorCode::invalid_input});
  const std::string agent_id =
      *profile == tovrin::kDefaultProfileName ? std::string(tovrin::kDefaultAgentId) : *profile;
  const std::string home = context.layout.profile_home(agent_id).first;

  auto prepared = co_await core::blocking(
      context.pool, [&profile, &agent_id, &home, routes = context.sessions.profile_routes(), &clock = context.clock] {
        return prepare_bot_chat(*profile, agent_id, home, *routes, clock);
      });
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  records::Session session = build_bot_chat_session(*profile, agent_id, *prepared, context.clock);
  auto committed = co_await context.store.commit(
      [&](store::AppStore& store) { return apply_bot_chat(store, std::move(session), *profile, *prepared); },
      store::Durability::sync);
  if (!committed.saved)
    co_return std::unexpected(core::Error{committed.saved.error().message, core::ErrorCode::unspecified});
  context.sessions.invalidate_session_list_cache();
  context.sessions.clear_chat_v3_cache();
  co_return std::move(committed.value);
}

}  // namespace ombrel::fleet
