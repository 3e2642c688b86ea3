// The voice tool of a turn in the agent service, end to end: the stand-in's
// `tovrin serve` runs a voice turn whose model calls `ombrel_sessions`, our
// service plugin posts the request with the turn's grant to the service
// action route on loopback, and the call's dispatcher answers it.

#include <gtest/gtest.h>

#include <chrono>

#include "approvals/registry.hpp"
#include "calls/voice_service_action.hpp"
#include "chat/agent_service/service_turn.hpp"
#include "chat/service.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "runs/events/run_events.hpp"
#include "store/service.hpp"
#include "support/chat_service.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/service_timings.hpp"
#include "support/voice_call.hpp"
#include "tovrin/service.hpp"
#include "voice_calls_fixture.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace ombrel::calls {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class VoiceServiceTurn : public ::testing::Test, public test::VoiceCallsFixture {
 protected:
  VoiceServiceTurn() {
    for (const auto& [k, v] : platform.env()) env.set(k, v);
    refresh_layout();
    add_chat("s1", "work");
    chat = std::make_shared<chat::ChatService>(
        ombrel::test::service_context_on(ombrel::core::real_clock()), ombrel::test::make_store_service(ctx.store, (data_root.path() / "store.json").string()),
        std::make_shared<voice::Calls>(true), test::chat_config_from_environment(), chat::ChatLaunchDeps{},
        chat::LaunchRetryDeps{});

    CallsRoom tool;
    tool.sessions = ctx;
    tool.diag = &ombrel::core::process_diag_output();
    tool.send.chat = chat;
    http::Router router;
    register_voice_service_action_route(router, std::make_shared<const CallsRoom>(tool));
    server = std::make_unique<http::Server>(http_runtime, ombrel::test::service_context_on(ombrel::core::real_clock()), std::move(router));
    if (!server->listen("127.0.0.1", 0)) throw std::runtime_error("no loopback port");
    server->start();
    http_runtime.start();

    auto layout = test::shared_layout_from_environment();
    std::string data_dir = test::data_dir_from_environment(*layout);
    agents = std::make_shared<tovrin::Platform>(
        tovrin::PlatformConfig{std::move(layout), std::move(data_dir), std::nullopt, test::stand_in_service_timings()},
        ombrel::test::service_context_on(ombrel::core::real_clock()));
    agents->record_own_api_port(server->port());

    // A global call of the run's operator, bound to "s1".
    auto init = test::voice_call_init("operator", "s1", "work");
    init.scope = {};
    init.store = ctx.store;
    call = std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
    std::lock_guard lock(chat->voice().live_calls().mutex);
    chat->voice().live_calls().calls["r1"] = call;
  }

  ~VoiceServiceTurn() override {
    test::get(turns.spawn(agents->agent_service().stop()));
    server->shutdown();
    server->wait();
    http_runtime.stop();
    http_runtime.join();
  }

  runs::ChatLaunchResult voice_turn(std::string message) {
    chat::ServiceTurnRequest r;
    r.turn.agent_id = "work";
    r.turn.session_id = "s1";
    r.turn.run_id = "r1";
    r.turn.actor = "operator";
    r.message = std::move(message);
    r.route_provider = "fake";
    r.route_model = "fake-model";
    r.context_text = "caller is walking";
    r.turn.sink = runs::make_run_event_sink(r.turn.run_id, runs::make_run_stream(100000, core::real_clock(), ombrel::core::process_diag_output()).sender, nullptr, ombrel::core::real_clock());
    chat::ServiceTurnConfig c;
    c.session_deadline = 10s;
    c.tools_deadline = 5s;
    c.interrupt_deadline = 5s;
    c.idle_limit = 60s;
    c.time_cap = 120s;
    c.heartbeat = 30s;
    c.flush = 20ms;
    c.tick = 50ms;
    c.platform = agents;
    c.approvals = std::make_shared<approvals::Registry>(ombrel::core::real_clock());
    return test::get(turns.spawn(chat::run_chat_turn_via_service(*chat, std::move(r), std::move(c))));
  }

  test::TempDir data_root;
  std::shared_ptr<chat::ChatService> chat;
  core::Runtime http_runtime{1};
  std::unique_ptr<http::Server> server;
  std::shared_ptr<tovrin::Platform> agents;
  std::shared_ptr<voice::VoiceSession> call;
  test::ContextThread turns;
};

TEST_F(VoiceServiceTurn, TheTurnsToolReachesTheCallThroughTheRouteUntilTheTurnEnds) {
  auto result = voice_turn("what is open? " + ft::chat_marker("voice_tool", "list"));
  ASSERT_TRUE(result) << result.error().message;

  auto records = ft::read_calls(platform.home(), "voice");
  ASSERT_EQ(records.size(), 1u);
  const Json& details = records[0]["details"];
  ASSERT_TRUE(details["tool_result"].is_string()) << details.dump();
  const Json reply = Json::parse(details["tool_result"].get<std::string>());
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["request_id"], "call_voice_1");
  ASSERT_TRUE(reply["value"]["sessions"].is_array()) << reply.dump();
  EXPECT_EQ(reply["value"]["sessions"][0]["session_id"], "s1");

  // The grant of the turn's file was revoked when the turn ended.
  std::string grant;
  for (const auto& seen : ft::read_calls(platform.home(), "turn_files", "event")) {
    for (const auto& [name, file] : seen["details"]["files"].items()) {
      const Json text = Json::parse(file["text"].get<std::string>());
      if (text["voice"].is_object()) grant = text["voice"]["grant"];
    }
  }
  ASSERT_EQ(grant.size(), 64u);
  test::HttpClient client("127.0.0.1", server->port(), 30s);
  const auto again = client.request("POST", "/api/voice/service-action",
                                    {{"content-type", "application/json"}, {"x-ombrel-voice-grant", grant}},
                                    R"({"request_id":"call_voice_2","op":"list"})");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"error":"voice grant is not active"})");
}

}  // namespace
}  // namespace ombrel::calls
