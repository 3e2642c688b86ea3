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
#include <utility>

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

// Texts a reply could not show are refused before anything is stored, and a
// note table grown past the reply limit (here by notes stored before their
// texts were bounded) still lists: cut, with a marker, never a 500.
TEST(NotesRulesServing, UnshowableTextsAreRefusedAndListingsStayReadable) {
  ServerLauncher server({{"AUTH_OPERATOR_USERNAME", "operator"}, {"AUTH_PASSWORD", "dummy-operator-password"}});
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::string over(1'048'577, 'x');
  {
    HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
    auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
    ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
    HttpResponse note = http.post("/api/notes", Json{{"title", "kept"}, {"content", "c"}}.dump(), op.guarded_json);
    ASSERT_EQ(note.status, 200) << note.body;
    const std::string id = Json::parse(note.body)["id"];
    const std::pair<std::string, Json> refused[] = {
        {"/api/notes", Json{{"title", "big"}, {"content", over}}},
        {"/api/rules", Json{{"title", "big"}, {"content", "c"}, {"category", over}}},
    };
    for (const auto& [target, body] : refused) {
      HttpResponse answer = http.post(target, body.dump(), op.guarded_json);
      EXPECT_EQ(answer.status, 413) << target << " " << answer.body.substr(0, 300);
    }
    HttpResponse patched =
        http.request("PATCH", "/api/notes/" + id, op.guarded_json, Json{{"content", over}}.dump());
    EXPECT_EQ(patched.status, 413) << patched.body.substr(0, 300);
    EXPECT_EQ(notes_listed_ids(http, "/api/notes", op.cookie), std::set<std::string>{id});
  }
  ASSERT_TRUE(server.stop());

  const std::filesystem::path store_path = std::filesystem::path(server.data_dir()) / "store.json";
  Json store;
  {
    std::ifstream in(store_path);
    store = Json::parse(in);
  }
  ASSERT_EQ(store["notes"].size(), 1u);
  const Json kept = store["notes"].begin().value();
  // 33 notes of 2 MiB: more than the reply boundary takes in one body.
  const std::string two_mib(2 * 1'048'576, 'y');
  for (int i = 0; i < 33; ++i) {
    Json big = kept;
    big["id"] = "big-" + std::to_string(i);
    big["title"] = "big";
    big["content"] = two_mib;
    store["notes"][big["id"].get<std::string>()] = big;
  }
  std::ofstream(store_path, std::ios::trunc) << store.dump();

  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(120));
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty());
  HttpResponse listed = http.get("/api/notes", {{"cookie", op.cookie}});
  ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
  const Json notes = Json::parse(listed.body);
  ASSERT_GE(notes.size(), 2u);
  EXPECT_LT(notes.size(), 35u);
  EXPECT_EQ(notes.back(), "[LISTING LIMIT EXCEEDED]");
  // What was stored too large to show reads as redaction's limit text.
  std::size_t unshowable = 0;
  for (const Json& note : notes) {
    if (note.is_object() && note["content"] == "[REDACTION LIMIT EXCEEDED]") ++unshowable;
  }
  EXPECT_GE(unshowable, 30u);
}

}  // namespace
