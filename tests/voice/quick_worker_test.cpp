// The quick worker's service side against the stand-in's scripted worker:
// starting, routing replies by id, the ready wait, stops, the script file
// and the reaper. The clock is a manual one wherever a verdict would
// otherwise depend on time passing.

#include "voice/quick/quick_worker.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "../tovrin/platform_env.hpp"
#include "embedded/scripts.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/wait.hpp"
#include "voice/vision/vision_probe.hpp"

namespace ombrel::voice {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using MaybeJson = std::optional<Json>;

Json quick_worker_rule(Json play, std::optional<int> times = std::nullopt) {
  Json rule = {{"id", "quick-" + play.dump()},
               {"surface", "interp"},
               {"match", {{"script", {{"contains", "OM_QUICK_FD"}}}}},
               {"do", {{"quick_worker", std::move(play)}}}};
  if (times) rule["times"] = *times;
  return rule;
}

class QuickWorkerService : public ::testing::Test {
 protected:
  QuickWorkerService() : fake_(Json{{"profiles", {{"work", Json::object()}}}}), env_(fake_.env()) {
    env_.env().set("TOVRIN_PROFILE", "work");
  }
  ~QuickWorkerService() override {
    if (workers_) workers_->stop();
    ft::end_fakes(fake_.home());
  }

  void start(core::Clock& clock, Json play = Json::object()) {
    ft::set_rules(fake_.home(), Json::array({quick_worker_rule(std::move(play))}));
    workers_ = std::make_shared<QuickWorkers>(test::shared_layout_from_environment(), context_.executor(), on(clock),
                                              QuickWorkerTimings{});
  }

  std::future<MaybeJson> ask(std::string profile, Json request, core::Clock::Duration limit = 60s) {
    return context_.spawn(workers_->ask_quick_worker(std::move(profile), std::move(request), limit));
  }
  MaybeJson ask_now(std::string profile, Json request, core::Clock::Duration limit = 60s) {
    return test::get(ask(std::move(profile), std::move(request), limit));
  }

  std::vector<Json> worker_starts() {
    std::vector<Json> starts;
    for (auto& call : ft::read_calls(fake_.home(), "interp", "call")) {
      if (call["details"].value("script", "").find("OM_QUICK_FD") != std::string::npos) starts.push_back(call);
    }
    return starts;
  }
  std::vector<Json> requests_seen() { return ft::read_calls(fake_.home(), "quick", "request"); }

  fs::path script_dir() const { return fake_.home().tovrin_home / ".ombrel-voice"; }

  // The workers' context: `clock`, and their lines kept in diag_.
  core::ServiceContext on(core::Clock& clock) {
    return {clock, core::file_system(), core::default_blocking_pool(), diag_, nullptr, nullptr};
  }

  // Outlives the readers, which write to it on the loop below.
  test::CollectedDiag diag_;
  test::ContextThread context_;
  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  core::ManualClock manual_;
  std::shared_ptr<QuickWorkers> workers_;
};

TEST_F(QuickWorkerService, RepliesFindTheirOwnRequestsWhateverTheOrder) {
  start(manual_, {{"ops",
                              {{"answer", {{"delay", 1.0}, {"reply", {{"kind", "answer"}}}}},
                               {"card", {{"reply", {{"kind", "card"}}}}}}}});
  auto slow = ask("kivo", {{"op", "answer"}, {"id", "caller-id"}, {"text", "how tall is the tower"}});
  ASSERT_TRUE(test::wait_until([&] { return requests_seen().size() == 1; }));
  auto quick = ask("kivo", {{"op", "card"}, {"id", "caller-id"}});
  auto card = test::get(quick);
  auto answer = test::get(slow);
  ASSERT_TRUE(card && answer);
  EXPECT_EQ((*card)["kind"], "card");
  EXPECT_EQ((*answer)["kind"], "answer");
  EXPECT_EQ((*answer)["request"]["text"], "how tall is the tower");
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& reply : {*card, *answer}) {
    const std::string id = reply["request"]["id"];
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
  }
  EXPECT_NE((*card)["id"], (*answer)["id"]);

  // One process served both; the default agent's runs without the
  // service's own profile, another profile's with its name.
  ASSERT_TRUE(ask_now("work", {{"op", "card"}}));
  auto starts = worker_starts();
  ASSERT_EQ(starts.size(), 2u);
  const Json& kivo = starts[0]["env"];
  EXPECT_FALSE(kivo.contains("TOVRIN_PROFILE"));
  EXPECT_FALSE(kivo.contains("OM_QUICK_FD"));
  EXPECT_EQ(kivo.value("TOVRIN_ROOT", ""), fake_.home().tovrin_home.string());
  EXPECT_EQ(kivo.value("TOVRIN_HOME", ""), fake_.home().tovrin_home.string());
  EXPECT_EQ(starts[0].value("cwd", ""), fake_.home().install.string());
  EXPECT_EQ(starts[0]["argv"].back(), (script_dir() / "quick_worker.py").string());
  EXPECT_EQ(starts[1]["env"].value("TOVRIN_PROFILE", ""), "work");
  EXPECT_EQ(starts[1]["env"].value("TOVRIN_HOME", ""), fake_.home().profiles.at("work").string());
}

TEST_F(QuickWorkerService, AWorkerThatNeverAnnouncesItselfGivesNoneAfterTheReadyWait) {
  for (const Json& first : {Json("{\"ready\": false}"), Json("not json"), Json("[true]")}) {
    SCOPED_TRACE(first.dump());
    ft::end_fakes(fake_.home());
    start(manual_, {{"announce", false}, {"first_lines", Json::array({first})}});
    const auto before = manual_.mono_now();
    const auto sleepers = manual_.sleeper_count();
    auto pending = ask("kivo", {{"op", "card"}}, 25s);
    // This service's reaper and the ready wait.
    ASSERT_TRUE(test::wait_until([&] { return manual_.sleeper_count() == sleepers + 2; }));
    EXPECT_EQ(manual_.next_deadline(), before + 8s);
    manual_.advance(8s);
    EXPECT_EQ(test::get(pending), std::nullopt);
    EXPECT_TRUE(requests_seen().empty());
    workers_->stop();
  }
}

TEST_F(QuickWorkerService, ALateReplyIsDroppedAndTheWorkerGoesOn) {
  // The answer is written once the test says so, after its deadline.
  const fs::path release = fake_.home().home / "release-answer";
  start(manual_, {{"ops", {{"answer", {{"wait_file", release.string()}, {"reply", {{"kind", "answer"}}}}}}}});
  ASSERT_TRUE(ask_now("kivo", {{"op", "card"}}));
  auto late = ask("kivo", {{"op", "answer"}}, 2s);
  ASSERT_TRUE(test::wait_until([&] { return requests_seen().size() == 2; }));
  manual_.advance(2s);
  EXPECT_EQ(test::get(late), std::nullopt);
  // The late reply reaches the reader after its waiter left; the next
  // request is answered by the same process.
  std::ofstream(release) << "go";
  auto next = ask_now("kivo", {{"op", "card"}});
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["request"]["op"], "card");
  EXPECT_EQ(worker_starts().size(), 1u);
}

TEST_F(QuickWorkerService, AKilledWorkerReleasesEveryWaiterAndIsReplaced) {
  start(manual_, {{"ops", {{"answer", {{"silent", true}}}}}});
  ASSERT_TRUE(ask_now("kivo", {{"op", "card"}}));
  auto first = ask("kivo", {{"op", "answer"}});
  auto second = ask("kivo", {{"op", "answer"}});
  ASSERT_TRUE(test::wait_until([&] { return requests_seen().size() == 3; }));
  const int pid = worker_starts().at(0)["pid"];
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The manual clock never reaches the deadlines: only the stop ends these.
  EXPECT_EQ(test::get(first), std::nullopt);
  EXPECT_EQ(test::get(second), std::nullopt);
  const auto lines = diag_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[voice-quick] worker stopped"), 1) << testing::PrintToString(lines);
  EXPECT_EQ(workers_->ready_worker("kivo"), nullptr);

  ASSERT_TRUE(ask_now("kivo", {{"op", "card"}}));
  EXPECT_EQ(worker_starts().size(), 2u);
}

TEST_F(QuickWorkerService, AFailedWriteMarksTheWorkerDead) {
  // The first worker closes its input after announcing itself.
  ft::set_rules(fake_.home(), Json::array({quick_worker_rule({{"close_stdin", true}}, 1), quick_worker_rule(Json::object())}));
  workers_ = std::make_shared<QuickWorkers>(test::shared_layout_from_environment(), context_.executor(), on(manual_),
                                            QuickWorkerTimings{});
  auto worker = workers_->ensure_quick_worker("kivo");
  ASSERT_TRUE(worker);
  ASSERT_TRUE(test::wait_until([&] { return worker->ready(); }));
  ASSERT_TRUE(test::wait_until([&] { return !ft::read_calls(fake_.home(), "quick", "closed").empty(); }));
  EXPECT_EQ(ask_now("kivo", {{"op", "card"}}), std::nullopt);
  EXPECT_FALSE(worker->alive());
  ASSERT_TRUE(ask_now("kivo", {{"op", "card"}}));
  EXPECT_EQ(worker_starts().size(), 2u);
}

TEST_F(QuickWorkerService, TheScriptIsRewrittenOnlyWhenItDiffers) {
  start(manual_);
  ASSERT_TRUE(workers_->ensure_quick_worker("kivo"));
  const fs::path script = script_dir() / "quick_worker.py";
  auto read = [&] {
    std::ifstream in(script, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(), embedded::quick_worker_script());
  struct stat st {};
  ASSERT_EQ(::stat(script_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(script, old_time);
  ASSERT_TRUE(workers_->ensure_quick_worker("work"));
  EXPECT_EQ(fs::last_write_time(script), old_time);

  std::string changed(embedded::quick_worker_script());
  changed.back() ^= 1;
  std::ofstream(script, std::ios::binary | std::ios::trunc) << changed;
  workers_->stop();
  workers_ = std::make_shared<QuickWorkers>(test::shared_layout_from_environment(), context_.executor(), on(manual_),
                                            QuickWorkerTimings{});
  ASSERT_TRUE(workers_->ensure_quick_worker("kivo"));
  EXPECT_EQ(read(), embedded::quick_worker_script());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(script_dir())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"quick_worker.py"});

  // No worker for a name that is no agent identifier.
  EXPECT_EQ(workers_->ensure_quick_worker("../kivo"), nullptr);
}

TEST_F(QuickWorkerService, AnIdleWorkerIsReapedAtTheFirstSweepAfterTheIdleLimit) {
  start(manual_);
  ASSERT_TRUE(ask_now("kivo", {{"op", "card"}}));
  ASSERT_TRUE(workers_->ready_worker("kivo"));
  const int pid = worker_starts().at(0)["pid"];
  // Sweeps at 60 s steps from the first use; the last use was at its start.
  for (int minute = 1; minute < 20; ++minute) {
    ASSERT_TRUE(test::wait_until([&] { return manual_.sleeper_count() >= 1; }));
    manual_.advance(60s);
    context_.call([] {});
  }
  EXPECT_TRUE(workers_->ready_worker("kivo"));
  ASSERT_TRUE(test::wait_until([&] { return manual_.sleeper_count() >= 1; }));
  manual_.advance(60s);
  ASSERT_TRUE(test::wait_until([&] { return workers_->ready_worker("kivo") == nullptr; }));
  EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(QuickWorkerService, TheRealScriptAnswersOnItsReplyChannel) {
  ft::clear_rules(fake_.home());
  // The manual clock never ends the ready wait or a deadline: a slow start
  // under load is waited for.
  workers_ = std::make_shared<QuickWorkers>(test::shared_layout_from_environment(), context_.executor(), on(manual_),
                                            QuickWorkerTimings{});
  auto sees = ask_now("work", {{"op", "sees_images"}, {"provider", "fake"}, {"model", "fake-model"}});
  ASSERT_TRUE(sees);
  EXPECT_EQ((*sees)["kind"], "sees");
  EXPECT_EQ((*sees)["sees"], true);
  auto asked = ft::module_calls(fake_.home(), "agent.image_routing", "_lookup_supports_vision");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["args"][1], "fake-model");

  // A request for the full agent is handed off without a model call.
  auto answer = ask_now("work", {{"op", "answer"}, {"text", "can you send the report"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["kind"], "hand_off");
  EXPECT_TRUE((*answer)["ms"].is_number_integer());
  EXPECT_TRUE(ft::module_calls(fake_.home(), "agent.auxiliary_client", "call_llm").empty());
  auto unknown = ask_now("work", {{"op", "teleport"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"], "unknown op");
  EXPECT_EQ(worker_starts().size(), 1u);
}

TEST_F(QuickWorkerService, TheVisionProbeAsksAReadyWorkerFirst) {
  auto script_runs = [&] {
    std::size_t n = 0;
    for (auto& call : ft::read_calls(fake_.home(), "interp", "call")) {
      n += call["details"].value("script", "").find("OM_VISION_MODEL") != std::string::npos;
    }
    return n;
  };
  struct Case {
    std::string name;
    Json play;
    bool warm;
    bool expected;
    std::size_t scripts;
  };
  const std::vector<Case> cases = {
      {"sees false", {{"ops", {{"sees_images", {{"reply", {{"kind", "sees"}, {"sees", false}}}}}}}}, true, false, 0},
      {"sees true", {{"ops", {{"sees_images", {{"reply", {{"kind", "sees"}, {"sees", true}}}}}}}}, true, true, 0},
      {"sees yes", {{"ops", {{"sees_images", {{"reply", {{"kind", "sees"}, {"sees", "yes"}}}}}}}}, true, true, 1},
      {"error", {{"ops", {{"sees_images", {{"reply", {{"kind", "error"}, {"error", "x"}}}}}}}}, true, true, 1},
      {"not ready", {{"announce", false}}, false, true, 1},
      {"no worker", Json::object(), false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ft::end_fakes(fake_.home());
    ft::clear_rules(fake_.home());
    start(manual_, c.play);
    const auto started = worker_starts().size();
    if (c.warm) {
      ASSERT_TRUE(ask_now("kivo", {{"op", "card"}}));
    } else if (c.name == "not ready") {
      ASSERT_TRUE(workers_->ensure_quick_worker("kivo"));
      ASSERT_TRUE(test::wait_until([&] { return worker_starts().size() == started + 1; }));
    }
    const auto scripts_before = script_runs();
    const auto starts_before = worker_starts().size();
    bool sees = test::get(context_.spawn(check_model_supports_vision(
        core::default_blocking_pool(), workers_, test::shared_layout_from_environment(), "kivo", "fake", "fake-model", 120s)));
    EXPECT_EQ(sees, c.expected);
    EXPECT_EQ(script_runs() - scripts_before, c.scripts);
    EXPECT_EQ(worker_starts().size(), starts_before);
    workers_->stop();
  }
}

}  // namespace
}  // namespace ombrel::voice
