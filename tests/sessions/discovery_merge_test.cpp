// The self-heal and the merge as scenarios: the store before, the native
// records found, the store after and the answer.

#include "sessions/discovery/discovery_merge.hpp"

#include <gtest/gtest.h>

#include <map>

#include "sessions/discovery/discovery_scan.hpp"
#include "sessions/session_fixture.hpp"

namespace ombrel::sessions {
namespace {

const std::string kChatA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kChatB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

records::Session chat(const std::string& id, std::int64_t created, std::optional<std::string> platform_id) {
  records::Session s = test::make_session(id, "Chat " + id.substr(0, 1), created);
  s.tovrin_session_id = std::move(platform_id);
  return s;
}

records::Session mirror(const std::string& platform_id, const std::string& source) {
  records::Session s = test::make_session("native:default:" + platform_id, "Mirror", 1700000000);
  s.tovrin_session_id = platform_id;
  s.source = source;
  return s;
}

tovrin::NativeSessionRecord found(const std::string& platform_id, const std::string& native_source, std::int64_t updated = 1700000500) {
  tovrin::NativeSessionRecord r;
  r.session = test::make_session("native:default:" + platform_id, "Found " + platform_id, updated);
  r.session.tovrin_session_id = platform_id;
  r.session.profile = "default";
  r.session.source = "native-tovrin";
  r.native_source = native_source;
  return r;
}

// id -> source (and "+pinned")
using View = std::map<std::string, std::string>;

std::string view_of(const records::Session& s) { return s.source.value_or("-") + (s.pinned ? "+pinned" : ""); }

struct Scenario {
  const char* name;
  std::vector<records::Session> store;
  std::vector<tovrin::NativeSessionRecord> records;
  bool include_archived;
  std::size_t repaired, reseeded;
  View store_after;
  std::vector<std::string> answer;  // "id source" in order
};

TEST(DiscoveryMerge, HealAndMergeScenarios) {
  records::Session archived = mirror("t6", "telegram");
  archived.archived = true;
  records::Session claimed_early = chat(kChatB, 1600000000, "t3");
  const Scenario scenarios[] = {
      {"a claimed record is shown once, as the chat session",
       {chat(kChatA, 1700000000, "t1")}, {found("t1", "ombrel")}, false, 0, 0,
       {{kChatA, "ombrel"}}, {kChatA + " ombrel"}},
      {"an unclaimed record of this service is reseeded as native-tovrin",
       {}, {found("t2", "ombrel")}, false, 0, 1,
       {{"native:default:t2", "native-tovrin"}}, {"native:default:t2 native-tovrin"}},
      {"a mirror folds into the earliest chat session",
       {chat(kChatA, 1700000000, "t3"), claimed_early, mirror("t3", "ombrel")}, {found("t3", "ombrel")}, false, 1, 0,
       {{kChatA, "ombrel"}, {kChatB, "ombrel"}}, {kChatA + " ombrel", kChatB + " ombrel"}},
      {"a mirror without a chat session is relabelled",
       {mirror("t4", "ombrel")}, {found("t4", "ombrel")}, false, 1, 0,
       {{"native:default:t4", "native-tovrin"}}, {"native:default:t4 native-tovrin"}},
      {"a telegram record is stored pinned and listed first",
       {chat(kChatA, 1700000900, std::nullopt)}, {found("t5", "telegram")}, false, 0, 1,
       {{kChatA, "ombrel"}, {"native:default:t5", "telegram+pinned"}},
       {"native:default:t5 telegram+pinned", kChatA + " ombrel"}},
      {"an archived session hides its record", {archived}, {found("t6", "telegram")}, false, 0, 0,
       {{"native:default:t6", "telegram"}}, {}},
      {"asked for, the archived session stands for it", {archived}, {found("t6", "telegram")}, true, 0, 0,
       {{"native:default:t6", "telegram"}}, {"native:default:t6 telegram+pinned"}},
      {"keys match across surrounding blanks", {chat(kChatA, 1700000000, " t7 ")}, {found("t7", "telegram")}, false,
       0, 0, {{kChatA, "ombrel"}}, {kChatA + " ombrel"}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    store::AppStore app = store::default_app_store();
    for (const auto& s : sc.store) app.sessions[s.id] = s;
    const std::size_t repaired = repair_native_session_records(app, sc.records);
    const std::size_t reseeded = reseed_native_sessions(app, sc.records);
    EXPECT_EQ(repaired, sc.repaired);
    EXPECT_EQ(reseeded, sc.reseeded);
    View after;
    for (const auto& [id, s] : app.sessions) after[id] = view_of(s);
    EXPECT_EQ(after, sc.store_after);
    std::vector<std::string> answer;
    for (const auto& s : order_and_limit_sessions(merge_discovered_sessions(app, sc.records, std::nullopt,
                                                                            sc.include_archived),
                                                  std::nullopt)) {
      answer.push_back(s.id + " " + view_of(s));
    }
    EXPECT_EQ(answer, sc.answer);
  }
}

TEST(DiscoveryMerge, FoldedMirrorMergesIntoTheEarliestChatSession) {
  store::AppStore app = store::default_app_store();
  app.sessions[kChatA] = chat(kChatA, 1700000000, "t3");
  app.sessions[kChatB] = chat(kChatB, 1700000000, "t3");  // equal times: the smaller id
  records::Session m = mirror("t3", "ombrel");
  m.pinned = true;
  app.sessions[m.id] = m;
  EXPECT_EQ(repair_native_session_records(app, {found("t3", "ombrel"), found("t3", "ombrel")}), 1u);
  EXPECT_TRUE(app.sessions.at(kChatA).pinned);
  EXPECT_FALSE(app.sessions.at(kChatB).pinned);
  EXPECT_FALSE(app.sessions.contains("native:default:t3"));
}

TEST(DiscoveryMerge, AutomationFlagsAndLabels) {
  store::AppStore app = store::default_app_store();
  app.sessions[kChatA] = chat(kChatA, 1700000000, "cron_1");
  app.sessions[kChatB] = chat(kChatB, 1700000000, "plain");
  EXPECT_EQ(repair_automation_flags(app, {}), 0u);
  EXPECT_EQ(repair_automation_flags(app, {session_key(" default ", "cron_1")}), 1u);
  EXPECT_TRUE(app.sessions.at(kChatA).automation);
  EXPECT_TRUE(app.sessions.at(kChatA).automation_origin);
  EXPECT_EQ(repair_automation_flags(app, {"default:cron_1"}), 0u) << "already marked";

  tovrin::NativeSessionRecord claimed = found("plain", "ombrel");
  EXPECT_EQ(native_source_label(app.sessions, claimed), "ombrel");
  EXPECT_EQ(native_source_label(app.sessions, found("other", "ombrel")), "native-tovrin");
  EXPECT_EQ(native_source_label(app.sessions, found("other", "telegram")), "telegram");
  tovrin::NativeSessionRecord flagged = found("other", "ombrel");
  flagged.session.automation_origin = true;
  EXPECT_EQ(native_source_label(app.sessions, flagged), "ombrel");
  tovrin::NativeSessionRecord none = found("x", "ombrel");
  none.native_source.reset();
  EXPECT_EQ(native_source_label(app.sessions, none), std::nullopt);

  EXPECT_TRUE(is_canonical_chat_session("default", "plain", kChatB, app.sessions.at(kChatB)));
  EXPECT_FALSE(is_canonical_chat_session("default", "plain", "other-key", app.sessions.at(kChatB)));
  EXPECT_FALSE(is_canonical_chat_session("default", " plain", kChatB, app.sessions.at(kChatB))) << "ids untrimmed";
}

}  // namespace
}  // namespace ombrel::sessions
