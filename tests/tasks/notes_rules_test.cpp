#include "tasks/rules.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "notes_rig.hpp"

namespace ombrel::tasks {
namespace {

using NotesJson = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNotesRulesMd =
    "Text before the first heading\n"
    "## Google Drive layout\n"
    "Shared drives hold projects.\n"
    "  Indented second line\n"
    "### Not a heading\n"
    "**Tags:** drive , , docs \n"
    "## Agent conduct\r\n"
    "Answer briefly.\r\n";

TEST(NotesRulesMarkdown, TheTwoSectionExample) {
  core::ManualClock clock;
  const auto rules = parse_rules_markdown(kNotesRulesMd, clock);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].title, "Google Drive layout");
  EXPECT_EQ(rules[0].category, "drive-org");
  EXPECT_EQ(rules[0].content,
            "Shared drives hold projects.\n  Indented second line\n### Not a heading\n**Tags:** drive , , docs");
  EXPECT_EQ(rules[0].tags, (std::vector<std::string>{"drive", "docs"}));
  EXPECT_EQ(rules[1].title, "Agent conduct");
  EXPECT_EQ(rules[1].category, "agent-behavior");
  EXPECT_EQ(rules[1].content, "Answer briefly.");
  EXPECT_TRUE(rules[1].tags.empty());
  for (const auto& rule : rules) {
    EXPECT_FALSE(rule.pinned);
    EXPECT_FALSE(rule.agent_id);
    EXPECT_EQ(rule.created_at, rule.updated_at);
  }
  EXPECT_NE(rules[0].id, rules[1].id);
}

TEST(NotesRulesMarkdown, SectionsTitlesAndTags) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> titles;
    std::vector<std::string> first_tags;
    std::string first_content;
  };
  const Case cases[] = {
      {"the last Tags line wins", "## T\n**Tags:** a, b\n**Tags:** c\n", {"T"}, {"c"}, "**Tags:** a, b\n**Tags:** c"},
      {"an empty Tags line clears", "## T\n**Tags:** a\n  **Tags:**  , \n", {"T"}, {}, "**Tags:** a\n  **Tags:**  ,"},
      {"a repeated marker", "## T\n**Tags:****Tags:** a\n", {"T"}, {"a"}, "**Tags:****Tags:** a"},
      {"the marker is case-sensitive", "## T\n**tags:** a\n", {"T"}, {}, "**tags:** a"},
      {"##x and ### are body text", "## T\n##x\n### y\n", {"T"}, {}, "##x\n### y"},
      {"repeated markers leave the title", "  ## ## Double  \nbody", {"Double"}, {}, "body"},
      {"a second blank stays in the title", "##  Two\n", {" Two"}, {}, ""},
      {"no heading imports nothing", "just text\n##\n#### deep\n", {}, {}, ""},
      {"an empty section", "## A\n## B\nb\n", {"A", "B"}, {}, ""},
  };
  core::ManualClock clock;
  for (const Case& c : cases) {
    const auto rules = parse_rules_markdown(c.text, clock);
    std::vector<std::string> titles;
    for (const auto& rule : rules) titles.push_back(rule.title);
    EXPECT_EQ(titles, c.titles) << c.name;
    if (rules.empty()) continue;
    EXPECT_EQ(rules[0].tags, c.first_tags) << c.name;
    EXPECT_EQ(rules[0].content, c.first_content) << c.name;
  }
}

TEST(NotesRulesMarkdown, CategoryByTheFirstMatchOnTheLowerCasedTitle) {
  const std::pair<const char*, const char*> cases[] = {
      {"Where FOLDERS live and naming", "drive-org"}, {"File naming for agents", "file-naming"},
      {"Naming of Agent output", "file-naming"},     {"AGENT Behavior", "agent-behavior"},
      {"Operational notes", "operational"},          {"Privacy POLICY", "operational"},
      {"Miscellany", "custom"},                      {"Übersicht der DRIVE-Ordner", "drive-org"},
  };
  for (const auto& [title, category] : cases) EXPECT_EQ(rule_category(title), category) << title;
}

struct NotesRulesRoutes : ::testing::Test {
  core::ManualClock clock;
  NotesRouteRig rig;
  std::string home = (rig.dir.path() / "home").string();
  NotesRulesRoutes() { register_rule_routes(rig.router, {rig.service, home, &clock, &core::default_blocking_pool()}); }

  void write_rules(const std::string& text) { rig.dir.write("home/.tovrin/RULES.md", text); }
  std::set<std::string> listed_ids() {
    std::set<std::string> ids;
    for (const NotesJson& rule : rig.json_of("GET", "/api/rules")) ids.insert(rule["id"].get<std::string>());
    return ids;
  }
  std::size_t stored_rules() {
    std::size_t n = 0;
    rig.with_store([&](store::AppStore& s) { n = s.rules.size(); });
    return n;
  }
};

TEST_F(NotesRulesRoutes, AnEmptyTableImportsRulesMdOnceAndAgainWhenEmptied) {
  EXPECT_EQ(rig.json_of("GET", "/api/rules"), NotesJson::array());
  EXPECT_EQ(rig.json_of("GET", "/api/rules"), NotesJson::array()) << "no file: stays empty";
  EXPECT_TRUE(rig.persist.reasons().empty());

  write_rules(kNotesRulesMd);
  const auto first = listed_ids();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(rig.persist.reasons(), std::vector<std::string>{"import_rules"});
  write_rules("## Another\n");
  EXPECT_EQ(listed_ids(), first) << "a filled table does not read the file";

  for (const std::string& id : first) EXPECT_EQ(rig.call("DELETE", "/api/rules/" + id).status, 204);
  const auto again = listed_ids();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(first.count(*again.begin()), 0u) << "re-imported under a new id";
  EXPECT_EQ(rig.persist.reasons(),
            (std::vector<std::string>{"import_rules", "delete_rule", "delete_rule", "import_rules"}));
}

TEST_F(NotesRulesRoutes, AnUnreadableRulesMdImportsNothing) {
  const std::pair<const char*, std::string> files[] = {
      {"not UTF-8", "## Drive\n\xff\xfe body\n"},
      {"over the size limit", "## Big\n" + std::string(kRulesFileLimit, 'x')},
  };
  for (const auto& [name, text] : files) {
    write_rules(text);
    EXPECT_EQ(rig.json_of("GET", "/api/rules"), NotesJson::array()) << name;
  }
  std::filesystem::remove(rig.dir.path() / "home/.tovrin/RULES.md");
  rig.dir.mkdir("home/.tovrin/RULES.md");
  EXPECT_EQ(rig.json_of("GET", "/api/rules"), NotesJson::array()) << "a folder";
  EXPECT_EQ(stored_rules(), 0u);
}

TEST_F(NotesRulesRoutes, ConcurrentFirstListingsImportOnce) {
  write_rules(kNotesRulesMd);
  // Started together on one thread: each passes the emptiness check and
  // reads the file before any of them takes the write lock.
  const RulesContext ctx{rig.service, home, &clock, &core::default_blocking_pool()};
  std::vector<std::future<http::Reply>> replies = rig.thread.call([&] {
    std::vector<std::future<http::Reply>> started;
    for (int i = 0; i < 6; ++i) started.push_back(rig.thread.spawn(list_rules(ctx)));
    return started;
  });
  std::set<std::string> seen;
  for (auto& reply : replies) {
    http::Reply r = test::get(reply);
    ASSERT_EQ(r.status, 200);
    for (const NotesJson& rule : NotesJson::parse(r.buffered_body())) seen.insert(rule["id"].get<std::string>());
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(stored_rules(), 2u);
  EXPECT_EQ(rig.persist.reasons(), std::vector<std::string>{"import_rules"});
}

TEST_F(NotesRulesRoutes, CreateUpdateDelete) {
  const NotesJson plain = rig.json_of("POST", "/api/rules", R"({"title":"t","content":"c","category":"any","tags":null})");
  EXPECT_EQ(plain["tags"], NotesJson::array());
  EXPECT_TRUE(plain["agent_id"].is_null());
  EXPECT_EQ(plain["created_at"], plain["updated_at"]);
  const NotesJson tagged = rig.json_of(
      "POST", "/api/rules", R"({"title":"u","content":"d","category":"","agent_id":"kivo","tags":[" a","","a"]})");
  EXPECT_EQ(tagged["tags"], NotesJson::array({" a", "", "a"})) << "tags as sent";
  EXPECT_EQ(tagged["agent_id"], "kivo");
  EXPECT_EQ(rig.call("POST", "/api/rules", R"({"title":"t","content":"c"})").status, 422);

  const std::string path = "/api/rules/" + tagged["id"].get<std::string>();
  clock.advance(1s);
  const NotesJson same = rig.json_of("PATCH", path, R"({"title":null,"tags":null,"agent_id":"other"})");
  EXPECT_EQ(same["title"], "u");
  EXPECT_EQ(same["tags"], tagged["tags"]);
  EXPECT_EQ(same["agent_id"], "kivo");
  EXPECT_EQ(same["created_at"], tagged["created_at"]);
  EXPECT_NE(same["updated_at"], tagged["updated_at"]);
  clock.advance(1s);
  const NotesJson changed =
      rig.json_of("PATCH", path, R"({"title":"v","content":"e","category":"ops","pinned":true,"tags":[]})");
  EXPECT_EQ(changed["title"], "v");
  EXPECT_EQ(changed["content"], "e");
  EXPECT_EQ(changed["category"], "ops");
  EXPECT_EQ(changed["pinned"], true);
  EXPECT_EQ(changed["tags"], NotesJson::array());

  // Pinned first, then the most recently changed.
  clock.advance(1s);
  const NotesJson newest = rig.json_of("POST", "/api/rules", R"({"title":"w","content":"","category":"x"})");
  std::vector<std::string> order;
  for (const NotesJson& rule : rig.json_of("GET", "/api/rules")) order.push_back(rule["title"]);
  EXPECT_EQ(order, (std::vector<std::string>{"v", "w", "t"}));

  EXPECT_EQ(rig.call("DELETE", path).status, 204);
  EXPECT_EQ(rig.json_of("DELETE", path, "", 404)["error"], "Rule not found: " + tagged["id"].get<std::string>());
  EXPECT_EQ(rig.json_of("PATCH", "/api/rules/nope", "{}", 404)["error"], "Rule not found: nope");
  EXPECT_EQ(rig.persist.reasons(), (std::vector<std::string>{"create_rule", "create_rule", "update_rule",
                                                             "update_rule", "create_rule", "delete_rule"}));
}

TEST_F(NotesRulesRoutes, TextsARepliesCouldNotShowAreRefusedBeforeAnythingIsStored) {
  const NotesJson rule = rig.json_of("POST", "/api/rules", R"({"title":"t","content":"c","category":"x"})");
  const std::string path = "/api/rules/" + rule["id"].get<std::string>();
  const std::string over(1'048'577, 'x');
  std::string keys;
  for (int i = 0; i < 10'001; ++i) keys += "sk-abcdefgh ";
  struct Case {
    const char* method;
    std::string target;
    NotesJson body;
  };
  const Case cases[] = {
      {"POST", "/api/rules", {{"title", over}, {"content", "c"}, {"category", "x"}}},
      {"POST", "/api/rules", {{"title", "t"}, {"content", keys}, {"category", "x"}}},
      {"POST", "/api/rules", {{"title", "t"}, {"content", "c"}, {"category", over}}},
      {"POST", "/api/rules", {{"title", "t"}, {"content", "c"}, {"category", "x"}, {"agent_id", over}}},
      {"POST", "/api/rules", {{"title", "t"}, {"content", "c"}, {"category", "x"}, {"tags", {"a", over}}}},
      {"PATCH", path, {{"content", over}}},
      {"PATCH", path, {{"category", keys}, {"pinned", true}}},
      {"PATCH", path, {{"tags", {over}}}},
  };
  for (const Case& c : cases) {
    const http::Reply reply = rig.call(c.method, c.target, c.body.dump());
    EXPECT_EQ(reply.status, 413) << c.method << " " << c.body.dump().substr(0, 80);
  }
  EXPECT_EQ(stored_rules(), 1u);
  EXPECT_EQ(rig.json_of("GET", "/api/rules"), NotesJson::array({rule}));
  EXPECT_EQ(rig.persist.reasons(), std::vector<std::string>{"create_rule"});
}

TEST_F(NotesRulesRoutes, AFailedSaveAnswers500AndKeepsTheChange) {
  write_rules(kNotesRulesMd);
  rig.persist.fail_writes();
  const NotesJson failed = NotesJson({{"error", "Could not save rule changes"}});
  EXPECT_EQ(rig.json_of("GET", "/api/rules", "", 500), failed) << "the import's save";
  EXPECT_EQ(stored_rules(), 2u);
  EXPECT_EQ(rig.json_of("POST", "/api/rules", R"({"title":"t","content":"c","category":"x"})", 500), failed);
  EXPECT_EQ(rig.json_of("GET", "/api/rules").size(), 3u) << "no import now: the table is not empty";
  // With the worker gone, a change is a commit that writes the store itself.
  rig.persist.stop();
  EXPECT_EQ(rig.json_of("POST", "/api/rules", R"({"title":"u","content":"c","category":"x"})")["title"], "u");
  EXPECT_TRUE(std::filesystem::exists(rig.service->store_path()));
}

}  // namespace
}  // namespace ombrel::tasks
