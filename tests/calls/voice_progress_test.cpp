#include "calls/chat/voice_progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "calls/voice_handoff.hpp"
#include "voice/handoff_text.hpp"
#include "voice_handoff_fixture.hpp"

namespace ombrel::calls {
namespace {

using records::ChatRunStatus;
using Json = nlohmann::json;

records::ChatRunEvent run_event(std::uint64_t id, std::string type, Json payload) {
  records::ChatRunEvent e;
  e.event_id = id;
  e.run_id = "r1";
  e.type = std::move(type);
  e.payload = std::move(payload);
  return e;
}

records::ChatRunEvent tool_call(std::uint64_t id, std::string name) {
  return run_event(id, "tool_call", {{"name", std::move(name)}});
}

records::ChatRunEvent detail(std::uint64_t id, std::string kind, Json extra = Json::object()) {
  extra["kind"] = std::move(kind);
  return run_event(id, "detail", std::move(extra));
}

store::AppStore store_with_run(ChatRunStatus status) {
  store::AppStore app;
  app.chat_runs["r1"].run_id = "r1";
  app.chat_runs["r1"].ombrel_session_id = "s1";
  app.chat_runs["r1"].status = status;
  return app;
}

TEST(VoiceRunPoll, PhrasesFollowTheEventsAboveTheCursor) {
  auto app = store_with_run(ChatRunStatus::running);
  auto& events = app.chat_run_events["r1"];
  RunWatchState state;
  struct Step {
    std::vector<records::ChatRunEvent> added;
    std::optional<std::string> phrase;
    std::uint64_t tool_calls;
  };
  const std::vector<Step> steps = {
      {{detail(1, "model_request_start")}, "thinking it through", 0},
      {{tool_call(2, "Read_File")}, "working with files", 1},
      // Thinking again does not hide the tool; a nameless or odd call counts.
      {{detail(3, "model_request_start"), run_event(4, "tool_call", {{"name", 7}}), run_event(5, "tool_call", nullptr)},
       "working with files", 3},
      {{detail(6, "tool_complete", {{"tool_name", "web_search"}}), detail(7, "tool_error", {{"name", "bash"}}),
        run_event(8, "status", {{"name", "bash"}})},
       "searching the web", 3},
      {{detail(9, "tool_error", {{"tool_name", "image_generate"}})}, "making an image", 3},
  };
  for (const auto& step : steps) {
    events.insert(events.end(), step.added.begin(), step.added.end());
    EXPECT_FALSE(poll_watched_run(app, "r1", state));
    EXPECT_EQ(state.phrase, step.phrase);
    EXPECT_EQ(state.tool_calls, step.tool_calls);
    EXPECT_EQ(state.cursor, events.back().event_id);
  }
  // Events at or below the cursor are not looked at again, even when the
  // oldest were dropped.
  events.erase(events.begin(), events.begin() + 4);
  EXPECT_FALSE(poll_watched_run(app, "r1", state));
  EXPECT_EQ(state.tool_calls, 3u);
}

TEST(VoiceRunPoll, FirstPollOfARunWithEarlierToolCalls) {
  auto app = store_with_run(ChatRunStatus::recovering_provider);
  app.chat_run_events["r1"] = {detail(1, "model_request_start"), tool_call(2, "web_search"), tool_call(3, "terminal"),
                               tool_call(4, "Read_File")};
  RunWatchState state;
  EXPECT_FALSE(poll_watched_run(app, "r1", state));
  EXPECT_EQ(state.phrase, "working with files");
  EXPECT_EQ(state.tool_calls, 3u);
}

// The event rules applied one event at a time to every event above the
// cursor, as a watcher that reads them all would: what a poll must end with.
void poll_by_reading_every_event(const records::ChatRunEventList& events, RunWatchState& state) {
  auto text = [](const Json& payload, const char* key) -> const std::string* {
    if (!payload.is_object() || !payload.contains(key) || !payload.at(key).is_string()) return nullptr;
    return payload.at(key).get_ptr<const std::string*>();
  };
  const std::uint64_t seen = state.cursor;
  for (const auto& e : events) {
    if (e.event_id <= seen) continue;
    state.cursor = e.event_id;
    if (e.type == "tool_call") {
      ++state.tool_calls;
      if (const auto* name = text(e.payload, "name")) state.phrase = voice::describe_tool_activity(*name);
      continue;
    }
    const auto* kind = e.type == "detail" ? text(e.payload, "kind") : nullptr;
    if (kind == nullptr) continue;
    if (*kind == "tool_error" || *kind == "tool_complete") {
      if (const auto* tool = text(e.payload, "tool_name")) state.phrase = voice::describe_tool_activity(*tool);
    } else if (*kind == "model_request_start" && !state.phrase) {
      state.phrase = kThinkingPhrase;
    }
  }
}

records::ChatRunEvent sample_watched_event(std::mt19937& rng, std::uint64_t id) {
  static const std::vector<std::string> tools = {"web_search",     "Read_File",           "terminal",
                                                 "image_generate", "google_drive_upload", "mystery"};
  const std::string tool = tools[rng() % tools.size()];
  switch (rng() % 9) {
    case 0:
    case 1:
      return tool_call(id, tool);
    case 2:
      return run_event(id, "tool_call", rng() % 2 ? Json(nullptr) : Json{{"name", 7}});
    case 3:
      return detail(id, rng() % 2 ? "tool_complete" : "tool_error", {{"tool_name", tool}});
    case 4:
      return detail(id, "tool_error", {{"name", tool}});
    case 5:
    case 6:
      return detail(id, "model_request_start");
    case 7:
      return detail(id, "text_delta", {{"tool_name", tool}});
    default:
      return run_event(id, "status", {{"name", tool}});
  }
}

// Runs appending events (ids never falling, sometimes repeating), the
// oldest dropped past a small cap, watchers joining at the start, mid-run or
// with a phrase already chosen: every poll ends where reading every event
// above the cursor ends.
TEST(VoiceRunPoll, EndsWhereReadingEveryEventAboveTheCursorEnds) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    auto app = store_with_run(ChatRunStatus::running);
    auto& events = app.chat_run_events["r1"];
    std::uint64_t last_id = 0;
    struct Watcher {
      RunWatchState polled;
      RunWatchState read;
    };
    std::vector<Watcher> watchers;
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
      for (unsigned n = rng() % 6; n > 0; --n) {
        last_id += rng() % 4 == 0 ? 0 : 1 + rng() % 3;
        events.push_back(sample_watched_event(rng, last_id));
      }
      while (events.size() > 24) events.pop_front();
      if (rng() % 8 == 0 && !events.empty()) events.erase(events.begin(), events.begin() + 1 + rng() % events.size());
      if (watchers.size() < 6 && rng() % 4 == 0) {
        RunWatchState start;
        if (rng() % 2 && last_id > 0) start.cursor = rng() % (last_id + 2);
        if (rng() % 3 == 0) start.phrase = rng() % 2 ? kThinkingPhrase : std::string_view("running commands");
        start.tool_calls = rng() % 3;
        watchers.push_back({start, start});
      }
      for (auto& w : watchers) {
        EXPECT_FALSE(poll_watched_run(app, "r1", w.polled));
        poll_by_reading_every_event(events, w.read);
        EXPECT_EQ(w.polled.cursor, w.read.cursor);
        EXPECT_EQ(w.polled.tool_calls, w.read.tool_calls);
        EXPECT_EQ(w.polled.phrase, w.read.phrase);
      }
      if (HasFailure()) return;
    }
  }
}

TEST(VoiceRunPoll, ResultTable) {
  struct Row {
    const char* name;
    ChatRunStatus status;
    bool final_stored;
    std::optional<std::string> error_summary;
    std::string text;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"completed", ChatRunStatus::completed, true, std::nullopt, "The answer.", true},
      {"completed, final deleted", ChatRunStatus::completed, false, "ignored", std::string(kRunWithoutFinalMessage),
       false},
      {"failed with a final", ChatRunStatus::failed_visible, true, "ignored", "The answer.", false},
      {"failed with a summary", ChatRunStatus::failed_visible, false, "Provider quota exceeded",
       "Provider quota exceeded", false},
      {"cancelled, nothing", ChatRunStatus::cancelled_by_user, false, std::nullopt,
       std::string(kRunEndedWithoutResult), false},
  };
  for (const auto& row : rows) {
    auto app = store_with_run(row.status);
    app.chat_runs["r1"].final_message_id = "final";
    app.chat_runs["r1"].error_summary = row.error_summary;
    if (row.final_stored) {
      app.messages["s1"].push_back(test::make_message("final", "s1", records::MessageRole::assistant, "The answer.", 5));
    }
    RunWatchState state;
    const auto result = poll_watched_run(app, "r1", state);
    ASSERT_TRUE(result) << row.name;
    EXPECT_EQ(result->text, row.text) << row.name;
    EXPECT_EQ(result->ok, row.ok) << row.name;
  }
  RunWatchState state;
  const auto missing = poll_watched_run(store::AppStore{}, "r1", state);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text, "Run disappeared");
  EXPECT_FALSE(missing->ok);
}

TEST(VoiceRunPoll, WatchLimitFollowsTheDurationScale) {
  using std::chrono::seconds;
  EXPECT_EQ(voice_watch_limit(1), seconds(600));
  EXPECT_EQ(voice_watch_limit(0.01), seconds(6));
  for (double odd : {0.0, -1.0, 2.0, std::nan("")}) EXPECT_EQ(voice_watch_limit(odd), seconds(600)) << odd;
}

class VoiceProgress : public ::testing::Test, public test::VoiceHandoffFixture {
 protected:
  void watch(HandoffOutcome outcome, std::string text = "how is the weather in Oslo") {
    on_runtime(watch_voice_handoff_progress(handoff, std::move(outcome), "h1", std::move(text), call));
  }
  std::future<void> spawn_watch(HandoffOutcome outcome) {
    return runtime.spawn(watch_voice_handoff_progress(handoff, std::move(outcome), "h1", "how is it", call));
  }

  Json result_of(std::string text, bool ok) {
    return {{"type", "result"}, {"handoff_id", "h1"}, {"text", std::move(text)}, {"ok", ok}, {"session_id", "s1"}};
  }
};

TEST_F(VoiceProgress, AFollowedRunReportsItsStepsAndALongAnswerGetsACard) {
  add_run("r1", "s1", ChatRunStatus::running, 200);
  change_store([](store::AppStore& app) {
    app.chat_run_events["r1"] = {tool_call(1, "web_search"), tool_call(2, "Read_File")};
  });
  auto task = spawn_watch(FollowRun{"r1"});
  wait_events("progress");
  const std::string answer = "It is 14 degrees and sunny in Oslo today.";
  complete_run("r1", answer);
  test::get(task);
  EXPECT_EQ(events(), (std::vector<Json>{{{"type", "work"},
                                          {"handoff_id", "h1"},
                                          {"session_id", "s1"},
                                          {"agent_id", "work"},
                                          {"run_id", "r1"},
                                          {"state", "running"}},
                                         {{"type", "progress"}, {"handoff_id", "h1"}, {"step", "working with files"}, {"steps", 2}},
                                         result_of(answer, true)}));
  EXPECT_TRUE(call->state.skip_assistant_transcript);
  test::wait_or_throw([&] { return quick->ops() == std::vector<std::string>{"card"}; }, "the answer card request");
}

TEST_F(VoiceProgress, AShortAnswerGetsNoCard) {
  add_run("r1", "s1", ChatRunStatus::running, 200);
  auto task = spawn_watch(FollowRun{"r1"});
  wait_events("work");
  complete_run("r1", "  Sunny.  ");
  test::get(task);
  EXPECT_EQ(events_of("result"), std::vector<Json>{result_of("  Sunny.  ", true)});
  EXPECT_TRUE(quick->ops().empty());
}

TEST_F(VoiceProgress, ARunThatOutlivesTheWatchOrVanishes) {
  add_run("r1", "s1", ChatRunStatus::running, 200);
  handoff.watch_limit = std::chrono::milliseconds(0);
  watch(FollowRun{"r1"});
  EXPECT_EQ(events_of("result"), std::vector<Json>{result_of(std::string(kRunStillTracked), false)});
  EXPECT_EQ(app().chat_runs.at("r1").status, ChatRunStatus::running);

  call = open_call(voice::VoiceScope{voice::VoiceScope::Kind::chat, "s1", "work"});
  watch(FollowRun{"gone"});
  EXPECT_EQ(events_of("result"), std::vector<Json>{result_of("Run disappeared", false)});
}

TEST_F(VoiceProgress, AFailedStartIsReportedAndAnEndedCallHearsNothing) {
  watch(HandoffFailed{"No voice run was created", 409});
  EXPECT_EQ(events(), std::vector<Json>{result_of("No voice run was created", false)});

  call = open_call(voice::VoiceScope{voice::VoiceScope::Kind::chat, "s1", "work"});
  voice::reset_voice_call_state(*call);
  add_run("r1", "s1", ChatRunStatus::running, 200);
  watch(FollowRun{"r1"});  // ends at once instead of watching for nobody
  watch(HandoffFailed{"x", 500});
  EXPECT_TRUE(events().empty());
}

TEST_F(VoiceProgress, AQuickAnswerShowsItsCardBeforeTheResultAndFetchesTheReferenceAfter) {
  const Json card = {{"kind", "summary"}, {"title", "Oslo"}};
  watch(QuickVoiceAnswer{"Sunny, 14 degrees.", "abc123", card});
  EXPECT_EQ(events(), (std::vector<Json>{{{"type", "card"}, {"handoff_id", "h1"}, {"card", card}},
                                         result_of("Sunny, 14 degrees.", true)}));
  EXPECT_TRUE(call->state.skip_assistant_transcript);
  test::wait_or_throw([&] { return quick->ops() == std::vector<std::string>{"card_ref"}; }, "the card_ref request");
  std::lock_guard guard(quick->mutex);
  EXPECT_EQ(quick->requests[0]["ref"], "abc123");
}

}  // namespace
}  // namespace ombrel::calls
