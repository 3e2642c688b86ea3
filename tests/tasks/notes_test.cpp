#include "tasks/notes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "core/time/clock.hpp"
#include "json/codec.hpp"
#include "notes_rig.hpp"

namespace ombrel::tasks {
namespace {

using NotesJson = nlohmann::json;
using namespace std::chrono_literals;

struct NotesFixture : ::testing::Test {
  core::ManualClock clock;
  NotesRouteRig rig;
  NotesFixture() { register_note_routes(rig.router, {rig.service, &clock}); }

  NotesJson create(const std::string& title) {
    return rig.json_of("POST", "/api/notes", NotesJson{{"title", title}, {"content", "c-" + title}}.dump());
  }
  std::vector<std::string> listed_titles() {
    std::vector<std::string> titles;
    for (const NotesJson& note : rig.json_of("GET", "/api/notes")) titles.push_back(note["title"]);
    return titles;
  }
};

TEST_F(NotesFixture, CreateAnswersTheNewNoteAndSavesIt) {
  EXPECT_EQ(rig.json_of("GET", "/api/notes"), NotesJson::array());
  const http::Reply reply = rig.call("POST", "/api/notes", R"({"title":"","content":"body","agent_id":null,"x":1})");
  ASSERT_EQ(reply.status, 200) << reply.buffered_body();
  const auto ordered = nlohmann::ordered_json::parse(reply.buffered_body());
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "content", "agent_id", "created_at", "updated_at",
                                            "seen_by_agent", "pinned", "tags"}));
  const NotesJson note = NotesJson::parse(reply.buffered_body());
  EXPECT_EQ(note["title"], "");
  EXPECT_EQ(note["content"], "body");
  EXPECT_TRUE(note["agent_id"].is_null());
  EXPECT_EQ(note["created_at"], note["updated_at"]);
  EXPECT_EQ(note["seen_by_agent"], false);
  EXPECT_EQ(note["pinned"], false);
  EXPECT_EQ(note["tags"], NotesJson::array());
  const std::string id = note["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4') << "a version 4 UUID: " << id;
  EXPECT_EQ(rig.persist.reasons(), std::vector<std::string>{"create_note"});

  const NotesJson with_agent = rig.json_of("POST", "/api/notes", R"({"title":"t","content":"c","agent_id":"kivo"})");
  EXPECT_EQ(with_agent["agent_id"], "kivo");
  EXPECT_NE(with_agent["id"], note["id"]);
}

TEST_F(NotesFixture, BodiesTheReaderRefusesStoreNothing) {
  struct Case {
    const char* body;
    const char* content_type;
    int status;
  };
  const Case cases[] = {
      {R"({"title":"no content"})", "application/json", 422},
      {R"({"title":1,"content":"c"})", "application/json", 422},
      {"", "application/json", 400},
      {R"({"title":"t","content":"c"})", "text/plain", 415},
  };
  for (const Case& c : cases) {
    auto request = std::make_shared<http::Request>("POST", "/api/notes");
    request->headers.add("content-type", c.content_type);
    request->body = c.body;
    http::Reply reply = test::get(rig.thread.spawn([](const http::Router& r, std::shared_ptr<http::Request> q)
                                                       -> boost::asio::awaitable<http::Reply> {
      co_return co_await r.handle(*q);
    }(rig.router, request)));
    EXPECT_EQ(reply.status, c.status) << c.body;
  }
  std::size_t stored = 1;
  rig.with_store([&](store::AppStore& s) { stored = s.notes.size(); });
  EXPECT_EQ(stored, 0u);
  EXPECT_TRUE(rig.persist.reasons().empty());
}

TEST_F(NotesFixture, PinnedFirstThenMostRecentlyChanged) {
  const std::string old_pinned = create("old pinned")["id"];
  rig.json_of("PATCH", "/api/notes/" + old_pinned, R"({"pinned":true})");
  clock.advance(1h);
  const std::string first = create("first")["id"];
  clock.advance(1ms);
  create("second");
  clock.advance(1ns);
  create("third");
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"old pinned", "third", "second", "first"}));

  // A change moves a note to the top of its group; the time is compared to
  // the nanosecond.
  clock.advance(1ns);
  const NotesJson patched = rig.json_of("PATCH", "/api/notes/" + first, R"({"seen_by_agent":true})");
  EXPECT_EQ(patched["seen_by_agent"], true);
  EXPECT_NE(patched["updated_at"], patched["created_at"]);
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"old pinned", "first", "third", "second"}));
}

TEST_F(NotesFixture, PatchAppliesOnlyPresentFieldsAndAlwaysMovesTheTime) {
  const NotesJson note = create("t");
  const std::string path = "/api/notes/" + std::string(note["id"]);
  rig.with_store([&](store::AppStore& s) { s.notes.at(note["id"]).tags = {"kept"}; });

  const char* unchanged[] = {"{}", R"({"title":null,"content":null,"pinned":null,"seen_by_agent":null})",
                             R"({"agent_id":"other","tags":["x"]})"};
  for (const char* body : unchanged) {
    clock.advance(1s);
    const NotesJson got = rig.json_of("PATCH", path, body);
    EXPECT_EQ(got["title"], "t") << body;
    EXPECT_EQ(got["content"], "c-t") << body;
    EXPECT_TRUE(got["agent_id"].is_null()) << body;
    EXPECT_EQ(got["tags"], NotesJson::array({"kept"})) << body;
    EXPECT_EQ(got["pinned"], false) << body;
    EXPECT_EQ(got["created_at"], note["created_at"]) << body;
    EXPECT_GT(got["updated_at"].get<std::string>(), note["updated_at"].get<std::string>()) << body;
  }
  const NotesJson changed = rig.json_of("PATCH", path, R"({"title":"new","content":"","pinned":true})");
  EXPECT_EQ(changed["title"], "new");
  EXPECT_EQ(changed["content"], "");
  EXPECT_EQ(changed["pinned"], true);
  EXPECT_EQ(rig.persist.reasons(),
            (std::vector<std::string>{"create_note", "update_note", "update_note", "update_note", "update_note"}));
}

TEST_F(NotesFixture, MissingIdsAnswer404AndSaveNothing) {
  const std::string id = create("t")["id"];
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  EXPECT_EQ(rig.json_of("PATCH", "/api/notes/" + upper, "{}", 404), NotesJson({{"error", "Note not found: " + upper}}));
  EXPECT_EQ(rig.json_of("DELETE", "/api/notes/" + upper, "", 404), NotesJson({{"error", "Note not found: " + upper}}));
  EXPECT_EQ(rig.call("DELETE", "/api/notes/" + id).status, 204);
  EXPECT_EQ(rig.call("DELETE", "/api/notes/" + id).buffered_body(), R"({"error":"Note not found: )" + id + "\"}");
  EXPECT_EQ(rig.json_of("PATCH", "/api/notes/" + id, "{}", 404)["error"], "Note not found: " + id);
  EXPECT_EQ(rig.persist.reasons(), (std::vector<std::string>{"create_note", "delete_note"}));
  EXPECT_EQ(rig.json_of("GET", "/api/notes"), NotesJson::array());
}

TEST_F(NotesFixture, AFailedSaveAnswers500AndKeepsTheChange) {
  const std::string kept = create("kept")["id"];
  rig.persist.fail_writes();
  const NotesJson failed = NotesJson({{"error", "Could not save note changes"}});
  EXPECT_EQ(rig.json_of("PATCH", "/api/notes/" + kept, R"({"pinned":true})", 500), failed);
  EXPECT_EQ(rig.json_of("DELETE", "/api/notes/" + kept, "", 500), failed);
  EXPECT_EQ(listed_titles(), std::vector<std::string>{});
  // With the worker gone, a change is a commit that writes the store itself.
  rig.persist.stop();
  EXPECT_EQ(rig.json_of("POST", "/api/notes", R"({"title":"new","content":"c"})")["title"], "new");
  EXPECT_EQ(listed_titles(), std::vector<std::string>{"new"});
  EXPECT_TRUE(std::filesystem::exists(rig.service->store_path()));
}

// Texts of one past redaction's size limit, and of more credentials than it
// masks in one text.
std::string unshowable_long() { return std::string(1'048'577, 'x'); }
std::string unshowable_keys() {
  std::string text;
  for (int i = 0; i < 10'001; ++i) text += "sk-abcdefgh ";
  return text;
}

TEST_F(NotesFixture, TextsARepliesCouldNotShowAreRefusedBeforeAnythingIsStored) {
  const std::string id = create("kept")["id"];
  struct Case {
    const char* method;
    std::string target;
    NotesJson body;
  };
  const Case cases[] = {
      {"POST", "/api/notes", {{"title", "t"}, {"content", unshowable_long()}}},
      {"POST", "/api/notes", {{"title", unshowable_keys()}, {"content", "c"}}},
      {"POST", "/api/notes", {{"title", "t"}, {"content", "c"}, {"agent_id", unshowable_long()}}},
      {"PATCH", "/api/notes/" + id, {{"content", unshowable_long()}}},
      {"PATCH", "/api/notes/" + id, {{"title", unshowable_keys()}, {"pinned", true}}},
  };
  for (const Case& c : cases) {
    const http::Reply reply = rig.call(c.method, c.target, c.body.dump());
    EXPECT_EQ(reply.status, 413) << c.method << " " << c.body.dump().substr(0, 80);
  }
  // At the limit, and with as many credentials as one text may mask: kept.
  const NotesJson full = rig.json_of(
      "POST", "/api/notes", NotesJson{{"title", std::string(1'048'576, 'x')}, {"content", "sk-abcdefgh "}}.dump());
  EXPECT_EQ(full["title"].get<std::string>().size(), 1'048'576u);
  rig.with_store([&](store::AppStore& s) {
    EXPECT_EQ(s.notes.size(), 2u);
    EXPECT_EQ(s.notes.at(id).content, "c-kept");
    EXPECT_FALSE(s.notes.at(id).pinned);
  });
  EXPECT_EQ(rig.persist.reasons(), (std::vector<std::string>{"create_note", "create_note"}));
}

TEST(NotesListing, CutBeforeTheFirstNoteOverTheLimitWithAMarker) {
  records::NoteMap notes;
  for (const char* id : {"a", "b", "c"}) {
    records::Note note;
    note.id = id;
    note.title = std::string(100, *id);
    note.updated_at = core::DateTime::from_time_point(std::chrono::sys_time<std::chrono::nanoseconds>{} + std::chrono::hours(*id));
    notes.emplace(id, note);
  }
  const std::string whole = notes_listing_text(notes);
  const std::size_t one = json::to_text(notes.at("c")).size();
  struct Case {
    std::size_t limit;
    std::vector<std::string> ids;  // listed, newest first; "" for the marker
  };
  const Case cases[] = {
      {whole.size() + 30, {"c", "b", "a"}},
      {2 * one + 40, {"c", "b", ""}},
      {one + 29, {"c", ""}},
      {one + 28, {""}},
      {40, {""}},
  };
  for (const Case& c : cases) {
    const std::string text = notes_listing_text(notes, c.limit);
    EXPECT_LE(text.size(), c.limit);
    std::vector<std::string> ids;
    for (const NotesJson& item : NotesJson::parse(text)) {
      ids.push_back(item.is_object() ? item["id"].get<std::string>() : "");
      if (!item.is_object()) EXPECT_EQ(item, "[LISTING LIMIT EXCEEDED]");
    }
    EXPECT_EQ(ids, c.ids) << "limit " << c.limit;
  }
  EXPECT_EQ(notes_listing_text(records::NoteMap{}, 40), "[]");
}

}  // namespace
}  // namespace ombrel::tasks
