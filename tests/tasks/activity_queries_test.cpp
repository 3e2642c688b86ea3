// Reading task activity back: one task's runs and a page of its events, and
// the progress summaries, over stores filled through ingestion.

#include "tasks/activity/activity_queries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/time/time.hpp"
#include "store/app_store.hpp"
#include "store/store_fixture.hpp"
#include "tasks/activity/activity_ingest.hpp"

namespace ombrel::tasks {
namespace {

using Json = nlohmann::json;

core::DateTime activity_time(int s) { return test::at(1'700'000'000 + s); }

void activity_put(store::AppStore& store, std::string_view task, Json body, int at = 0) {
  auto stored = ingest_task_activity(store, task, body, activity_time(at));
  ASSERT_TRUE(stored.has_value()) << body.dump();
}

Json activity_batch(const std::string& run, std::size_t n, Json extra = Json::object()) {
  Json events = Json::array();
  for (std::size_t i = 0; i < n; ++i) events.push_back(Json{{"type", "step"}});
  Json body{{"run_id", run}, {"events", std::move(events)}};
  body.update(extra);
  return body;
}

http::TaskActivityQuery activity_query(std::optional<std::uint64_t> after = std::nullopt,
                                       std::optional<std::uint64_t> limit = std::nullopt,
                                       std::optional<std::string> run = std::nullopt) {
  return http::TaskActivityQuery{std::move(run), after, limit};
}

TEST(ActivityListing, PagesEventsForward) {
  store::AppStore store;
  activity_put(store, "other", activity_batch("r", 5));  // ids 1..5
  activity_put(store, "t1", activity_batch("r", 250));   // ids 6..255
  activity_put(store, "t1", activity_batch("q", 300));   // ids 256..555

  auto first = select_task_activity(store, "t1", activity_query(std::nullopt, std::nullopt, "r"));
  ASSERT_EQ(first.events.size(), 200u);
  EXPECT_EQ(first.events.front().event_id, 6u);
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.next_after_event_id, 205u);
  auto second = select_task_activity(store, "t1", activity_query(first.next_after_event_id, std::nullopt, "r"));
  ASSERT_EQ(second.events.size(), 50u);
  EXPECT_EQ(second.events.front().event_id, 206u);
  EXPECT_FALSE(second.has_more);
  EXPECT_EQ(second.next_after_event_id, 255u);

  struct Case {
    std::optional<std::uint64_t> after, limit;
    std::size_t count;
    bool has_more;
    std::uint64_t next;
  } cases[] = {
      {std::nullopt, 0, 1, true, 6},
      {std::nullopt, 1000, 500, true, 505},
      {550, 1000, 5, false, 555},
      {9000, std::nullopt, 0, false, 9000},
  };
  for (const auto& c : cases) {
    auto page = select_task_activity(store, "t1", activity_query(c.after, c.limit));
    EXPECT_EQ(page.events.size(), c.count);
    EXPECT_EQ(page.has_more, c.has_more);
    EXPECT_EQ(page.next_after_event_id, c.next);
    EXPECT_EQ(page.runs.size(), 2u) << "runs are listed whatever the page";
  }
  auto none = select_task_activity(store, " t1 ", activity_query());
  EXPECT_TRUE(none.runs.empty());
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.next_after_event_id, 0u);
}

TEST(ActivityListing, NarrowsByRunAndListsNewestStartFirst) {
  store::AppStore store;
  activity_put(store, "t1", Json{{"run_id", "b"}}, 1);
  activity_put(store, "t1", Json{{"run_id", "a"}}, 5);
  activity_put(store, "t1", Json{{"run_id", "c"}}, 3);
  activity_put(store, "t1", Json{{"run_id", "b"}}, 9);  // a later event does not move b's start

  auto all = select_task_activity(store, "t1", activity_query());
  ASSERT_EQ(all.runs.size(), 3u);
  EXPECT_EQ(all.runs[0].router_run_id, "a");
  EXPECT_EQ(all.runs[1].router_run_id, "c");
  EXPECT_EQ(all.runs[2].router_run_id, "b");
  auto only_b = select_task_activity(store, "t1", activity_query(std::nullopt, std::nullopt, "b"));
  ASSERT_EQ(only_b.runs.size(), 1u);
  ASSERT_EQ(only_b.events.size(), 2u);
  EXPECT_EQ(only_b.events[1].event_id, 4u);

  const std::string text = task_activity_listing_json("t1", only_b);
  EXPECT_TRUE(text.starts_with(R"({"task_id":"t1","runs":[{"task_id":"t1","router_run_id":"b","status":"running",)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(],"next_after_event_id":4,"has_more":false,"source":"ombrel-store"})")) << text;
}

TEST(ActivityProgress, SplitsIds) {
  EXPECT_EQ(progress_task_ids(" a ,,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(progress_task_ids(",, ,").empty());
  EXPECT_TRUE(progress_task_ids("").empty());
  EXPECT_EQ(progress_task_ids("x,\u3000x\t"), (std::vector<std::string>{"x", "x"}));
  std::string many;
  for (int i = 0; i < 250; ++i) many += "id" + std::to_string(i) + ",";
  auto ids = progress_task_ids(many);
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.back(), "id199");
}

TEST(ActivityProgress, PayloadCounts) {
  using Pair = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* payload;
    Pair expected;
  } cases[] = {
      {R"({"completed":3,"total":5})", Pair{{3, 5}}},
      {R"({"progress":{"completed":3,"total":5}})", Pair{{3, 5}}},
      {R"({"completed":6,"total":5})", std::nullopt},
      {R"({"completed":5,"total":5})", Pair{{5, 5}}},
      {R"({"completed":3,"work_plan":{"total":5}})", Pair{{3, 5}}},
      {R"({"completed":"3","progress":{"completed":3,"total":5}})", std::nullopt},
      {R"({"progress":4,"work_plan":{"completed":1,"total":2}})", std::nullopt},
      {R"({"work_plan":{"completed":1,"total":2}})", Pair{{1, 2}}},
      {R"({"completed":3.0,"total":5})", std::nullopt},
      {R"({"completed":-1,"total":5})", std::nullopt},
      {R"({"completed":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(task_progress_from_payload(Json::parse(c.payload)), c.expected) << c.payload;
}

TEST(ActivityProgress, SummariesFromRunsEventsAndTasks) {
  store::AppStore store;
  activity_put(store, "t1", Json{{"run_id", "old"}, {"completed", 1}, {"total", 9}}, 1);
  activity_put(store, "t1", Json{{"run_id", "new"}, {"status", "failed"}, {"phase", "ship"},
                                 {"progress", {{"completed", 2}, {"total", 4}}}, {"label", "  two of four "}}, 2);
  activity_put(store, "t1", Json{{"run_id", "old"}, {"label", "ignored"}}, 1);  // not the latest run
  activity_put(store, "caps", Json{{"run_id", "r"}, {"status", "FAILED"}, {"label", "   "}}, 2);
  // Equal update times: the later start, then the larger run id.
  activity_put(store, "tie", Json{{"run_id", "r1"}}, 2);
  activity_put(store, "tie", Json{{"run_id", "r2"}}, 2);
  records::Task done;
  done.id = "done";
  done.status = records::TaskStatus::done;
  done.updated_at = activity_time(-50);
  done.session_id = "s-7";
  store.tasks.emplace("done", done);

  http::TaskProgressQuery query{"t1,caps,tie,done,ghost,t1", 2};
  const auto now = activity_time(10);
  auto reply = summarize_task_progress(store, query, now);
  ASSERT_EQ(reply.summaries.size(), 6u);
  const auto& t1 = reply.summaries[0];
  EXPECT_EQ(t1.router_run_id, "new");
  EXPECT_EQ(t1.status, "failed");
  EXPECT_EQ(t1.phase, "ship");
  EXPECT_EQ(t1.counts, (std::pair<std::uint64_t, std::uint64_t>{2, 4}));
  EXPECT_EQ(t1.label, "two of four");
  EXPECT_EQ(t1.error, "Task activity reported failure");
  const auto& caps = reply.summaries[1];
  EXPECT_FALSE(caps.error.has_value());
  EXPECT_FALSE(caps.label.has_value());
  EXPECT_EQ(reply.summaries[2].router_run_id, "r2");
  const auto& stored = reply.summaries[3];
  EXPECT_EQ(stored.status, "done");
  EXPECT_EQ(stored.phase, "unknown");
  EXPECT_EQ(stored.updated_at, activity_time(-50));
  EXPECT_EQ(stored.session_id, "s-7");
  EXPECT_FALSE(stored.router_run_id.has_value());
  EXPECT_EQ(reply.summaries[4].status, "unknown");
  EXPECT_EQ(reply.summaries[4].updated_at, now);
  EXPECT_EQ(reply.summaries[5].label, t1.label);
  EXPECT_EQ(reply.next_after_event_id, 6u) << "the highest id of the requested tasks, any run";

  const std::string text = task_progress_json(summarize_task_progress(store, {"ghost", 7}, now));
  EXPECT_EQ(text, R"({"summaries":[{"task_id":"ghost","router_run_id":null,"status":"unknown","phase":"unknown",)"
                  R"("updated_at":"2023-11-14T22:13:30Z","stale":false}],"next_after_event_id":7,)"
                  R"("source":"ombrel-task-progress"})");
  EXPECT_EQ(summarize_task_progress(store, {"t1", 999}, now).next_after_event_id, 999u);
  EXPECT_EQ(summarize_task_progress(store, {",, ,", 3}, now).next_after_event_id, 3u);
}

TEST(ActivityProgress, StaleAfterTwoMinutesOfRunning) {
  store::AppStore store;
  activity_put(store, "run", Json{{"run_id", "r"}}, 0);
  records::Task running;
  running.id = "task";
  running.status = records::TaskStatus::running;
  running.updated_at = activity_time(0);
  store.tasks.emplace("task", running);
  activity_put(store, "done", Json{{"run_id", "r"}, {"status", "completed"}}, 0);

  struct Case {
    int now;
    bool stale;
  } cases[] = {{120, false}, {121, true}, {-30, false}};
  for (const auto& c : cases) {
    auto reply = summarize_task_progress(store, {"run,task,done", std::nullopt}, activity_time(c.now));
    EXPECT_EQ(reply.summaries[0].stale, c.stale) << c.now;
    EXPECT_EQ(reply.summaries[1].stale, c.stale) << c.now;
    EXPECT_FALSE(reply.summaries[2].stale) << c.now;
  }
}

// A stored time may carry any year, beyond what a nanosecond time point
// holds: long past is stale, far ahead is not.
TEST(ActivityProgress, StaleAcrossTheWholeRangeOfYears) {
  for (const auto& [text, stale] : {std::pair{"0000-01-01T00:00:00Z", true}, std::pair{"1442-06-15T12:00:00Z", true},
                                    std::pair{"2611-06-15T12:00:00Z", false}, std::pair{"9999-12-31T23:59:59Z", false}}) {
    store::AppStore store;
    records::Task running;
    running.id = "task";
    running.status = records::TaskStatus::running;
    running.updated_at = *core::parse_rfc3339(text);
    store.tasks.emplace("task", running);
    auto reply = summarize_task_progress(store, {"task", std::nullopt}, activity_time(0));
    EXPECT_EQ(reply.summaries.at(0).stale, stale) << text;
  }
}

}  // namespace
}  // namespace ombrel::tasks
