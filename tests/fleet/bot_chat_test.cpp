// Bot Chat against the stand-in's state.db fixtures: the lookup of the
// canonical root and its continuations, the open (validation, import,
// duplicates, a failing write) and the directory of local profiles. The
// store is a real store service writing store.json in the platform's HOME.

#include "fleet/bot_chat/bot_chat.hpp"
#include "fleet/bot_chat/bot_chat_directory.hpp"
#include "fleet/routes.hpp"
#include "fleet/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>

#include "core/sqlite.hpp"
#include "fleet/route_errors.hpp"
#include "http/routing/route_sets.hpp"
#include "http/routing/router.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "store/store_writes.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/faulty_file_system.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/sqlite_statements.hpp"
#include "tovrin/service.hpp"

namespace ombrel::fleet::bot_chat_test {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using Outcome = BotChatLookup::Outcome;

Json bc_db(const std::string& seed, const std::string& preset = "full") {
  return {{"state_db", {{"preset", preset}, {"seed", {seed}}}}};
}

Json bc_row(const std::string& id, Json extra = Json::object()) {
  Json row = {{"id", id},         {"title", "Bot Chat"}, {"source", "ombrel"}, {"archived", 0},
              {"started_at", 100}, {"active", 1}};
  row.update(extra);
  return row;
}

// A profile per lookup case; "default" (the root home) carries the
// three-step chain with messages.
Json bc_lookup_spec() {
  Json profiles = {
      {"chain", bc_db("bot_chat")},
      {"chainnopk", bc_db("bot_chat", "no_primary_key")},
      {"two", bc_db("bot_chat_two_roots")},
      {"cycle", bc_db("bot_chat_cycle", "no_primary_key")},
      {"long", bc_db("bot_chat_long")},
      {"order", bc_db("bot_chat_order")},
      {"padded", bc_db("bot_chat_padded")},
      {"empty", Json::object()},
      {"nodb", {{"state_db", false}}},
      {"corrupt", {{"state_db", {{"preset", "corrupt"}}}}},
      {"nomsgs", {{"state_db", {{"preset", "full"}, {"seed", {"bot_chat"}}, {"columns", {{"messages", nullptr}}}}}}},
  };
  auto rows = [](Json sessions) { return Json{{"state_db", {{"preset", "full"}, {"sessions", std::move(sessions)}}}}; };
  profiles["dotroot"] = rows(Json::array({bc_row("bc.root")}));
  profiles["slashroot"] = rows(Json::array({bc_row("bc/root")}));
  profiles["archived"] = rows(Json::array({bc_row("bc-old", {{"archived", 1}})}));
  // A parent that ended otherwise is a dead end, however fresh its child.
  profiles["noncompressed"] = rows(Json::array(
      {bc_row("bc-root", {{"end_reason", "user_exit"}, {"ended_at", 200}}),
       bc_row("bc-next", {{"parent_session_id", "bc-root"}, {"end_reason", "compression"}, {"started_at", 300}})}));
  return {{"root", bc_db("bot_chat")}, {"profiles", profiles}};
}

class BotChatLookupTest : public ::testing::Test {
 protected:
  std::string db_of(const std::string& profile) const {
    return (fake_.home().profiles.at(profile) / "state.db").string();
  }
  ft::FakeTovrin fake_{bc_lookup_spec()};
};

TEST_F(BotChatLookupTest, FindsTheNewestContinuationOfTheOneRoot) {
  struct Case {
    std::string profile;
    Outcome outcome;
    std::string resolved;
  };
  const Case cases[] = {
      // R -> C1 -> C2; newer branched, delegated and tool children are passed by.
      {"chain", Outcome::found, "bc-c2"},
      {"chainnopk", Outcome::found, "bc-c2"},
      {"two", Outcome::ambiguous, ""},
      // C2's child repeats the root's id: the walk stops at C2.
      {"cycle", Outcome::found, "bc-c2"},
      // 149 continuations: 100 steps are followed.
      {"long", Outcome::found, "bc-long-100"},
      // Each step is won by one of the four ordering keys.
      {"order", Outcome::found, "bc-o5"},
      {"padded", Outcome::found, "bc-root"},
      {"noncompressed", Outcome::found, "bc-root"},
      {"nomsgs", Outcome::found, "bc-c2"},
      {"empty", Outcome::none, ""},
      {"nodb", Outcome::none, ""},
      {"corrupt", Outcome::none, ""},
      {"dotroot", Outcome::none, ""},
      {"slashroot", Outcome::none, ""},
      {"archived", Outcome::none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const BotChatLookup lookup = find_bot_chat_session(db_of(c.profile));
    EXPECT_EQ(lookup.outcome, c.outcome);
    if (c.outcome != Outcome::found) continue;
    EXPECT_EQ(lookup.root, (BotChatRoot{"bc-root", c.resolved}));
  }
  EXPECT_EQ(find_bot_chat_session("/nonexistent/state.db").outcome, Outcome::none);
}

TEST_F(BotChatLookupTest, RunsTheTwoStatementsAsWritten) {
  std::map<std::string, int> started;
  {
    test::ScopedSqliteStatementObserver observe([&](std::string_view sql) { ++started[std::string(sql)]; });
    ASSERT_EQ(find_bot_chat_session(db_of("long")).root.resolved_session_id, "bc-long-100");
  }
  const std::map<std::string, int> expected = {{std::string(kBotChatRootSql), 1}, {std::string(kBotChatChildSql), 100}};
  EXPECT_EQ(started, expected);
}

TEST(BotChatAmbiguousRootError, RefusesOnlyTheAmbiguousOutcome) {
  auto refused = bot_chat_ambiguous_root_error({Outcome::ambiguous, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(kFleetErrors.status(refused.error().code), 409);
  EXPECT_EQ(refused.error().message,
            "Bot Chat open refused: multiple active exact-title canonical roots exist for this Tovrin profile");
  EXPECT_EQ(bot_chat_ambiguous_root_error({Outcome::none, {}}).value(), std::nullopt);
  EXPECT_EQ(bot_chat_ambiguous_root_error({Outcome::found, {"r", "c"}}).value(), (BotChatRoot{"r", "c"}));
}

TEST(BotChatProfileName, TrimsThenAllowsOnlyIdentifierBytes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"default", "default"},
      {" \t work\u3000", "work"},
      {"-x_9", "-x_9"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a.b", std::nullopt},
      {"a/b", std::nullopt},
      {"caf\u00e9", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bot_chat_profile_name(in), out) << in;
}

records::Session bc_stored(const std::string& id, std::optional<std::string> profile,
                           std::optional<std::string> linked) {
  records::Session s;
  s.id = id;
  s.name = id;
  s.agent_id = "kivo";
  s.profile = std::move(profile);
  s.tovrin_session_id = std::move(linked);
  return s;
}

TEST(BotChatDuplicateSessions, SameProfileAndLinkedToTheRootOrItsContinuation) {
  records::SessionMap sessions;
  for (auto s : {bc_stored("a", std::nullopt, "R"), bc_stored("b", "default", "C"), bc_stored("c", "work", "R"),
                 bc_stored("d", std::nullopt, "X"), bc_stored("e", "default", std::nullopt),
                 bc_stored("bot-chat:local:default", "default", "R")}) {
    sessions.emplace(s.id, s);
  }
  auto keys = [&](std::string profile, std::optional<BotChatRoot> ids) {
    std::set<std::string> out;
    for (std::string key : bot_chat_duplicate_sessions(sessions, "bot-chat:local:" + profile, profile, ids)) {
      out.insert(key);
    }
    return out;
  };
  EXPECT_EQ(keys("default", BotChatRoot{"R", "C"}), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(keys("work", BotChatRoot{"R", "C"}), (std::set<std::string>{"c"}));
  EXPECT_EQ(keys("default", std::nullopt), std::set<std::string>{});
}

}  // namespace ombrel::fleet::bot_chat_test
