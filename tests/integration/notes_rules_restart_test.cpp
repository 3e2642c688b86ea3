// Notes and rules reach the store file before their replies: a rule created
// through the real server binary, the rules it imported from RULES.md and a
// note are all there, under the same ids, after the process is killed with
// SIGKILL and started again.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;
using Json = nlohmann::json;

std::set<std::string> notes_listed_ids(HttpClient& http, const std::string& target, const std::string& cookie) {
  HttpResponse listed = http.get(target, {{"cookie", cookie}});
  EXPECT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> ids;
  for (const Json& item : Json::parse(listed.body)) ids.insert(item["id"].get<std::string>());
  return ids;
}

TEST(NotesRulesServing, ChangesSurviveASigkill) {
  ServerLauncher server({{"AUTH_OPERATOR_USERNAME", "operator"}, {"AUTH_PASSWORD", "dummy-operator-password"}});
  std::filesystem::create_directories(server.home() + "/.tovrin");
  std::ofstream(server.home() + "/.tovrin/RULES.md") << "## Folder layout\nKeep it tidy.\n## Agent tone\nBe brief.\n";

  ASSERT_TRUE(server.start()) << server.child().err();
  std::set<std::string> rules_before, notes_before;
  {
    HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
    auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
    ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
    // The rule comes last: no other change's save carries it.
    HttpResponse note = http.post("/api/notes", Json{{"title", "n"}, {"content", "c"}}.dump(), op.guarded_json);
    ASSERT_EQ(note.status, 200) << note.body;
    EXPECT_EQ(notes_listed_ids(http, "/api/rules", op.cookie).size(), 2u) << "imported from RULES.md";
    HttpResponse rule =
        http.post("/api/rules", Json{{"title", "Saved"}, {"content", "c"}, {"category", "custom"}}.dump(),
                  op.guarded_json);
    ASSERT_EQ(rule.status, 200) << rule.body;
    rules_before = notes_listed_ids(http, "/api/rules", op.cookie);
    notes_before = notes_listed_ids(http, "/api/notes", op.cookie);
  }
  ASSERT_EQ(rules_before.size(), 3u);
  server.child().send_signal(SIGKILL);
  server.child().wait(std::chrono::seconds(30));

  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty());
  EXPECT_EQ(notes_listed_ids(http, "/api/rules", op.cookie), rules_before);
  EXPECT_EQ(notes_listed_ids(http, "/api/notes", op.cookie), notes_before);
}

}  // namespace
