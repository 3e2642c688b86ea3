// Spoken hand-offs whose runs are real chat turns of the stand-in's chat
// child: the run driver of the service launches `tovrin chat` on the
// command-line transport, and the child plays a scripted turn (tool calls
// and details released step by step, its answer, a failure, or a hang).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "approvals/registry.hpp"
#include "chat/drive/run_driver.hpp"
#include "chat/launch/launch_entry.hpp"
#include "chat/service.hpp"
#include "support/layout.hpp"
#include "voice_handoff_fixture.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace ombrel::calls {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;

class VoiceChildHandoff : public ::testing::Test, public test::VoiceHandoffFixture {
 protected:
  VoiceChildHandoff() {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
    env.unset("TOVRIN_PROFILE");
    env.set("OMBREL_CHAT_TRANSPORT", "cli");
    refresh_layout();
    chat::ChatConfig config = test::chat_config_from_environment();
    config.service_transport = false;
    chat = std::make_shared<chat::ChatService>(
        ombrel::test::service_context_on(ombrel::core::real_clock()), ombrel::test::make_store_service(ctx.store, (data_root.path() / "store.json").string()),
        std::make_shared<voice::Calls>(true), config,
        chat::production_chat_launch_deps(nullptr, std::make_shared<approvals::Registry>(ombrel::core::real_clock()), config,
                                          ombrel::test::service_context_on(ombrel::core::real_clock())),
        chat::LaunchRetryDeps{});
    handoff.send.chat = chat;
    handoff.send.driver = chat::make_run_driver(chat::service_run_driver_deps(chat->launcher(), chat->config(), ombrel::core::process_diag_output()));
    handoff.sessions.committer = chat->store()->committer();
    handoff.committer = handoff.sessions.committer;
  }
  ~VoiceChildHandoff() override {
    release_all();
    ft::end_fakes(platform.home());
  }

  // The turn the next child plays.
  void script(Json turn) {
    ft::set_rules(platform.home(), Json::array({{{"id", "turn"}, {"surface", "chat"}, {"do", std::move(turn)}}}));
  }

  // A step that waits until the test opens the gate `name`.
  Json gate(const std::string& name) { return {{"wait_file", (gates.path() / name).string()}}; }
  void open_gate(const std::string& name) { std::ofstream((gates.path() / name).string()).put('\n'); }
  void release_all() {
    for (int i = 0; i < 16; ++i) open_gate("g" + std::to_string(i));
  }

  // Runs the hand-off in the background.
  std::future<void> start_handoff(std::string id, std::string text) {
    return runtime.spawn(execute_voice_handoff(handoff, std::move(id), std::move(text), call));
  }

  std::vector<Json> progress(const std::string& handoff_id = "") {
    std::vector<Json> out;
    for (auto& e : events_of("progress")) {
      if (handoff_id.empty() || e["handoff_id"] == handoff_id) out.push_back({{"step", e["step"]}, {"steps", e["steps"]}});
    }
    return out;
  }

  // How many events of `type` (and, for details, of `kind`) the run has in the store.
  std::size_t run_events(const std::string& run_id, const std::string& type, const std::string& kind = "") {
    return with_app([&](store::AppStore& app) {
      std::size_t n = 0;
      auto found = app.chat_run_events.find(run_id);
      if (found == app.chat_run_events.end()) return n;
      for (const auto& e : found->second) {
        if (e.type != type) continue;
        if (!kind.empty() && !(e.payload->is_object() && e.payload->value("kind", "") == kind)) continue;
        ++n;
      }
      return n;
    });
  }
  void wait_run_events(const std::string& run_id, const std::string& type, const std::string& kind, std::size_t n) {
    test::wait_or_throw([&] { return run_events(run_id, type, kind) >= n; }, "the run's " + type + " " + kind);
  }
  // The service follows the child's agent.log from where it is when it
  // learns the child's session: the child writes there only after that.
  void wait_session_bound(const std::string& run_id) {
    wait_run_events(run_id, "detail", "native_session_bound", 1);
  }
  void wait_progress(std::size_t n) {
    test::wait_or_throw([&] { return progress().size() >= n; }, std::to_string(n) + " progress events");
  }
  Json only_result() {
    auto results = events_of("result");
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Json() : results[0];
  }
  records::ChatRunStatus run_status(const std::string& run_id) {
    return with_app([&](store::AppStore& app) { return app.chat_runs.at(run_id).status; });
  }

  test::TempDir gates;
};

const std::string kLongAnswer = "Monday is free, Tuesday has the dentist at ten.";

// The phrases follow what the child does, poll by poll: a model request,
// then a tool of the files family, a second of the same family (no new
// phrase), then a tool completion of the web family with the tool calls so
// far. A long enough answer is spoken and asked for a card.
TEST_F(VoiceChildHandoff, ProgressFollowsTheChildsModelRequestsAndTools) {
  script({{"scenario", "steps"},
          {"answer", kLongAnswer},
          {"steps", Json::array({gate("start"), {{"model", true}}, gate("g0"), {{"tool", "Read_File"}}, gate("g1"),
                                 {{"tool", "read_file"}}, gate("g2"), {{"tool_done", "web_search"}}, gate("g3")})}});
  auto done = start_handoff("h1", "plan my week");
  const std::string run = only_run();
  wait_session_bound(run);
  open_gate("start");
  wait_progress(1);
  open_gate("g0");
  wait_progress(2);
  open_gate("g1");
  wait_run_events(run, "tool_call", "", 2);
  open_gate("g2");
  wait_progress(3);
  EXPECT_EQ(progress(), (std::vector<Json>{{{"step", "thinking it through"}, {"steps", 0}},
                                           {{"step", "working with files"}, {"steps", 1}},
                                           {{"step", "searching the web"}, {"steps", 2}}}));
  // (The finished run records its tool calls once more; a poll that sees
  // them before the run's end may add a phrase, so nothing is asserted after.)
  open_gate("g3");
  test::get(done);
  const Json result = only_result();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["text"], kLongAnswer);
  test::wait_or_throw([&] { return quick->ops() == std::vector<std::string>{"answer", "card"}; },
                      "the answer card to be asked for");
}

// Tool names take the first family that matches (a drive upload reads as a
// web search, an image maker is not an image viewer); a child without model
// requests never says "thinking it through".
TEST_F(VoiceChildHandoff, ToolNamesTakeTheFirstMatchingFamily) {
  script({{"scenario", "steps"},
          {"answer", "Done."},
          {"steps", Json::array({gate("start"), {{"tool", "google_drive_upload"}}, gate("g0"),
                                 {{"tool", "Read_File"}}, {{"tool", "image_generate"}}, gate("g1")})}});
  auto done = start_handoff("h2", "make me a poster");
  const std::string run = only_run();
  wait_session_bound(run);
  open_gate("start");
  wait_progress(1);
  EXPECT_EQ(progress()[0], (Json{{"step", "searching the web"}, {"steps", 1}}));
  open_gate("g0");
  test::wait_or_throw([&] { return progress().back()["steps"] == 3; }, "the third tool call to be reported");
  EXPECT_EQ(progress().back(), (Json{{"step", "making an image"}, {"steps", 3}}));
  open_gate("g1");
  test::get(done);
  for (const auto& p : progress()) {
    EXPECT_NE(p["step"], "looking at images");
    EXPECT_NE(p["step"], "thinking it through");
  }
  const Json result = only_result();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["text"], "Done.");
  // A short answer gets no card.
  EXPECT_EQ(quick->ops(), std::vector<std::string>{"answer"});
}

// A failing child: the failure the chat shows is what the call hears.
TEST_F(VoiceChildHandoff, AFailingChildsFailureIsWhatTheCallHears) {
  script({{"scenario", "steps"}, {"exit_code", 3}, {"stderr", "the upload tool crashed"},
          {"steps", Json::array({{{"tool", "google_drive_upload"}}})}});
  auto done = start_handoff("f1", "upload the report");
  const std::string run = only_run();
  test::get(done);
  const Json result = only_result();
  EXPECT_EQ(result["ok"], false);
  const auto stored = with_app([&](store::AppStore& app) { return app.chat_runs.at(run); });
  EXPECT_EQ(stored.status, records::ChatRunStatus::failed_visible);
  ASSERT_TRUE(stored.final_message_id.has_value());
  std::string shown;
  for (const auto& m : messages()) {
    if (m.id == *stored.final_message_id) shown = m.content;
  }
  EXPECT_EQ(result["text"], shown);
  EXPECT_NE(shown.find("exit code 3"), std::string::npos) << shown;
}

// A run taken out of the store while its child still works.
TEST_F(VoiceChildHandoff, ARunRemovedFromTheStoreDisappears) {
  script({{"scenario", "steps"}, {"answer", "Too late."}, {"steps", Json::array({gate("g0")})}});
  auto done = start_handoff("v1", "check the mail");
  const std::string run = only_run();
  wait_session_bound(run);
  change_store([run](store::AppStore& app) {
    app.chat_runs.erase(run);
    app.chat_run_events.erase(run);
  });
  test::get(done);
  EXPECT_EQ(only_result(), (Json{{"type", "result"}, {"handoff_id", "v1"}, {"ok", false},
                                 {"session_id", "s1"}, {"text", "Run disappeared"}}));
  open_gate("g0");
}

// A run that outlives the watch: the call hears that it is still tracked,
// and the run goes on to its answer in the chat.
TEST_F(VoiceChildHandoff, ARunOutlivingTheWatchGoesOn) {
  handoff.watch_limit = std::chrono::seconds(0);
  script({{"scenario", "steps"}, {"answer", "Finally done."}, {"steps", Json::array({gate("g0")})}});
  auto done = start_handoff("d1", "a long task");
  const std::string run = only_run();
  test::get(done);
  const Json result = only_result();
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["text"], std::string(kRunStillTracked));
  const auto status = run_status(run);
  EXPECT_TRUE(status == records::ChatRunStatus::queued || status == records::ChatRunStatus::running);
  open_gate("g0");
  test::wait_or_throw([&] { return run_status(run) == records::ChatRunStatus::completed; }, "the run to complete");
  EXPECT_EQ(events_of("result").size(), 1u);
}

// A spoken request that steers a run already under way, with the call's run
// slot free, follows that run from its start: the first poll reports the
// calls the run made before, at once, with the last one's phrase.
TEST_F(VoiceChildHandoff, ASteeredRunsEarlierToolCallsCountFromTheFirstPoll) {
  handoff.watch_limit = std::chrono::seconds(0);
  script({{"scenario", "steps"},
          {"answer", "All three done."},
          {"steps", Json::array({gate("start"), {{"tool", "web_search"}}, {{"tool", "Read_File"}},
                                 {{"tool", "image_generate"}}, gate("g0")})}});
  auto first = start_handoff("a1", "find it, read it and draw it");
  const std::string run = only_run();
  // The first hand-off stops watching at once and frees the run slot.
  test::get(first);
  wait_session_bound(run);
  open_gate("start");
  wait_run_events(run, "tool_call", "", 3);

  test::get(start_handoff("a2", "and make the drawing blue"));
  EXPECT_EQ(progress("a2"), (std::vector<Json>{{{"step", "making an image"}, {"steps", 3}}}));
  std::vector<Json> work;
  for (auto& e : events_of("work")) {
    if (e["handoff_id"] == "a2") work.push_back(e);
  }
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work[0]["state"], "accepted");
  EXPECT_EQ(work[1]["state"], "running");
  EXPECT_EQ(work[1]["run_id"], run);
  open_gate("g0");
}

}  // namespace
}  // namespace ombrel::calls
