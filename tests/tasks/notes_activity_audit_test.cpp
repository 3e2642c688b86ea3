#include "tasks/activity/activity_audit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "core/files/fs.hpp"
#include "notes_rig.hpp"
#include "support/service_context.hpp"

namespace ombrel::tasks {
namespace {

using NotesJson = nlohmann::json;

std::string notes_numbered_lines(int from, int to, const char* end = "\n") {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + end;
  return text;
}

std::vector<std::string> notes_numbered(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

TEST(NotesAuditReader, TheLastLinesInFileOrder) {
  test::TempDir dir;
  const std::string long_line(kAuditLineLimit + 1, 'x');
  const std::string chunky(70 * 1024, 'y');  // longer than one read from the end
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"three lines, limit 200", notes_numbered_lines(1, 3), 200, notes_numbered(1, 3)},
      {"1000 lines, limit 200", notes_numbered_lines(1, 1000), 200, notes_numbered(801, 1000)},
      {"CRLF line ends", notes_numbered_lines(1, 3, "\r\n"), 2, notes_numbered(2, 3)},
      {"no final line feed", "a\nb", 5, {"a", "b"}},
      {"empty lines count", "a\n\n\nb\n", 3, {"", "", "b"}},
      {"a lone line feed", "\n", 5, {""}},
      {"an empty file", "", 5, {}},
      {"invalid UTF-8 is skipped, not counted", "a\nb\n\xff\xfe\nc\n", 2, {"b", "c"}},
      {"a line over 1 MiB is skipped", "a\n" + long_line + "\nb\n", 2, {"a", "b"}},
      {"a 1 MiB line with CRLF is kept", "a\n" + long_line.substr(1) + "\r\nb", 2, {long_line.substr(1), "b"}},
      {"lines across reads", "a\n" + chunky + "\n" + chunky + "z\nb\n", 3, {chunky, chunky + "z", "b"}},
      {"an over-long first line", long_line + "\na\n", 5, {"a"}},
      {"a carriage return inside a line stays", "a\rb\n", 5, {"a\rb"}},
      {"a last carriage return without a line feed stays", "a\r\nb\r", 5, {"a", "b\r"}},
  };
  for (const Case& c : cases) {
    const auto path = dir.write("log", c.text);
    EXPECT_EQ(read_activity_audit_log(path, c.limit, core::file_system()), c.lines) << c.name;
  }
  EXPECT_TRUE(read_activity_audit_log(dir.path() / "missing.log", 5, core::file_system()).empty());
  EXPECT_TRUE(read_activity_audit_log(dir.mkdir("folder.log"), 5, core::file_system()).empty()) << "a directory";
}

TEST(NotesAuditLines, ActivityLogLines) {
  struct Case {
    const char* line;
    std::optional<NotesJson> entry;  // actor, action, target, outcome, detail (null: none), ts
  };
  auto entry = [](const char* actor, const char* action, const char* target, const char* outcome, NotesJson detail,
                  const char* ts) {
    return NotesJson{{"actor", actor}, {"action", action}, {"target", target}, {"outcome", outcome},
                {"detail", std::move(detail)}, {"ts", ts}};
  };
  const Case cases[] = {
      {R"({"ts":"2026-01-02T03:04:05Z","actor":"a@x","action":"login","target":"t","outcome":"failed","detail":{"k":1}})",
       entry("a@x", "login", "t", "failure", {{"k", 1}}, "2026-01-02T03:04:05Z")},
      {R"({"ts":"2026-01-02T03:04:05Z","outcome":"failure"})",
       entry("unknown", "unknown", "unknown", "failure", nullptr, "2026-01-02T03:04:05Z")},
      {R"({"ts":"2026-01-02T03:04:05Z","outcome":"FAILURE","actor":1,"action":null,"target":""})",
       entry("unknown", "unknown", "", "success", nullptr, "2026-01-02T03:04:05Z")},
      {R"( {"ts":"2026-01-02T04:04:05.5+01:00","outcome":true,"detail":null} )",
       entry("unknown", "unknown", "unknown", "success", nullptr, "2026-01-02T03:04:05.500Z")},
      {R"({"ts":"2026-01-02 03:04:05z"})", entry("unknown", "unknown", "unknown", "success", nullptr, "2026-01-02T03:04:05Z")},
      {"", std::nullopt},
      {R"([{"ts":"2026-01-02T03:04:05Z"}])", std::nullopt},
      {R"({"ts":"2026-01-02T03:04:05Z"} x)", std::nullopt},
      {R"({"ts":"yesterday"})", std::nullopt},
      {R"({"ts":1767323045})", std::nullopt},
      {R"({"actor":"no time"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_activity_audit_entries(c.line, ActivityAuditSource::activity_log);
    ASSERT_EQ(got.has_value(), c.entry.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->source, ActivityAuditSource::activity_log);
    const NotesJson seen{{"actor", got->actor},   {"action", got->action},
                    {"target", got->target}, {"outcome", got->failed ? "failure" : "success"},
                    {"detail", got->detail.value_or(nullptr)}, {"ts", core::format_rfc3339(got->ts)}};
    EXPECT_EQ(seen, *c.entry) << c.line;
  }
}

TEST(NotesAuditLines, AuthLogLines) {
  struct Case {
    const char* line;
    const char* actor;  // nullptr: no entry
    bool failed;
    std::optional<NotesJson> detail;
  };
  const Case cases[] = {
      {R"({"ts":"2026-01-02T03:04:05Z","event":"revoke"})", "tovrin-auth", true, std::nullopt},
      {R"({"ts":"2026-01-02T03:04:05Z","event":"login_failure","user_id":"  ","email":"op@x.example"})",
       "op@x.example", true, NotesJson{{"user_id", "  "}, {"email", "op@x.example"}}},
      {R"({"ts":"2026-01-02T03:04:05Z","event":"ws_ticket_rejected","sub":" s1 ","user_id":7})", " s1 ", true,
       NotesJson{{"sub", " s1 "}, {"user_id", 7}}},
      {R"({"ts":"2026-01-02T03:04:05Z","event":"login_success","actor":"x","outcome":"failure","source":"y",
          "target":"z","detail":{"a":1},"action":"w"})",
       "tovrin-auth", false, std::nullopt},
      {R"({"ts":"2026-01-02T03:04:05Z","event":"session_verify_failure","ip":"127.0.0.1","access_token":"abc"})",
       "tovrin-auth", true, NotesJson{{"ip", "127.0.0.1"}}},
      {R"({"ts":"2026-01-02T03:04:05Z","event":"refresh_failure"})", "tovrin-auth", true, std::nullopt},
      {R"({"ts":"2026-01-02T03:04:05Z","event":"Revoke"})", "tovrin-auth", false, std::nullopt},
      {R"({"ts":"2026-01-02T03:04:05Z"})", nullptr, false, std::nullopt},
      {R"({"ts":"2026-01-02T03:04:05Z","event":1})", nullptr, false, std::nullopt},
      {R"({"event":"revoke"})", nullptr, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_activity_audit_entries(c.line, ActivityAuditSource::agent_auth_log);
    ASSERT_EQ(got.has_value(), c.actor != nullptr) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->actor, c.actor) << c.line;
    EXPECT_EQ(got->failed, c.failed) << c.line;
    EXPECT_EQ(got->target, "auth-session");
    EXPECT_EQ(got->source, ActivityAuditSource::agent_auth_log);
    EXPECT_EQ(got->detail, c.detail) << c.line;
  }
}

// Log lines at minute `minute` of one hour.
std::string notes_activity_line(int minute, const std::string& actor, const std::string& action,
                                const char* outcome = "success") {
  char ts[32];
  std::snprintf(ts, sizeof ts, "2026-03-01T10:%02d:00Z", minute);
  return NotesJson{{"ts", ts}, {"actor", actor}, {"action", action}, {"target", "t"}, {"outcome", outcome}}.dump() + "\n";
}

std::string notes_auth_line(int minute, const std::string& event, const std::string& email) {
  char ts[32];
  std::snprintf(ts, sizeof ts, "2026-03-01T10:%02d:00Z", minute);
  return NotesJson{{"ts", ts}, {"event", event}, {"email", email}}.dump() + "\n";
}

struct NotesActivityAudit : ::testing::Test {
  NotesRouteRig rig;
  std::string home = (rig.dir.path() / "home").string();
  NotesActivityAudit() {
    register_activity_audit_routes(rig.router, home, test::service_context_on(core::real_clock()));
  }

  void write_logs(const std::string& activity, const std::string& auth) {
    rig.dir.write("home/logs/om-activity.log", activity);
    rig.dir.write("home/logs/dashboard-auth.log", auth);
  }
  NotesJson audit(const std::string& query = "") { return rig.json_of("GET", "/api/activity-audit" + query); }
  static std::vector<std::string> actions_of(const NotesJson& reply) {
    std::vector<std::string> out;
    for (const NotesJson& e : reply["entries"]) out.push_back(e["action"]);
    return out;
  }
};

TEST_F(NotesActivityAudit, BothLogsMissing) {
  EXPECT_EQ(rig.call("GET", "/api/activity-audit").buffered_body(),
            R"({"entries":[],"actors":[],"actions":[],"outcomes":[],"total_unfiltered":0})");
}

TEST_F(NotesActivityAudit, MergedNewestFirstWithTiesToTheActivityLog) {
  write_logs(notes_activity_line(1, "Alice", "settings.update") + "not json\n" +
                 notes_activity_line(3, "bob", "tie.activity", "failed"),
             notes_auth_line(2, "login_success", "carol@x.example") + notes_auth_line(3, "revoke", "dave@x.example"));
  const http::Reply reply = rig.call("GET", "/api/activity-audit");
  ASSERT_EQ(reply.status, 200);
  const std::string& body = std::string(reply.buffered_body());
  EXPECT_TRUE(body.starts_with(
      R"({"entries":[{"ts":"2026-03-01T10:03:00Z","source":"o-m","actor":"bob","action":"tie.activity","target":"t","outcome":"failure"},)"
      R"({"ts":"2026-03-01T10:03:00Z","source":"tovrin-auth","actor":"dave@x.example","action":"revoke","target":"auth-session","outcome":"failure","detail":{"email":"dave@x.example"}},)"))
      << body;
  EXPECT_TRUE(body.ends_with(
      R"("actors":["Alice","bob","carol@x.example","dave@x.example"],"actions":["login_success","revoke","settings.update","tie.activity"],"outcomes":["failure","success"],"total_unfiltered":4})"))
      << body;
  EXPECT_EQ(actions_of(NotesJson::parse(body)),
            (std::vector<std::string>{"tie.activity", "revoke", "login_success", "settings.update"}));
}

TEST_F(NotesActivityAudit, TheLimitCountsTheLastLinesOfEachLog) {
  // The newest times are in the oldest lines: only the last lines are read.
  std::string activity = notes_activity_line(59, "early", "old.but.newest");
  for (int i = 0; i < 600; ++i) activity += notes_activity_line(i % 50, "x", "a" + std::to_string(i));
  write_logs(activity, notes_auth_line(58, "login_success", "e@x.example"));

  struct Case {
    std::string query;
    std::size_t total;
  };
  const Case cases[] = {{"", 200}, {"?limit=0", 1}, {"?limit=3", 3}, {"?limit=10000", 500}, {"?limit=500", 500}};
  for (const Case& c : cases) {
    const NotesJson reply = audit(c.query);
    EXPECT_EQ(reply["total_unfiltered"], c.total) << c.query;
    EXPECT_EQ(reply["entries"].size(), c.total) << c.query;
    EXPECT_NE(reply["entries"][0]["action"], "old.but.newest") << c.query;
    EXPECT_EQ(reply["entries"][0]["action"], "login_success") << c.query;
  }
  const http::Reply refused = rig.call("GET", "/api/activity-audit?limit=abc");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.buffered_body().starts_with("Failed to deserialize query string: "));
}

TEST_F(NotesActivityAudit, FiltersNarrowEntriesButNotTheLists) {
  write_logs(notes_activity_line(1, "alice", "Settings.Update") + notes_activity_line(2, "BOB", "login", "failure"),
             notes_auth_line(3, "login_failure", "Alice@x.example") + notes_auth_line(4, "login_success", "zed"));
  const NotesJson all = audit();
  struct Case {
    std::string query;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {"?actor=ALICE", {"login_failure", "Settings.Update"}},
      {"?actor=bob", {"login"}},
      {"?actor=%20%20", {"login_success", "login_failure", "login", "Settings.Update"}},
      {"?action=settings.UPDATE", {"Settings.Update"}},
      {"?outcome=failed", {"login_failure", "login"}},
      {"?outcome=%20failure%20", {"login_failure", "login"}},
      {"?outcome=success", {"login_success", "Settings.Update"}},
      {"?outcome=", {"login_success", "login_failure", "login", "Settings.Update"}},
      {"?source=om", {"login", "Settings.Update"}},
      {"?source=tovrin-auth&outcome=failure", {"login_failure"}},
      {"?actor=nobody", {}},
  };
  for (const Case& c : cases) {
    const NotesJson reply = audit(c.query);
    EXPECT_EQ(actions_of(reply), c.actions) << c.query;
    for (const char* key : {"actors", "actions", "outcomes", "total_unfiltered"}) {
      EXPECT_EQ(reply[key], all[key]) << c.query << " " << key;
    }
  }
}

TEST_F(NotesActivityAudit, RefusedOutcomeAndSourceValues) {
  const std::string tail = ": expected 'success', 'failure', 'om', or 'tovrin-auth'";
  const std::pair<const char*, std::string> cases[] = {
      {"?outcome=Failure", "invalid outcome" + tail},
      {"?outcome=%20%20", "invalid outcome" + tail},
      {"?source=o-m", "invalid source" + tail},
      {"?source=OM", "invalid source" + tail},
      {"?source=bad&outcome=bad", "invalid outcome" + tail},
  };
  for (const auto& [query, message] : cases) {
    EXPECT_EQ(rig.json_of("GET", std::string("/api/activity-audit") + query, "", 400), NotesJson({{"error", message}}))
        << query;
  }
}

}  // namespace
}  // namespace ombrel::tasks
