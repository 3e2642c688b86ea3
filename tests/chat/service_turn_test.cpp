// Service chat turns against the stand-in's `tovrin serve`, and their parts.

#include "chat/agent_service/service_turn.hpp"
#include "chat/route_errors.hpp"
#include "chat/agent_service/service_turn_parts.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <optional>

#include "../tovrin/platform_env.hpp"
#include "approvals/registry.hpp"
#include "chat/texts/failure_report.hpp"
#include "core/time/clock.hpp"
#include "core/text/text.hpp"
#include "runs/cancel_registry.hpp"
#include "runs/events/run_events.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/service_timings.hpp"
#include "support/voice_call.hpp"
#include "support/wait.hpp"
#include "tovrin/service.hpp"
#include "voice/session/live_calls.hpp"
#include "support/service_context.hpp"

namespace ombrel::chat {
namespace {

namespace asio = boost::asio;
namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

struct TurnEvent {
  std::string type;
  Json payload;
};

std::vector<TurnEvent> of_type(const std::vector<TurnEvent>& events, std::string_view type) {
  std::vector<TurnEvent> out;
  for (const auto& e : events) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

std::vector<Json> details(const std::vector<TurnEvent>& events, std::string_view kind) {
  std::vector<Json> out;
  for (const auto& e : of_type(events, "detail")) {
    if (e.payload.value("kind", "") == kind) out.push_back(e.payload);
  }
  return out;
}

std::string streamed_text(const std::vector<TurnEvent>& events) {
  std::string text;
  for (const auto& e : of_type(events, "content_delta")) text += e.payload["delta"].get<std::string>();
  return text;
}

bool has_status(const std::vector<TurnEvent>& events, std::string_view phase) {
  for (const auto& e : of_type(events, "status")) {
    if (e.payload.value("phase", "") == phase) return true;
  }
  return false;
}

Json rpc_rule(const std::string& id, const std::string& method, Json effect, std::optional<int> times = std::nullopt) {
  Json rule{{"id", id}, {"surface", "rpc"}, {"match", {{"method", method}}}, {"do", std::move(effect)}};
  if (times) rule["times"] = *times;
  return rule;
}

Json push_after(const std::string& id, const std::string& method, Json frames) {
  return {{"id", id}, {"surface", "rpc_push"}, {"match", {{"after", method}}}, {"do", {{"frames", std::move(frames)}}}};
}

Json session_event(const std::string& type, Json payload) {
  return {{"event", {{"type", type}, {"session_id", "${session_id}"}, {"payload", std::move(payload)}}}};
}

class ServiceTurnTest : public ::testing::Test {
 protected:
  ServiceTurnTest() : fake_(Json{{"profiles", {{"work", Json::object()}}}}), env_(fake_.env()) {
    old_umask_ = ::umask(022);
  }
  ~ServiceTurnTest() override {
    test::get(ctx_.spawn(supervisor_.stop()));
    ::umask(old_umask_);
  }

  ServiceTurnConfig config() {
    ServiceTurnConfig c;
    c.session_deadline = 10s;
    c.tools_deadline = 5s;
    c.interrupt_deadline = 5s;
    c.idle_limit = 30s;
    c.time_cap = 60s;
    c.heartbeat = 30s;
    c.flush = 20ms;
    c.tick = 50ms;
    c.platform = platform_;
    c.approvals = approvals_;
    return c;
  }

  ServiceTurnRequest request(std::string message, std::optional<std::string> run_id = "r1") {
    ServiceTurnRequest r;
    r.turn.agent_id = "work";
    r.message = std::move(message);
    r.turn.session_id = "chat-1";
    r.turn.run_id = std::move(run_id);
    r.turn.actor = "alice";
    r.route_provider = "fake";
    r.route_model = "fake-model";
    return r;
  }

  // Starts the turn; its events are read once it has ended.
  struct Running {
    std::future<runs::ChatLaunchResult> result;
    std::shared_ptr<runs::RunStream> events;
  };
  Running start(ServiceTurnRequest r, std::optional<ServiceTurnConfig> c = std::nullopt) {
    auto pair = runs::make_run_stream(100000, core::real_clock(), ombrel::core::process_diag_output());
    r.turn.sink = runs::make_run_event_sink(r.turn.run_id, std::move(pair.sender), nullptr, ombrel::core::real_clock());
    return {ctx_.spawn(run_chat_turn_via_service(*chat_, std::move(r), c ? std::move(*c) : config())), pair.receiver};
  }
  std::pair<runs::ChatLaunchResult, std::vector<TurnEvent>> finish(Running running) {
    auto result = test::get(running.result);
    std::vector<TurnEvent> events;
    auto stream = running.events;
    test::get(ctx_.spawn([](std::shared_ptr<runs::RunStream> s, std::vector<TurnEvent>* out) -> asio::awaitable<void> {
      while (auto e = co_await s->receive()) {
        TurnEvent event;
        std::string data;
        for (const auto& [name, value] : e->fields()) {
          if (name == "event") event.type = value;
          if (name == "data") data += (data.empty() ? "" : "\n") + value;
        }
        event.payload = Json::parse(data);
        out->push_back(std::move(event));
      }
    }(stream, &events)));
    return {std::move(result), std::move(events)};
  }
  std::pair<runs::ChatLaunchResult, std::vector<TurnEvent>> run(ServiceTurnRequest r,
                                                            std::optional<ServiceTurnConfig> c = std::nullopt) {
    return finish(start(std::move(r), std::move(c)));
  }

  std::vector<Json> rpc_calls(const std::string& method) {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "rpc", "event")) {
      if (c["details"]["method"] == method) out.push_back(c["details"]);
    }
    return out;
  }
  // Frames our client sent, parsed (answers to the service's requests).
  std::vector<Json> answers() {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "ws", "event")) {
      if (c["details"]["direction"] != "in" || !c["details"].contains("text")) continue;
      auto frame = Json::parse(c["details"]["text"].get<std::string>(), nullptr, false);
      if (frame.is_object() && !frame.contains("method")) out.push_back(frame);
    }
    return out;
  }
  // Moves a turn's ManualClock on by `step` whenever both of the turn's
  // sleepers (its loop and its flush timer) wait on it, until the turn ends.
  static void advance_until_ended(core::ManualClock& clock, Running& running, core::Clock::Duration step) {
    test::wait_or_throw(
        [&] {
          if (running.result.wait_for(0s) == std::future_status::ready) return true;
          if (clock.sleeper_count() >= 2) clock.advance(step);
          return false;
        },
        "the turn's end");
  }
  // Both of the turn's sleepers wait on the clock again.
  static void wait_asleep(const core::ManualClock& clock) {
    test::wait_or_throw([&] { return clock.sleeper_count() >= 2; }, "the turn's loop asleep");
  }
  std::filesystem::path turns_dir() const { return fake_.home().tovrin_home / "ombrel" / "tovrin-service" / "turns"; }
  std::size_t route_count() {
    auto started = test::get(ctx_.spawn(supervisor_.start()));
    if (!started) return 0;
    auto& routes = *(*started)->client.session_routes;
    std::lock_guard lock(routes.mutex);
    return routes.queues.size();
  }
  // Nothing of a turn of chat-1 / run `run_id` is left behind.
  void expect_released(const std::string& run_id) {
    EXPECT_EQ(route_count(), 0u);
    EXPECT_FALSE(chat_->cancels().find("chat-1"));
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(turns_dir(), ec) || std::filesystem::is_empty(turns_dir(), ec));
    EXPECT_FALSE(approvals::run_has_pending_approval(*approvals_, run_id));
    chat_->live_runs().release(run_id);
    EXPECT_EQ(chat_->service_sessions().session_count(), 0u);
    EXPECT_EQ(chat_->service_sessions().route_count(), 0u);
  }

  // The platform as start-up resolves it from the stand-in's environment.
  static std::shared_ptr<tovrin::Platform> make_platform() {
    auto layout = test::shared_layout_from_environment();
    std::string data_dir = test::data_dir_from_environment(*layout);
    return std::make_shared<tovrin::Platform>(tovrin::PlatformConfig{std::move(layout), std::move(data_dir), std::nullopt,
                                                                     test::stand_in_service_timings()},
                                              ombrel::test::service_context_on(core::real_clock()));
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  std::shared_ptr<ChatService> chat_ = test::make_chat_service();
  test::ContextThread ctx_;
  std::shared_ptr<tovrin::Platform> platform_ = make_platform();
  tovrin::ServiceSupervisor& supervisor_ = platform_->agent_service();
  std::shared_ptr<approvals::Registry> approvals_ = std::make_shared<approvals::Registry>(ombrel::core::real_clock());
  mode_t old_umask_ = 0;
};

TEST_F(ServiceTurnTest, ADefaultTurnIsCarriedToItsAnswer) {
  auto [result, events] = run(request("Say hello"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content, "Hello");
  EXPECT_FALSE(result->session_id.empty());
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_EQ(result->tool_calls[0].name, "terminal");
  EXPECT_EQ(result->tool_calls[0].result, "total 0");
  EXPECT_EQ(result->execution_details, "tool: terminal (100 ms)");
  EXPECT_FALSE(result->reasoning);

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().type, "status");
  EXPECT_EQ(events.front().payload["phase"], "starting");
  EXPECT_EQ(events.front().payload["message"], "Sending to Tovrin…");
  EXPECT_EQ(events.front().payload["transport"], "tovrin_service");
  EXPECT_EQ(events.front().payload["idle_timeout_seconds"], 30);
  EXPECT_TRUE(has_status(events, "running"));
  EXPECT_EQ(streamed_text(events), "Hello");
  ASSERT_EQ(details(events, "native_session_bound").size(), 1u);
  EXPECT_EQ(details(events, "native_session_bound")[0]["session_id"], result->session_id);
  EXPECT_EQ(details(events, "model_observed").size(), 1u);
  ASSERT_EQ(of_type(events, "tool_call").size(), 1u);
  EXPECT_EQ(of_type(events, "tool_call")[0].payload["result"], nullptr);
  ASSERT_EQ(details(events, "agent_run_complete").size(), 1u);
  const Json complete = details(events, "agent_run_complete")[0];
  EXPECT_EQ(complete["session_id"], result->session_id);
  EXPECT_EQ(complete["provider"], "fake");
  EXPECT_EQ(events.back().type, "detail");
  EXPECT_EQ(events.back().payload["kind"], "agent_run_complete");

  auto created = rpc_calls("session.create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["params"], (Json{{"profile", "work"}, {"source", "ombrel"}}));
  auto submitted = rpc_calls("prompt.submit");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0]["params"]["text"], "Say hello");
  EXPECT_EQ(submitted[0]["params"]["profile"], "work");

  // The binding outlives the turn until its run is released.
  EXPECT_EQ(chat_->service_sessions().session_count(), 1u);
  expect_released("r1");
}

TEST_F(ServiceTurnTest, SessionBindingTable) {
  // A first turn binds a new session; the same run's next turn reuses it.
  auto first = run(request("one")).first;
  ASSERT_TRUE(first) << first.error().message;
  const std::string native = first->session_id;
  auto again = request("two");
  again.resume_session_id = native;
  auto second = run(again).first;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->session_id, native);
  EXPECT_EQ(rpc_calls("session.create").size(), 1u);
  EXPECT_EQ(rpc_calls("session.resume").size(), 0u);

  // A later run resumes the stored session once.
  chat_->live_runs().release("r1");
  auto later = request("three", "r2");
  later.resume_session_id = native;
  auto third = run(later).first;
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->session_id, native);
  ASSERT_EQ(rpc_calls("session.resume").size(), 1u);
  EXPECT_EQ(rpc_calls("session.resume")[0]["params"],
            (Json{{"profile", "work"}, {"session_id", native}, {"source", "ombrel"}}));
  EXPECT_EQ(rpc_calls("session.create").size(), 1u);
  chat_->live_runs().release("r2");

  // An unknown session, and a resume answer without a session id, start a new one.
  for (bool without_id : {false, true}) {
    if (without_id) ft::set_rules(fake_.home(), Json::array({rpc_rule("resume", "session.resume", {{"result", {{"ok", true}}}})}));
    auto unknown = request("four", "r3");
    unknown.resume_session_id = without_id ? native : std::string("20200101_000000_feedfeedfeed");
    testing::internal::CaptureStderr();
    auto fourth = run(unknown).first;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fourth) << fourth.error().message;
    EXPECT_NE(fourth->session_id, *unknown.resume_session_id);
    EXPECT_EQ(err.find("starting a new session") != std::string::npos, !without_id) << err;
    chat_->live_runs().release("r3");
  }
  EXPECT_EQ(rpc_calls("session.create").size(), 3u);

  // session.create failures end the turn before anything is registered.
  struct Case {
    Json effect;
    std::string message;
  };
  for (const Case& c : {Case{{{"error", {{"code", -32603}, {"message", "no room"}}}}, "Tovrin could not start a session: no room"},
                        Case{{{"result", {{"session_id", "svc-x"}}}}, "Tovrin started a session without an id"}}) {
    ft::set_rules(fake_.home(), Json::array({rpc_rule("create", "session.create", c.effect)}));
    auto [failed, events] = run(request("five", "r4"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(chat::kChatErrors.status(failed.error().code), 502);
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_TRUE(details(events, "agent_run_error").empty());
    expect_released("r4");
  }

  // A created session without a service session id goes on, caching nothing.
  ft::set_rules(fake_.home(),
                Json::array({rpc_rule("create", "session.create", {{"result", {{"stored_session_id", "20240101_000000_abcdefabcdef"}}}})}));
  auto bare = run(request("six", "r5")).first;
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->session_id, "20240101_000000_abcdefabcdef");
  EXPECT_EQ(chat_->service_sessions().session_count(), 0u);
  expect_released("r5");
}

TEST_F(ServiceTurnTest, ModelSwitchTable) {
  auto with_route = [&](std::string provider, std::string model, std::optional<std::string> resume) {
    auto r = request("hi");
    r.requested_provider = std::move(provider);
    r.requested_model = std::move(model);
    r.resume_session_id = std::move(resume);
    return run(r).first;
  };
  // A created session has the route it was created with.
  auto first = with_route("p1", "m1", std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(rpc_calls("session.create")[0]["params"]["model"], "m1");
  EXPECT_EQ(rpc_calls("config.set").size(), 0u);
  const std::string native = first->session_id;

  ASSERT_TRUE(with_route("p1", "m2", native));
  ASSERT_EQ(rpc_calls("config.set").size(), 1u);
  Json set = rpc_calls("config.set")[0]["params"];
  EXPECT_EQ(set["value"], "m2 --provider p1");
  EXPECT_EQ(set["key"], "model");
  EXPECT_EQ(set["scope"], "session");
  EXPECT_EQ(set["confirm_expensive_model"], true);
  ASSERT_TRUE(with_route("p1", "m2", native));  // the same pair again
  ASSERT_TRUE(with_route("p1", " ", native));   // a provider alone
  EXPECT_EQ(rpc_calls("config.set").size(), 1u);

  // Names that would read as more words or an option never reach the service.
  for (auto [provider, model] : {std::pair{"p1", "m2 --yolo"}, std::pair{"-p", "m3"}, std::pair{"p1", "-m"}}) {
    auto refused = with_route(provider, model, native);
    ASSERT_FALSE(refused);
    EXPECT_EQ(chat::kChatErrors.status(refused.error().code), 502);
    EXPECT_EQ(refused.error().message,
              std::string("Tovrin could not switch to ") + provider + "/" + model + ": invalid provider or model name");
  }
  EXPECT_EQ(rpc_calls("config.set").size(), 1u);

  ft::set_rules(fake_.home(), Json::array({rpc_rule("set", "config.set", {{"error", {{"code", 1}, {"message", "unknown model"}}}})}));
  auto failed = with_route("p2", "m4", native);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Tovrin could not switch to p2/m4: unknown model");
  expect_released("r1");
}

TEST_F(ServiceTurnTest, SlashCommands) {
  struct Case {
    std::string message;
    std::optional<SlashCommand> command;
  };
  for (const Case& c : {Case{"/usr/local/bin/tool --help", std::nullopt}, Case{"  /compact now ", SlashCommand{"compact", "now"}},
                        Case{"/model\u3000gpt  x ", SlashCommand{"model", "gpt  x"}}, Case{"/", std::nullopt},
                        Case{"hi /compact", std::nullopt}, Case{"/help", SlashCommand{"help", ""}}}) {
    auto got = parse_service_slash_command(c.message);
    ASSERT_EQ(got.has_value(), c.command.has_value()) << c.message;
    if (got) {
      EXPECT_EQ(got->name, c.command->name);
      EXPECT_EQ(got->arg, c.command->arg);
    }
  }

  auto path = run(request("/usr/local/bin/tool --help")).first;
  ASSERT_TRUE(path);
  EXPECT_EQ(rpc_calls("command.dispatch").size(), 0u);
  EXPECT_EQ(rpc_calls("prompt.submit").back()["params"]["text"], "/usr/local/bin/tool --help");

  auto [exec, events] = run(request("  /compact now "));
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->content, "ran /compact now");
  ASSERT_EQ(rpc_calls("command.dispatch").size(), 1u);
  EXPECT_EQ(rpc_calls("command.dispatch")[0]["params"]["name"], "compact");
  EXPECT_EQ(rpc_calls("command.dispatch")[0]["params"]["arg"], "now");
  EXPECT_EQ(rpc_calls("prompt.submit").size(), 1u);
  EXPECT_FALSE(has_status(events, "running"));
  EXPECT_TRUE(details(events, "agent_run_complete").empty());

  ASSERT_TRUE(run(request("/send the rest")).first);
  EXPECT_EQ(rpc_calls("prompt.submit").back()["params"]["text"], "expanded: the rest");
  ASSERT_TRUE(run(request("/unknown x")).first);
  EXPECT_EQ(rpc_calls("prompt.submit").back()["params"]["text"], "/unknown x");
  expect_released("r1");
}

TEST_F(ServiceTurnTest, FailureTable) {
  struct Case {
    std::string name;
    Json rules;
    std::uint16_t status;
    std::string message;
    bool finished;  // the finish ran: an agent_run_error detail
  };
  const Json no_play = rpc_rule("submit", "prompt.submit", {{"result", {{"ok", true}}}});
  const std::vector<Case> cases{
      {"image", Json::array({rpc_rule("img", "image.attach", {{"error", {{"code", 1}, {"message", "too big"}}}})}), 502,
       "Tovrin could not attach an image: too big", false},
      {"submit", Json::array({rpc_rule("submit", "prompt.submit", {{"error", {{"code", 1}, {"message", "busy"}}}})}), 502,
       "Tovrin did not accept the message: busy", false},
      // A refusal: no reply is coming, so the turn ends at once rather than
      // at the idle limit.
      {"refused", Json::array({rpc_rule("submit", "prompt.submit", {{"result", {{"ok", false}, {"error", "queue full"}}}})}),
       502, "Tovrin did not accept the message: queue full", false},
      {"refused without a reason", Json::array({rpc_rule("submit", "prompt.submit", {{"result", {{"ok", false}}}})}), 502,
       "Tovrin did not accept the message: the service refused it", false},
      {"error event", Json::array({no_play, push_after("p", "prompt.submit", Json::array({session_event("error", {{"message", "model overloaded"}})}))}),
       502, "model overloaded", true},
      {"error event without text", Json::array({no_play, push_after("p", "prompt.submit", Json::array({session_event("error", Json::array())}))}),
       502, "Tovrin reported an error", true},
      {"failed completion", Json::array({no_play, push_after("p", "prompt.submit", Json::array({session_event("message.complete", {{"status", "error"}})}))}),
       502, "Tovrin could not finish the reply", true},
      {"failure reason", Json::array({no_play, push_after("p", "prompt.submit", Json::array({session_event("message.complete", {{"status", "error"}, {"failure_reason", "quota"}})}))}),
       502, "quota", true},
      {"closed", Json::array({no_play, push_after("p", "prompt.submit", Json::array({Json{{"close", 1000}}}))}), 502,
       "The Tovrin service stopped during the reply.", true},
      {"idle", Json::array({no_play}), 504, "Tovrin stopped responding for 1s.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ft::set_rules(fake_.home(), c.rules);
    auto cfg = config();
    cfg.idle_limit = 1s;
    auto r = request("hi");
    r.image_paths = {"/tmp/picture.png"};
    r.quick_conversations = true;  // turn files exist from the prompt on
    auto [result, events] = run(r, cfg);
    ASSERT_FALSE(result);
    EXPECT_EQ(chat::kChatErrors.status(result.error().code), c.status);
    EXPECT_EQ(result.error().message, c.message);
    auto errors = details(events, "agent_run_error");
    EXPECT_EQ(errors.size(), c.finished ? 1u : 0u);
    if (c.finished) {
      EXPECT_EQ(errors[0]["source"], "tovrin_service");
      EXPECT_EQ(errors[0]["message"], render_process_failure(result.error()));
    }
    expect_released("r1");
  }
  EXPECT_FALSE(rpc_calls("session.interrupt").empty());  // the idle limit

  // A service that cannot start.
  auto cfg = config();
  cfg.start_service = []() -> asio::awaitable<tovrin::ServiceStart> { co_return std::unexpected(std::string("no free loopback port: x")); };
  auto [result, events] = run(request("hi"), cfg);
  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 503);
  EXPECT_EQ(result.error().message, "no free loopback port: x");
  ASSERT_EQ(details(events, "agent_process_error").size(), 1u);
  EXPECT_EQ(details(events, "agent_process_error")[0]["source"], "tovrin_service");
}

// A reply the service takes minutes to give, with no event meanwhile: the
// run is touched all the while on the turn's clock, so it stays live for as
// long as the request waits (and only that long).
TEST_F(ServiceTurnTest, AWaitOnTheServiceKeepsTheRunLive) {
  ft::set_rules(fake_.home(), Json::array({rpc_rule("silent", "tools.list", {{"never", true}})}));
  auto started = test::get(ctx_.spawn(supervisor_.start()));
  ASSERT_TRUE(started) << started.error();
  core::ManualClock clock;
  runs::LiveRunRegistry live;
  ServiceTurn turn;
  turn.service = *started;
  turn.turn.run_id = "r1";
  turn.live_runs = &live;
  turn.clock = &clock;
  turn.live_tick = 1s;
  turn.diag = &core::process_diag_output();
  auto reply = ctx_.spawn(turn_request(turn, "tools.list", Json{{"session_id", "s"}}, 120s));
  for (int minute = 0; minute < 10; ++minute) {
    test::wait_or_throw([&] { return clock.sleeper_count() >= 1; }, "the wait's touch");
    clock.advance(1min);
  }
  test::wait_or_throw([&] { return clock.sleeper_count() >= 1; }, "the wait's touch");
  EXPECT_TRUE(live.is_live("r1", clock));
  // The service goes away: the request ends, and so do its touches.
  test::get(ctx_.spawn(supervisor_.stop()));
  auto answered = test::get(reply);
  EXPECT_FALSE(answered);
  EXPECT_EQ(clock.sleeper_count(), 0u);
  clock.advance(2min);
  EXPECT_FALSE(live.is_live("r1", clock));
}

TEST_F(ServiceTurnTest, ALongReplyStreamsWhole) {
  // Run-event payloads are bounded; the pending text goes out in pieces.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "\u00e9\"";
  ft::set_rules(fake_.home(),
                Json::array({rpc_rule("submit", "prompt.submit", {{"result", {{"ok", true}}}}),
                             push_after("p", "prompt.submit",
                                        Json::array({session_event("message.delta", {{"text", text}}),
                                                     session_event("message.complete", Json::object())}))}));
  auto cfg = config();
  cfg.flush = 10s;
  auto [result, events] = run(request("long"), cfg);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content, text);
  EXPECT_EQ(streamed_text(events), text);
  EXPECT_GT(of_type(events, "content_delta").size(), 1u);
  expect_released("r1");
}

TEST_F(ServiceTurnTest, AStopInterruptsTheServiceAndFlushesWhatCame) {
  auto cfg = config();
  cfg.flush = 10s;  // nothing streams before the finish
  cfg.heartbeat = 200ms;
  auto running = start(request("Say hello [[fake:hold=20]]"), cfg);
  test::wait_or_throw([&] { return !rpc_calls("prompt.submit").empty(); }, "the prompt");
  // The default turn's deltas come at once; the completion is held back.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(chat_->cancels().request_stop("chat-1"));
  auto [result, events] = finish(std::move(running));
  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 408);
  EXPECT_EQ(result.error().message, "explicit_stop: agent process cancelled by user");
  EXPECT_EQ(streamed_text(events), "Hello");
  auto beats = of_type(events, "heartbeat");
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.back().payload["last_activity_source"], "tool.complete");
  EXPECT_EQ(beats[0].payload["transport"], "tovrin_service");
  EXPECT_EQ(beats[0].payload["idle_timeout_seconds"], 30);
  ASSERT_EQ(rpc_calls("session.interrupt").size(), 1u);
  EXPECT_EQ(rpc_calls("session.interrupt")[0]["params"]["profile"], "work");
  expect_released("r1");
}

TEST_F(ServiceTurnTest, ApprovalsWaitForTheirOperator) {
  const Json no_play = rpc_rule("submit", "prompt.submit", {{"result", {{"ok", true}}}});
  auto approval = [](Json id, Json params) {
    params["session_id"] = "${session_id}";
    return Json{{"request", {{"id", std::move(id)}, {"method", "approval"}, {"params", std::move(params)}}}};
  };
  ft::set_rules(fake_.home(),
                Json::array({no_play, push_after("p", "prompt.submit",
                                                 Json::array({approval(42, {{"request_id", "42"}, {"tool_name", "terminal"}, {"command", "rm -rf build"}}),
                                                              approval("dup", {{"request_id", "42"}}),
                                                              Json{{"request", {{"id", "q"}, {"method", "confirm"}, {"params", {{"session_id", "${session_id}"}}}}}}}))}));
  core::ManualClock clock;
  auto cfg = config();
  cfg.clock = &clock;
  cfg.idle_limit = 1s;
  cfg.time_cap = 4s;
  auto running = start(request("go"), cfg);
  test::wait_or_throw([&] { return answers().size() >= 2; }, "the refusals");
  auto pending = approvals::list_approvals(*approvals_, "alice", std::string_view("chat-1"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].approval_id, "svc-r1-42");
  EXPECT_EQ(pending[0].label, "Allow terminal?");
  EXPECT_EQ(pending[0].description, "rm -rf build");
  EXPECT_EQ(pending[0].profile, "work");
  Json refusals = answers();
  EXPECT_EQ(refusals, (Json{{{"id", "dup"}, {"jsonrpc", "2.0"}, {"result", {{"choice", "deny"}}}},
                            {{"error", {{"code", 4004}, {"message", "Ombrel cannot answer this question here."}}}, {"id", "q"}, {"jsonrpc", "2.0"}}}))
      << refusals.dump();

  // The idle limit waits for the operator; the cap does not.
  advance_until_ended(clock, running, 1s);
  auto [result, events] = finish(std::move(running));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The reply ran past its time limit.");
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 504);
  ASSERT_EQ(of_type(events, "approval.pending").size(), 1u);
  EXPECT_EQ(of_type(events, "approval.pending")[0].payload["approval_id"], "svc-r1-42");
  bool awaiting = false;
  for (const auto& e : of_type(events, "status")) {
    if (e.payload["phase"] == "awaiting_approval") {
      awaiting = true;
      EXPECT_EQ(e.payload["approval_id"], "svc-r1-42");
      EXPECT_EQ(e.payload["message"], "Approval required before Tovrin can continue.");
    }
  }
  EXPECT_TRUE(awaiting);
  // Cancelled at the finish: deciding now sends nothing.
  auto late = approvals::apply_approval_decision(*approvals_, "alice", "svc-r1-42", "work", "chat-1", "r1", approvals::ApprovalDecision::approve);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, approvals::ApprovalStatus::cancelled);
  EXPECT_EQ(answers().size(), 2u);
  expect_released("r1");

  // Approving answers once; the turn then ends at the idle limit.
  ft::set_rules(fake_.home(), Json::array({no_play, push_after("p", "prompt.submit", Json::array({approval(7, {{"request_id", "7"}})}))}));
  cfg.time_cap = 60s;
  running = start(request("go", "r2"), cfg);
  test::wait_or_throw([&] { return approvals::run_has_pending_approval(*approvals_, "r2"); }, "the approval");
  wait_asleep(clock);
  clock.advance(1500ms);  // past the idle limit while the approval waits
  wait_asleep(clock);
  auto decided = approvals::apply_approval_decision(*approvals_, "alice", "svc-r2-7", "work", "chat-1", "r2", approvals::ApprovalDecision::approve);
  ASSERT_TRUE(decided) << decided.error().text();
  auto second = approvals::apply_approval_decision(*approvals_, "alice", "svc-r2-7", "work", "chat-1", "r2", approvals::ApprovalDecision::deny);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, approvals::ApprovalStatus::approved);
  advance_until_ended(clock, running, 1s);
  auto idle = finish(std::move(running)).first;
  ASSERT_FALSE(idle);
  EXPECT_EQ(chat::kChatErrors.status(idle.error().code), 504);
  EXPECT_EQ(answers().back(), (Json{{"id", 7}, {"jsonrpc", "2.0"}, {"result", {{"choice", "once"}}}}));
  EXPECT_EQ(answers().size(), 3u);
  expect_released("r2");

  // Without a run the service is told no at once, and nothing is shown.
  running = start(request("go", std::nullopt), cfg);
  test::wait_or_throw([&] { return answers().size() == 4; }, "the denial");
  EXPECT_EQ(answers().back(), (Json{{"id", 7}, {"jsonrpc", "2.0"}, {"result", {{"choice", "deny"}}}}));
  advance_until_ended(clock, running, 1s);
  auto [anonymous, quiet] = finish(std::move(running));
  EXPECT_FALSE(anonymous);
  EXPECT_TRUE(of_type(quiet, "approval.pending").empty());
  EXPECT_EQ(chat_->service_sessions().session_count(), 0u);
}

TEST_F(ServiceTurnTest, TurnContextFiles) {
  auto quick = request("hi");
  quick.quick_conversations = true;
  auto [result, events] = run(quick);
  ASSERT_TRUE(result) << result.error().message;
  auto seen = ft::read_calls(fake_.home(), "turn_files", "event");
  ASSERT_EQ(seen.size(), 1u);
  Json files = seen[0]["details"];
  EXPECT_EQ(files["dir_mode"], "700");
  ASSERT_EQ(files["files"].size(), 2u);
  const std::string service_id = rpc_calls("prompt.submit")[0]["params"]["session_id"];
  for (const std::string& id : {service_id, result->session_id}) {
    const Json& file = files["files"][id + ".json"];
    EXPECT_EQ(file["mode"], "600");
    Json value = Json::parse(file["text"].get<std::string>());
    EXPECT_TRUE(value["expires"].is_number_integer());
    value.erase("expires");
    EXPECT_EQ(value, (Json{{"hide_tools", Json::array()}, {"note", ""}, {"quick", true}, {"voice", nullptr}}));
  }
  EXPECT_TRUE(rpc_calls("tools.list").empty());
  EXPECT_TRUE(std::filesystem::is_empty(turns_dir()));

  // A plain turn writes nothing.
  ASSERT_TRUE(run(request("plain")).first);
  seen = ft::read_calls(fake_.home(), "turn_files", "event");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1]["details"]["files"].empty());

  // A voice turn hides the listed tools and goes out on the voice surface.
  auto voice = request("hi");
  voice.context_text = "caller is driving";
  ASSERT_TRUE(run(voice).first);
  ASSERT_EQ(rpc_calls("tools.list").size(), 1u);
  Json submit = rpc_calls("prompt.submit").back()["params"];
  EXPECT_EQ(submit["surface"], "voice-live");
  EXPECT_EQ(submit["voice_context"], "caller is driving");
  seen = ft::read_calls(fake_.home(), "turn_files", "event");
  Json voice_file = Json::parse(seen.back()["details"]["files"].begin().value()["text"].get<std::string>());
  EXPECT_EQ(voice_file["hide_tools"], (Json{"browser_open", "browser_click"}));
  EXPECT_EQ(voice_file["quick"], true);
  EXPECT_EQ(voice_file["voice"], nullptr);  // no live call for the run

  // With a live call of the run's operator, the file carries a grant for the
  // voice route, honoured only while the turn lasts.
  // The feature switch on: a service whose voice calls were built with it.
  chat_ = std::make_shared<ChatService>(chat_->context(), chat_->store(), std::make_shared<voice::Calls>(true), chat_->config(),
                                        ChatLaunchDeps{});
  platform_->record_own_api_port(18080);
  auto call = test::make_voice_call("alice", "chat-1", "work");
  {
    std::lock_guard lock(chat_->voice().live_calls().mutex);
    chat_->voice().live_calls().calls["r1"] = call;
  }
  ASSERT_TRUE(run(voice).first);
  {
    std::lock_guard lock(chat_->voice().live_calls().mutex);
    chat_->voice().live_calls().calls.erase("r1");
  }
  seen = ft::read_calls(fake_.home(), "turn_files", "event");
  Json granted = Json::parse(seen.back()["details"]["files"].begin().value()["text"].get<std::string>());
  const std::string grant = granted["voice"]["grant"];
  EXPECT_EQ(grant.size(), 64u);
  EXPECT_EQ(granted["voice"]["url"], "http://127.0.0.1:18080/api/voice/service-action");
  {
    std::lock_guard lock(chat_->voice().grants().mutex);
    EXPECT_FALSE(chat_->voice().grants().calls.contains(grant));
  }
  expect_released("r1");
}

TEST(ServiceTurnParts, ContextTextAndIds) {
  EXPECT_EQ(turn_context_text(true, {}, std::nullopt, 8080, 1000),
            R"({"expires":22600,"hide_tools":[],"note":"","quick":true,"voice":null})");
  EXPECT_EQ(turn_context_text(true, {"a"}, std::string("ab"), 9000, -5),
            R"({"expires":21600,"hide_tools":["a"],"note":"","quick":true,"voice":{"grant":"ab","url":"http://127.0.0.1:9000/api/voice/service-action"}})");
  for (auto [id, ok] : {std::pair{"abc.def", false}, std::pair{"", false}, std::pair{"a/b", false},
                        std::pair{"20240101_000000_abc-DEF", true}}) {
    EXPECT_EQ(is_turn_file_id(id), ok) << id;
  }
  Json listed = Json::parse(R"({"toolsets":[{"name":"browser","tools":["browser_open",7,"browser_click"]},
                                            {"name":"web","tools":["search"]},"junk",{"name":"a2a","tools":"x"}]})");
  EXPECT_EQ(service_tool_names(listed), (std::vector<std::string>{"browser_open", "browser_click"}));
}

// The event mapping, driven directly.
class EventMapping : public ::testing::Test {
 protected:
  EventMapping() {
    auto pair = runs::make_run_stream(10000, core::real_clock(), ombrel::core::process_diag_output());
    stream_ = pair.receiver;
    turn_.turn.sink = runs::make_run_event_sink(std::nullopt, std::move(pair.sender), nullptr, ombrel::core::real_clock());
    turn_.service_session_id = "s1";
    turn_.diag = &core::process_diag_output();
  }
  TurnStep map(std::string type, Json payload) {
    return test::get(ctx_.spawn(map_service_event(turn_, tovrin::ServiceEvent{std::move(type), "s1", std::move(payload)})));
  }
  std::vector<TurnEvent> drain() {
    std::vector<TurnEvent> out;
    while (true) {
      auto e = test::get(
          ctx_.spawn([](std::shared_ptr<runs::RunStream> s) -> asio::awaitable<std::optional<http::SseEvent>> {
            if (s->is_closed()) co_return std::nullopt;
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, 50ms);
            auto got = co_await (s->receive() || timer.async_wait(asio::use_awaitable));
            if (got.index() == 0) co_return std::get<0>(got);
            co_return std::nullopt;
          }(stream_)));
      if (!e) return out;
      TurnEvent event;
      std::string data;
      for (const auto& [name, value] : e->fields()) {
        if (name == "event") event.type = value;
        if (name == "data") data += value;
      }
      event.payload = Json::parse(data);
      out.push_back(std::move(event));
    }
  }
  test::ContextThread ctx_;
  ServiceTurn turn_;
  std::shared_ptr<runs::RunStream> stream_;
};

TEST_F(EventMapping, RepliesAndRoutes) {
  map("message.delta", {{"text", "Hel"}});
  map("message.delta", {{"text", "lo"}});
  map("message.interim", {{"text", "!"}, {"already_streamed", true}});
  map("message.delta", {{"text", 5}});
  EXPECT_EQ(turn_.state.pending_content, "Hello");
  EXPECT_TRUE(std::holds_alternative<TurnSucceeded>(map("message.complete", Json::object())));
  EXPECT_EQ(turn_.state.reply, "Hello");
  map("message.interim", {{"text", "?"}, {"already_streamed", "true"}});
  EXPECT_EQ(turn_.state.reply, "Hello?");
  map("message.complete", {{"text", "Hi"}, {"reasoning", "  "}});
  EXPECT_EQ(turn_.state.reply, "Hi");
  EXPECT_EQ(turn_.state.reasoning, "");

  map("session.info", {{"provider", "p"}, {"model", "m"}});
  map("session.info", {{"provider", "p"}, {"model", "m"}});
  map("session.info", {{"provider", "p"}, {"model", ""}});
  map("session.info", {{"provider", "q"}, {"model", "m"}});
  map("status.update", {{"text", "thinking"}});
  map("status.update", Json::array());
  auto events = drain();
  EXPECT_EQ(details(events, "model_observed").size(), 2u);
  ASSERT_EQ(details(events, "service_status").size(), 1u);
  EXPECT_EQ(details(events, "service_status")[0]["message"], "thinking");

  auto error = map("error", {{"message", "boom"}});
  ASSERT_TRUE(std::holds_alternative<core::Error>(error));
  EXPECT_EQ(std::get<core::Error>(error).message, "boom");
  auto failed = map("message.complete", {{"error", "bad"}, {"text", "ignored"}});
  EXPECT_EQ(std::get<core::Error>(failed).message, "bad");
  EXPECT_TRUE(std::holds_alternative<TurnContinues>(map("message.complete.later", Json::object())));
}

TEST_F(EventMapping, ToolEvents) {
  map("tool.start", {{"tool_id", "t1"}, {"name", "terminal"}, {"args", {{"command", "ls"}}}});
  std::string long_result;
  for (int i = 0; i < 5000; ++i) long_result += "\u00e9";
  map("tool.complete", {{"tool_id", "t1"}, {"name", "other"}, {"result_text", long_result}, {"duration_s", 1.25}});
  map("tool.complete", {{"tool_id", "t2"}, {"summary", "done"}, {"args", {1, 2}}});
  map("tool.complete", {{"tool_id", "t3"}, {"name", "x"}, {"duration_s", -3}});
  ASSERT_EQ(turn_.state.tool_calls.size(), 3u);
  EXPECT_EQ(turn_.state.tool_calls[0].name, "terminal");
  EXPECT_EQ(turn_.state.tool_calls[0].arguments, (Json{{"command", "ls"}}));
  EXPECT_EQ(core::count_scalars(*turn_.state.tool_calls[0].result), 4000u);
  EXPECT_EQ(turn_.state.tool_calls[1].name, "tool");
  EXPECT_EQ(turn_.state.tool_calls[1].arguments, (Json{1, 2}));
  EXPECT_EQ(turn_.state.tool_calls[1].result, "done");
  EXPECT_EQ(turn_.state.execution_lines,
            (std::vector<std::string>{"tool: other (1250 ms)", "tool: tool", "tool: x (0 ms)"}));
  auto events = drain();
  ASSERT_EQ(of_type(events, "tool_call").size(), 1u);
  EXPECT_EQ(of_type(events, "tool_call")[0].payload,
            (Json{{"arguments", {{"command", "ls"}}}, {"id", "t1"}, {"name", "terminal"}, {"result", nullptr}}));
  auto results = of_type(events, "tool_result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(core::count_scalars(results[0].payload["result"].get<std::string>()), 4000u);
  auto complete = details(events, "tool_complete");
  ASSERT_EQ(complete.size(), 3u);
  EXPECT_EQ(complete[0]["duration_ms"], 1250);
  EXPECT_EQ(complete[1]["duration_ms"], nullptr);
}

TEST(ServiceSessionMapsTest, EntriesGoWithTheirRun) {
  auto chat = test::make_chat_service();
  auto& maps = chat->service_sessions();
  maps.store_session(1000, "native-a", "svc-a", std::string("run-a"));
  maps.store_route(1000, "svc-a", {"p", "m"}, std::string("run-a"));
  maps.store_session(1000, "native-b", "svc-b", std::nullopt);
  EXPECT_EQ(maps.find_session(1000, "native-a", std::string("run-b")), "svc-a");  // now run-b's
  chat->live_runs().release("run-a");
  EXPECT_EQ(maps.session_count(), 2u);
  EXPECT_EQ(maps.route_count(), 0u);
  chat->live_runs().release("run-b");
  EXPECT_EQ(maps.session_count(), 1u);
  maps.release_unowned(1000, "native-b", "svc-b");
  EXPECT_EQ(maps.session_count(), 0u);
  // A new port's entry drops the old port's.
  maps.store_session(1000, "n", "s", std::nullopt);
  maps.store_session(2000, "n", "s2", std::nullopt);
  EXPECT_EQ(maps.session_count(), 1u);
  EXPECT_FALSE(maps.find_session(1000, "n", std::nullopt));
}

TEST_F(ServiceTurnTest, ACancelledTurnLeavesNothingBehind) {
  auto r = request("hi [[fake:hold=20]]");
  r.quick_conversations = true;
  auto pair = runs::make_run_stream(100000, core::real_clock(), ombrel::core::process_diag_output());
  r.turn.sink = runs::make_run_event_sink(r.turn.run_id, std::move(pair.sender), nullptr, ombrel::core::real_clock());
  // The turn is cancelled once it is under way (its prompt sent), when the
  // test fires the stopper.
  struct Stopper {
    std::optional<asio::steady_timer> timer;
  };
  auto stopper = std::make_shared<Stopper>();
  auto outcome = ctx_.spawn(
      [](std::shared_ptr<ChatService> chat, ServiceTurnRequest req, ServiceTurnConfig cfg,
         std::shared_ptr<Stopper> stopper) -> asio::awaitable<bool> {
        stopper->timer.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        auto got = co_await (run_chat_turn_via_service(*chat, std::move(req), std::move(cfg)) ||
                             stopper->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec)));
        co_return got.index() == 1;
      }(chat_, std::move(r), config(), stopper));
  test::wait_or_throw([&] { return !rpc_calls("prompt.submit").empty(); }, "the prompt");
  EXPECT_TRUE(test::wait_until([&] { return chat_->cancels().find("chat-1") != nullptr; }));
  ctx_.call([&] { stopper->timer->cancel(); });
  EXPECT_TRUE(test::get(outcome));
  expect_released("r1");
}

TEST_F(ServiceTurnTest, ALaggingSubscriptionSkipsWhatItLostAndGoesOn) {
  ft::set_rules(fake_.home(), Json::array({rpc_rule("submit", "prompt.submit", {{"result", {{"ok", true}}}})}));
  auto running = start(request("burst"));
  test::wait_or_throw([&] { return !rpc_calls("prompt.submit").empty(); }, "the prompt");
  auto service = test::get(ctx_.spawn(supervisor_.start()));
  ASSERT_TRUE(service);
  std::string service_session;
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock((*service)->client.session_routes->mutex);
    if ((*service)->client.session_routes->queues.size() != 1) return false;
    service_session = (*service)->client.session_routes->queues.begin()->first;
    return true;
  }));
  // All sent in one handler on the turn's own thread, so the turn cannot read
  // in between and falls a burst's excess behind: it is told it lost some.
  const std::size_t burst = tovrin::kServiceEventBacklog + 904;
  ctx_.call([&] {
    for (std::size_t i = 0; i < burst; ++i) {
      (*service)->client.events->send(service_session, tovrin::ServiceEvent{"message.delta", service_session, Json{{"text", "x"}}});
    }
  });
  ctx_.call([&] {
    (*service)->client.events->send(service_session, tovrin::ServiceEvent{"message.complete", service_session, Json{{"text", "Hello"}}});
  });
  auto [result, events] = finish(std::move(running));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content, "Hello");
  // What the backlog still held was mapped; what it lost is gone, unreported.
  const std::string streamed = streamed_text(events);
  EXPECT_EQ(streamed.find_first_not_of('x'), std::string::npos);
  EXPECT_GT(streamed.size(), 0u);
  EXPECT_LE(streamed.size(), tovrin::kServiceEventBacklog) << "nothing was lost: the turn never lagged";
  EXPECT_TRUE(of_type(events, "error").empty());
  EXPECT_TRUE(details(events, "agent_process_error").empty());
  ASSERT_EQ(details(events, "agent_run_complete").size(), 1u);
  expect_released("r1");
}

}  // namespace
}  // namespace ombrel::chat
