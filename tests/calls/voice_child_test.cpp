// Voice runs through the real send path and the platform stand-in's chat
// child: what the launch hands the child of a run started from a call (its
// voice-work route, reasoning and location note), and the voice tool channel
// on descriptor 197, served for the run's length.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "approvals/registry.hpp"
#include "calls/chat/voice_run_start.hpp"
#include "calls/voice_service_action.hpp"
#include "chat/drive/run_driver.hpp"
#include "chat/launch/launch_entry.hpp"
#include "chat/service.hpp"
#include "store/service.hpp"
#include "support/chat_service.hpp"
#include "support/wait.hpp"
#include "voice/wire/voice_tool_protocol.hpp"
#include "voice_calls_fixture.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace ombrel::calls {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;

// The send path of a service whose chat runs are the stand-in's command-line
// child, with the production voice tool server on a runtime thread.
class VoiceChildRun : public ::testing::Test, public test::VoiceCallsFixture {
 protected:
  VoiceChildRun() {
    for (const auto& [k, v] : platform.env()) env.set(k, v);
    env.unset("TOVRIN_HOME");
    env.set("OMBREL_DATA_DIR", (data_root.path() / "data").string());
    env.set("OMBREL_CHAT_TRANSPORT", "cli");
    refresh_layout();
    add_chat("s1", "work");

    chat::ChatConfig config = test::chat_config_from_environment();
    config.voice_tool_server = voice_tool_server_launcher([this] { return runtime.executor(); }, ctx.service, 1.0, core::real_clock());
    chat::ChatLaunchDeps launch;
    launch.service_transport = false;
    launch.check_selection = [](std::string, std::string, std::string)
        -> boost::asio::awaitable<std::expected<void, runs::ChatLaunchError>> { co_return std::expected<void, runs::ChatLaunchError>{}; };
    chat::SupervisionTimings timings;
    timings.fast_tick = std::chrono::milliseconds(50);
    timings.heartbeat = std::chrono::milliseconds(200);
    launch.cli_turn = [timings, approvals = std::make_shared<approvals::Registry>(ombrel::core::real_clock())](chat::ChatState& c,
                                                                                     chat::PreparedChatLaunch p) {
      return chat::run_cli_chat_turn(c, std::move(p), timings, approvals);
    };
    chat = std::make_shared<chat::ChatService>(
        ombrel::test::service_context_on(ombrel::core::real_clock()), ombrel::test::make_store_service(ctx.store, (data_root.path() / "store.json").string()),
        std::make_shared<voice::Calls>(true), config, std::move(launch), chat::LaunchRetryDeps{});
    room.sessions = ctx;
    room.diag = &ombrel::core::process_diag_output();
    room.send.chat = chat;
    room.send.driver = chat::make_run_driver(chat::service_run_driver_deps(chat->launcher(), chat->config(), ombrel::core::process_diag_output()));

    owner.sub = "operator";
    owner.provider = "password";
    owner.expires_at = core::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(24));
    voice::VoiceSession::Init init;
    init.id = "call-1";
    init.binding = {"s1", "work", "Ada", "Chat s1", "global"};
    init.owner = owner;
    init.expires_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    init.store = ctx.store;
    call = std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
  }

  // Starts a run of the call in "s1" and waits until it has ended.
  std::string run_to_the_end(const std::string& text, const std::string& client_id) {
    VoiceRunCaller caller;
    caller.session = call;
    auto run = test::get(runtime.spawn(start_run_from_voice(room, owner, "s1", "work", text, client_id, caller)));
    if (!run) throw std::runtime_error("the voice run did not start: " + run.error().message);
    test::wait_or_throw(
        [&] {
          auto ref = ctx.store->try_read();
          if (!ref) return false;
          const auto& runs = (*ref)->chat_runs;
          auto it = runs.find(*run);
          return it != runs.end() && it->second.status == records::ChatRunStatus::completed;
        },
        "the voice run to complete");
    return *run;
  }

  // The chat child's call record, its voice records after it.
  Json child_call() {
    auto calls = ft::read_calls(platform.home(), "chat", "call");
    if (calls.size() != 1) throw std::runtime_error("expected one chat child, saw " + std::to_string(calls.size()));
    return calls[0];
  }
  std::vector<Json> voice_records() {
    std::vector<Json> out;
    for (const auto& r : ft::read_calls(platform.home(), "voice")) out.push_back(r["details"]);
    return out;
  }

  test::TempDir data_root;
  std::shared_ptr<chat::ChatService> chat;
  CallsRoom room;
  records::AuthSession owner;
  std::shared_ptr<voice::VoiceSession> call;
  // Last, so that it stops before what its tasks use goes away.
  test::ContextThread runtime;
};

TEST_F(VoiceChildRun, TheChildAsksOverDescriptor197AndTheChannelEndsWithTheRun) {
  run_to_the_end("what is open? " + ft::chat_marker("voice_tool", "ok"), "voice:call-1:r1");

  const Json child = child_call();
  EXPECT_EQ(child["env"].value("OMBREL_VOICE_FD", ""), "197");
  const auto& fds = child["fds"];
  const auto channel = std::find_if(fds.begin(), fds.end(), [](const Json& fd) { return fd["fd"] == 197; });
  ASSERT_NE(channel, fds.end()) << fds.dump();
  EXPECT_EQ((*channel)["family"], "AF_UNIX");
  EXPECT_EQ((*channel)["cloexec"], false);

  const auto records = voice_records();
  ASSERT_EQ(records.size(), 2u);
  const Json reply = Json::parse(records[1]["reply"].get<std::string>());
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["request_id"], "voice-1");
  ASSERT_TRUE(reply["value"]["sessions"].is_array());
  EXPECT_EQ(reply["value"]["sessions"][0]["session_id"], "s1");

  // The server let go of the call when the run's launch was released.
  test::wait_or_throw([&] { return call.use_count() == 1; }, "the voice tool server to stop");
}

TEST_F(VoiceChildRun, AReplyTooLongForTheChannelReachesTheAgentAsUnavailable) {
  // "list" names every agent of a global call, names unclipped.
  app().agents["wordy"].id = "wordy";
  app().agents["wordy"].name = std::string(voice::kVoiceToolReplyMax, 'w');
  run_to_the_end("list them " + ft::chat_marker("voice_tool", "plugin"), "voice:call-1:r2");

  const auto records = voice_records();
  ASSERT_EQ(records.size(), 1u);
  const Json result = Json::parse(records[0]["tool_result"].get<std::string>());
  EXPECT_EQ(result, (Json{{"ok", false}, {"error", "Voice control channel unavailable; do not retry mutations blindly"}}));
  test::wait_or_throw([&] { return call.use_count() == 1; }, "the voice tool server to stop");
}

TEST_F(VoiceChildRun, TheChildReceivesTheVoiceRouteReasoningAndNote) {
  app().agents["work"].metadata =
      Json{{"voice_work", {{"provider", "openai"}, {"model", "gpt-4o"}, {"reasoning", "low"}}}};
  run_to_the_end("plan my day", "voice:call-1:r3");

  const auto argv = child_call()["argv"];
  auto after = [&](const std::string& flag) -> std::string {
    auto it = std::find(argv.begin(), argv.end(), flag);
    return it != argv.end() && std::next(it) != argv.end() ? std::next(it)->get<std::string>() : "";
  };
  EXPECT_EQ(after("--provider"), "openai") << argv.dump();
  EXPECT_EQ(after("--model"), "gpt-4o") << argv.dump();
  EXPECT_EQ(after("--reasoning"), "low") << argv.dump();

  // The note reaches the model's request through the bridge.
  std::string requests;
  for (const auto& event : ft::read_calls(platform.home(), "chat", "event")) {
    if (event["details"].value("step", "") == "bridge") requests += event["details"].dump();
  }
  EXPECT_NE(requests.find(std::string(kUnknownLocationNote)), std::string::npos) << requests;
}

}  // namespace
}  // namespace ombrel::calls
