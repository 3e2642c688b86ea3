// Task activity ingestion on an in-memory store: ids, the events a body
// splits into, classification, masking and bounds, the event ids and the run
// each event is folded into.

#include "tasks/activity/activity_ingest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "store/app_store.hpp"
#include "store/store_fixture.hpp"

namespace ombrel::tasks {
namespace {

using Json = nlohmann::json;

const core::DateTime kActivityT0 = test::at(1'700'000'000);

std::vector<records::TaskActivityEvent> activity_ingest_ok(store::AppStore& store, const Json& body,
                                                           std::string_view task = "t1",
                                                           const core::DateTime& now = kActivityT0) {
  auto stored = ingest_task_activity(store, task, body, now);
  EXPECT_TRUE(stored.has_value()) << body.dump() << ": " << (stored ? "" : stored.error().message);
  return stored ? *stored : std::vector<records::TaskActivityEvent>{};
}

Json activity_events_body(std::size_t n, const std::string& run = "r1") {
  Json events = Json::array();
  for (std::size_t i = 0; i < n; ++i) events.push_back(Json{{"type", "step"}, {"n", i}});
  return Json{{"run_id", run}, {"events", std::move(events)}};
}

TEST(ActivityIngest, ClassifiesEvents) {
  struct Case {
    const char* name;
    Json body;
    std::string type;
  } cases[] = {
      {"tool words with punctuation", {{"run_id", "r"}, {"type", "Tool Call!"}}, "tool"},
      {"stderr key beats the type", {{"run_id", "r"}, {"type", "tool_call"}, {"stderr", "x"}}, "error"},
      {"failed status", {{"run_id", "r"}, {"status", "failed"}}, "error"},
      {"failed status in capitals", {{"run_id", "r"}, {"status", " FAILED "}}, "error"},
      {"no type at all", {{"run_id", "r"}}, "milestone"},
      {"verify slug", {{"run_id", "r"}, {"kind", "verify-build"}}, "verification"},
      {"test phase", {{"run_id", "r"}, {"phase", "Running Tests"}}, "test"},
      {"argv key", {{"run_id", "r"}, {"argv", Json::array({"ls"})}}, "command"},
      {"other status", {{"run_id", "r"}, {"status", "queued"}}, "status"},
      {"other phase", {{"run_id", "r"}, {"phase", "planning"}}, "phase"},
      {"non-ASCII letters become one gap", {{"run_id", "r"}, {"event", "\u00dcber--Step 2!"}}, "ber_step_2"},
      {"a type that is not text", {{"run_id", "r"}, {"type", 7}, {"name", "Deploy"}}, "deploy"},
  };
  for (const auto& c : cases) {
    store::AppStore store;
    auto stored = activity_ingest_ok(store, c.body);
    ASSERT_EQ(stored.size(), 1u) << c.name;
    EXPECT_EQ(stored[0].type, c.type) << c.name;
  }

  store::AppStore store;
  auto tool = activity_ingest_ok(store, Json{{"run_id", "r"}, {"type", "  Tool Call!  "}});
  EXPECT_EQ(tool[0].payload.get()["raw_event_type"], "Tool Call!");
  EXPECT_EQ(tool[0].payload.get()["source"], "coding-router");
  auto plain = activity_ingest_ok(store, Json{{"run_id", "r"}});
  EXPECT_EQ(plain[0].summary, "milestone");
}

TEST(ActivityIngest, RunIdNamesAndRefusals) {
  store::AppStore store;
  EXPECT_EQ(activity_ingest_ok(store, Json{{"runId", "camel"}})[0].router_run_id, "camel");
  EXPECT_EQ(activity_ingest_ok(store, Json{{"router_run_id", "  "}, {"run_id", " snake "}})[0].router_run_id, "snake");

  const std::string long_id(161, 'a');
  struct Refusal {
    std::string task;
    Json body;
    std::string message;
  } refusals[] = {
      {"t1", Json{{"type", "x"}}, "task activity bridge payload requires router_run_id"},
      {"t1", Json::array({Json{{"run_id", "r"}}}), "task activity bridge payload requires router_run_id"},
      {"t1", Json{{"run_id", 5}}, "task activity bridge payload requires router_run_id"},
      {"a/b", Json{{"run_id", "r"}}, "invalid task_id for task activity bridge"},
      {"a\\b", Json{{"run_id", "r"}}, "invalid task_id for task activity bridge"},
      {"a..b", Json{{"run_id", "r"}}, "invalid task_id for task activity bridge"},
      {long_id, Json{{"run_id", "r"}}, "invalid task_id for task activity bridge"},
      {"a\u0085b", Json{{"run_id", "r"}}, "invalid task_id for task activity bridge"},
      {"a\tb", Json{{"run_id", "r"}}, "invalid task_id for task activity bridge"},
      {"a\x7f", Json{{"run_id", "r"}}, "invalid task_id for task activity bridge"},
      {"a\xff", Json{{"run_id", "r"}}, "invalid task_id for task activity bridge"},
      {"   ", Json{{"run_id", "r"}}, "invalid task_id for task activity bridge"},
      {"a::b", Json{{"run_id", "r"}}, "invalid task_id for task activity bridge"},
      {"t1", Json{{"run_id", "x:"}}, "invalid router_run_id for task activity bridge"},
      {"t1", Json{{"run_id", "../up"}}, "invalid router_run_id for task activity bridge"},
  };
  for (const auto& r : refusals) {
    store::AppStore before;
    activity_ingest_ok(before, Json{{"run_id", "r0"}}, "kept");
    const std::string text = store::serialize_app_store(before);
    auto refused = ingest_task_activity(before, r.task, r.body, kActivityT0);
    ASSERT_FALSE(refused.has_value()) << r.task << " " << r.body.dump();
    EXPECT_EQ(refused.error().code, core::ErrorCode::invalid_input);
    EXPECT_EQ(refused.error().message, r.message) << r.task << " " << r.body.dump();
    EXPECT_EQ(store::serialize_app_store(before), text) << "a refused report changed the store";
  }

  auto padded = activity_ingest_ok(store, Json{{"run_id", "r"}}, "  t-9 ");
  EXPECT_EQ(padded[0].task_id, "t-9");
  EXPECT_TRUE(store.task_activity_runs.contains("t-9::r"));
  EXPECT_EQ(activity_ingest_ok(store, Json{{"run_id", "r"}}, std::string(160, 'a')).size(), 1u);
  EXPECT_EQ(activity_ingest_ok(store, Json{{"run_id", "r"}}, "v1.2").size(), 1u);
}

TEST(ActivityIngest, EventIdsBatchesAndTheRunWindow) {
  store::AppStore store;
  activity_ingest_ok(store, activity_events_body(3, "early"));

  // Read back from its text, the store continues above the ids it holds.
  auto reread = store::deserialize_app_store(store::serialize_app_store(store));
  ASSERT_TRUE(reread.has_value());
  auto batch = activity_ingest_ok(*reread, activity_events_body(501));
  ASSERT_EQ(batch.size(), 500u);
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i].event_id, 4 + i);
  EXPECT_EQ(batch.back().payload.get()["n"], 499);

  // The same report again is stored again, under new ids.
  auto again = activity_ingest_ok(*reread, activity_events_body(300));
  EXPECT_EQ(again.front().event_id, 504u);
  const auto& list = reread->task_activity_events.at("t1::r1");
  ASSERT_EQ(list.size(), 800u);
  EXPECT_EQ(list.front().event_id, 4u);
  activity_ingest_ok(*reread, activity_events_body(1));
  EXPECT_EQ(list.size(), 800u);
  EXPECT_EQ(list.front().event_id, 5u);
  const auto& run = reread->task_activity_runs.at("t1::r1");
  EXPECT_EQ(run.event_count, 801u);
  EXPECT_EQ(run.last_event_id, list.back().event_id);

  // An empty batch stores nothing and creates no run.
  EXPECT_TRUE(activity_ingest_ok(*reread, Json{{"run_id", "none"}, {"events", Json::array()}}).empty());
  EXPECT_FALSE(reread->task_activity_runs.contains("t1::none"));

  // A non-array "events" leaves the body one event; a non-object element is
  // wrapped and still gets the report's fields.
  auto single = activity_ingest_ok(store, Json{{"run_id", "s"}, {"events", "nope"}, {"model", "m1"}});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].payload.get()["events"], "nope");
  auto wrapped = activity_ingest_ok(store, Json{{"run_id", "s"}, {"source", "x"}, {"events", Json::array({42})}});
  EXPECT_EQ(wrapped[0].payload, (Json{{"value", 42}, {"source", "x"}}));
}

TEST(ActivityIngest, RunFollowsItsEvents) {
  store::AppStore store;
  auto at = [](int s) { return test::at(1'700'000'000 + s); };
  ingest_task_activity(store, "t1", Json{{"run_id", "r"}, {"provider", " acme "}, {"status", "completed"}}, at(1));
  const auto& run = store.task_activity_runs.at("t1::r");
  EXPECT_EQ(run.started_at, at(1));
  EXPECT_EQ(run.completed_at, at(1));
  EXPECT_EQ(run.provider, "acme");
  EXPECT_EQ(run.phase, "running");
  ingest_task_activity(store, "t1", Json{{"run_id", "r"}, {"status", "running"}, {"phase", "build"}}, at(2));
  EXPECT_FALSE(run.completed_at.has_value());
  EXPECT_EQ(run.phase, "build");
  EXPECT_EQ(run.provider, "acme");
  ingest_task_activity(store, "t1", Json{{"run_id", "r"}, {"status", "Completed"}}, at(3));
  EXPECT_FALSE(run.completed_at.has_value());
  EXPECT_EQ(run.status, "Completed");
  ingest_task_activity(store, "t1", Json{{"run_id", "r"}, {"status", "cancelled_by_user"}}, at(4));
  ingest_task_activity(store, "t1", Json{{"run_id", "r"}, {"type", "note"}}, at(5));
  EXPECT_EQ(run.completed_at, at(4)) << "an event without a status leaves completed_at";
  EXPECT_EQ(run.started_at, at(1));
  EXPECT_EQ(run.updated_at, at(5));
  EXPECT_EQ(run.event_count, 5u);
}

TEST(ActivityIngest, MasksPayloads) {
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(i);
  store::AppStore store;
  auto e = activity_ingest_ok(store, Json{{"run_id", "r"},
                                          {"AccessToken", 12},
                                          {"nested", {{"userPROMPT", {{"a", 1}}}, {"list", hundred}}},
                                          {"Content", "x"},
                                          {"file_content", "x"},
                                          {"contents", "kept"},
                                          {"note", "curl -H 'Authorization: x'"},
                                          {"deep", Json::array({Json{{"t", "use Bearer abc"}}})},
                                          {"ref", "see task-42 and disk-full"},
                                          {"key", "key sk-abc123"},
                                          {"paren", "(sk-abc123)"},
                                          {"summary", "done with password=hunter2"}})[0];
  const Json& p = e.payload;
  EXPECT_EQ(p["AccessToken"], "[redacted]");
  EXPECT_EQ(p["nested"]["userPROMPT"], "[redacted]");
  EXPECT_EQ(p["nested"]["list"].size(), 40u);
  EXPECT_EQ(p["nested"]["list"].back(), 39);
  EXPECT_EQ(p["Content"], "[redacted]");
  EXPECT_EQ(p["file_content"], "[redacted]");
  EXPECT_EQ(p["contents"], "kept");
  EXPECT_EQ(p["note"], "[redacted]");
  EXPECT_EQ(p["deep"][0]["t"], "[redacted]");
  EXPECT_EQ(p["ref"], "see task-42 and disk-full");
  EXPECT_EQ(p["key"], "[redacted]");
  EXPECT_EQ(p["paren"], "[redacted]");
  EXPECT_EQ(e.summary, "[redacted]");

  // Text is cut per line and as a whole; the summary keeps 500 characters.
  std::string line;
  while (line.size() < 400) line += "lorem ipsum ";
  auto cut = activity_ingest_ok(store, Json{{"run_id", "r"}, {"message", line + "\n" + line + "\n" + line}})[0];
  const std::string expected_text = line.substr(0, 300) + "\n" + line.substr(0, 299);
  EXPECT_EQ(cut.payload.get()["message"], expected_text);
  EXPECT_EQ(cut.summary, expected_text.substr(0, 500) + "...");
}

TEST(ActivityIngest, OversizedPayloadBecomesAPreview) {
  Json items = Json::array();
  std::string words;
  while (words.size() < 300) words += "zeta eta ";
  for (int i = 0; i < 40; ++i) items.push_back(words.substr(0, 300));
  store::AppStore store;
  auto e = activity_ingest_ok(store, Json{{"run_id", "r"}, {"provider", "acme"}, {"phase", "plan"}, {"items", items}})[0];
  ASSERT_TRUE(e.payload->is_object());
  EXPECT_EQ(e.payload->size(), 2u);
  EXPECT_EQ(e.payload.get()["truncated"], true);
  const std::string preview = e.payload.get()["preview"];
  EXPECT_EQ(preview.size(), 12000u);
  EXPECT_TRUE(preview.starts_with(R"({"items":["zeta eta)")) << preview.substr(0, 40);
  EXPECT_FALSE(e.provider.has_value());
  EXPECT_FALSE(e.phase.has_value());
  EXPECT_EQ(e.type, "phase");
  EXPECT_EQ(e.summary, "phase");
  const auto& run = store.task_activity_runs.at("t1::r");
  EXPECT_FALSE(run.provider.has_value());
  EXPECT_EQ(run.phase, "running");
}

}  // namespace
}  // namespace ombrel::tasks
