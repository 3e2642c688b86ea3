// The launch entry: the transport switch, the preparation order with its
// failures (nothing touched for a bad agent id, no disk check for a missing
// profile, the disk threshold through the stand-in's df), no run event before
// a transport runs, and exactly what each transport receives.

#include "chat/launch/launch_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/route_errors.hpp"
#include "approvals/registry.hpp"
#include "chat/send/send_context.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "store/store_writes.hpp"

namespace ombrel::chat {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(ServiceTransportSelected, OnlyCliInAnyCaseSelectsTheChild) {
  EXPECT_TRUE(service_transport_selected(std::nullopt));
  struct Case {
    std::string value;
    bool service;
  } cases[] = {
      {" CLI ", false}, {"cli", false}, {"\tCli\n", false}, {"", true},         {"service", true},
      {"clix", true},   {"c li", true}, {"\xff", true},     {"cli\xff", true},
  };
  for (const auto& c : cases) EXPECT_EQ(service_transport_selected(c.value), c.service) << c.value;
}

// A platform home with the profile "work", the stand-in's df and recorders
// in place of both transports.
class LaunchEntry : public ::testing::Test {
 protected:
  LaunchEntry() : fake_(Json{{"profiles", {{"work", Json::object()}}}}) {
    for (const auto& [k, v] : fake_.env()) env_.set(k, v);
    env_.unset("TOVRIN_HOME");
    deps_.disk.program = (fake_.home().install / "host-bin" / "df").string();
    deps_.check_selection =
        [this](std::string agent, std::string provider,
               std::string model) -> boost::asio::awaitable<std::expected<void, runs::ChatLaunchError>> {
      catalogue_checks_.push_back(agent + " " + provider + "/" + model);
      co_return std::expected<void, runs::ChatLaunchError>{};
    };
    deps_.service_turn = [this](ChatState&,
                                ServiceTurnRequest turn) -> boost::asio::awaitable<runs::ChatLaunchResult> {
      service_turns_.push_back(std::move(turn));
      co_return runs::ChatLaunchOutcome{"service answer", "", {}, "", std::nullopt, std::nullopt};
    };
    deps_.cli_turn = [this](ChatState&,
                            PreparedChatLaunch prepared) -> boost::asio::awaitable<runs::ChatLaunchResult> {
      cli_turns_.push_back(std::move(prepared));
      co_return runs::ChatLaunchOutcome{"cli answer", "", {}, "", std::nullopt, std::nullopt};
    };
    auto app = store::default_app_store();
    store_ = std::make_shared<store::StoreService>(store::make_store_handle(std::move(app)),
                                                   (fake_.home().home / "store.json").string());
    chat_ = test::make_chat_service(store_);
  }

  runs::ChatLaunchRequest request(std::string agent) {
    runs::ChatLaunchRequest r;
    r.turn.agent_id = std::move(agent);
    r.content = "hello there";
    r.turn.run_id = run_id_;
    return r;
  }

  runs::ChatLaunchResult launch(runs::ChatLaunchRequest r) {
    return test::run_sync(launch_chat_run(*chat_, std::move(r), deps_));
  }

  void set_free_kib(const fs::path& dir, std::uint64_t kib) {
    ft::add_rule(fake_.home(), Json{{"surface", "host"}, {"match", {{"dir", dir.string()}}},
                                    {"do", {{"available_kib", kib}}}});
  }
  std::vector<std::string> df_dirs() {
    std::vector<std::string> dirs;
    for (const auto& call : ft::read_calls(fake_.home(), "host", "call")) {
      const Json& argv = call["argv"];
      dirs.push_back(argv.is_array() && !argv.empty() ? argv.back().get<std::string>() : std::string());
    }
    return dirs;
  }
  std::size_t stored_events() {
    auto store = test::run_sync(store_->store()->read());
    std::size_t n = 0;
    for (const auto& [run, events] : store->chat_run_events) n += events.size();
    return n;
  }
  bool nothing_ran() const { return service_turns_.empty() && cli_turns_.empty(); }
  // A chat of the agent "work" that pins the route p/m, so the launch asks
  // the catalogue check.
  void put_routed_session(const std::string& id) {
    records::Session session;
    session.id = id;
    session.name = "Chat";
    session.agent_id = "work";
    session.provider_override = "p";
    session.model_override = "m";
    test::run_sync(store_->store()->write(store::StoreWriteKey{}))->sessions[id] = session;
  }

  // A run id of this test's own: the launch settings of a voice turn stay
  // registered under theirs for hours.
  static inline int instances_ = 0;
  const std::string run_id_ = "run-entry-" + std::to_string(++instances_);
  ft::FakeTovrin fake_;
  test::ScopedEnv env_;
  ChatLaunchDeps deps_;
  std::shared_ptr<approvals::Registry> approvals_ = std::make_shared<approvals::Registry>(ombrel::core::real_clock());
  store::StoreServicePtr store_;
  std::shared_ptr<ChatService> chat_;
  std::vector<std::string> catalogue_checks_;
  std::vector<ServiceTurnRequest> service_turns_;
  std::vector<PreparedChatLaunch> cli_turns_;
};

TEST_F(LaunchEntry, AnInvalidAgentIdEndsTheLaunchBeforeAnythingIsTouched) {
  for (const std::string& id : std::vector<std::string>{"../x", "", "-rf", ".hidden", "a/b", std::string(65, 'a')}) {
    auto result = launch(request(id));
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(chat::kChatErrors.status(result.error().code), 400);
    EXPECT_EQ(result.error().message, "Invalid agent profile identifier");
  }
  EXPECT_TRUE(df_dirs().empty());
  EXPECT_FALSE(fs::exists(fake_.home().home / ".ombrel"));
  EXPECT_TRUE(nothing_ran());
  EXPECT_EQ(stored_events(), 0u);
}

TEST_F(LaunchEntry, AMissingProfileIsNotFoundBeforeTheDiskCheck) {
  auto result = launch(request("ghost"));
  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 404);
  EXPECT_EQ(result.error().message,
            "Agent home not found: " + (fake_.home().tovrin_home / "profiles" / "ghost").string());
  EXPECT_TRUE(df_dirs().empty());
  EXPECT_TRUE(nothing_ran());
}

TEST_F(LaunchEntry, DiskThresholdOnTheHomeThenTheProfileHome) {
  const fs::path home = fake_.home().home;
  const fs::path profile = fake_.home().tovrin_home / "profiles" / "work";
  set_free_kib(home, 262143);
  auto low = launch(request("work"));
  ASSERT_FALSE(low);
  EXPECT_EQ(chat::kChatErrors.status(low.error().code), 500);
  EXPECT_EQ(low.error().message, "Preflight failed: only 255 MiB free at " + home.string() +
                                     ". Ombrel did not start the agent because low disk can leave chats stuck "
                                     "without a persisted response.");
  EXPECT_EQ(df_dirs(), (std::vector<std::string>{home.string()}));
  EXPECT_TRUE(nothing_ran());
  EXPECT_EQ(stored_events(), 0u);

  ft::clear_rules(fake_.home());
  set_free_kib(home, 262144);
  set_free_kib(profile, 1024);
  auto second = launch(request("work"));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("only 1 MiB free at " + profile.string() + "."), std::string::npos);

  ft::clear_rules(fake_.home());
  set_free_kib(home, 262144);
  set_free_kib(profile, 262144);
  EXPECT_TRUE(launch(request("work")));
  EXPECT_EQ(service_turns_.size(), 1u);
}

TEST_F(LaunchEntry, AttachmentAndRouteFailuresEndTheServiceTransportBeforeItRuns) {
  auto bad = request("work");
  bad.attachments = std::vector<records::ChatImageAttachment>{{"a1", "x.png", "image/png", "not a data url", {}}};
  auto refused = launch(std::move(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(chat::kChatErrors.status(refused.error().code), 400);

  deps_.check_selection = [](std::string, std::string,
                             std::string) -> boost::asio::awaitable<std::expected<void, runs::ChatLaunchError>> {
    co_return std::unexpected(core::Error{"not selectable", core::ErrorCode::invalid_input});
  };
  put_routed_session("chat-route");
  auto routed = request("work");
  routed.turn.session_id = "chat-route";
  auto rejected = launch(std::move(routed));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "not selectable");
  EXPECT_TRUE(nothing_ran());
  EXPECT_EQ(stored_events(), 0u);
}

TEST_F(LaunchEntry, TheServiceTurnReceivesThePreparedTurn) {
  LaunchContext context;
  context.provider = "ctx-provider";
  context.model = "ctx-model";
  context.reasoning_level = "high";
  context.location_note = "On a call.";
  chat_->voice_launch_settings().insert(run_id_, context, std::chrono::steady_clock::now());

  auto r = request("work");
  r.content = "look at this";
  r.attachments = std::vector<records::ChatImageAttachment>{
      {"a1", "one.png", "image/png", "data:image/png;base64,iVBORw0KGgo=", {}},
      {"a2", "two.gif", "image/gif", "data:image/gif;base64,R0lGODlh", {}}};
  r.skills = {"search", "write"};
  r.turn.session_id = "chat-9";
  r.turn.actor = "operator";
  auto result = launch(std::move(r));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content, "service answer");
  ASSERT_EQ(service_turns_.size(), 1u);
  const ServiceTurnRequest& turn = service_turns_[0];
  EXPECT_EQ(turn.route_provider, "ctx-provider");
  EXPECT_EQ(turn.route_model, "ctx-model");
  EXPECT_EQ(turn.turn.agent_id, "work");
  EXPECT_EQ(turn.message, "look at this");
  ASSERT_EQ(turn.image_paths.size(), 2u);
  EXPECT_EQ(turn.image_paths[0].extension(), ".png");
  EXPECT_EQ(turn.image_paths[1].extension(), ".gif");
  EXPECT_TRUE(fs::exists(turn.image_paths[0]));
  EXPECT_EQ(turn.skills, (std::vector<std::string>{"search", "write"}));
  EXPECT_EQ(turn.turn.sink.run_id, run_id_);
  EXPECT_EQ(turn.turn.sink.recorder, chat_);
  EXPECT_EQ(turn.resume_session_id, std::nullopt);
  EXPECT_EQ(turn.turn.session_id, "chat-9");
  EXPECT_EQ(turn.turn.run_id, run_id_);
  EXPECT_EQ(turn.requested_provider, "ctx-provider");
  EXPECT_EQ(turn.requested_model, "ctx-model");
  EXPECT_EQ(turn.reasoning_effort, "high");
  ASSERT_TRUE(turn.context_text);
  EXPECT_TRUE(turn.context_text->ends_with("On a call.")) << *turn.context_text;
  EXPECT_EQ(turn.turn.actor, "operator");
  EXPECT_FALSE(turn.quick_conversations);
  EXPECT_TRUE(catalogue_checks_.empty());  // a context route is not checked against the catalogue
  EXPECT_TRUE(cli_turns_.empty());
  EXPECT_EQ(stored_events(), 0u);

  // A Quick Conversations send leaves the effort out.
  chat_->voice_launch_settings().insert(run_id_, context, std::chrono::steady_clock::now());
  auto quick = request("work");
  quick.quick_conversations = true;
  ASSERT_TRUE(launch(std::move(quick)));
  ASSERT_EQ(service_turns_.size(), 2u);
  EXPECT_EQ(service_turns_[1].reasoning_effort, std::nullopt);
  EXPECT_TRUE(service_turns_[1].quick_conversations);
}

// The chat's stop reaches a launch from its start: a run the stop recorded
// before the launch registered its request, and a stop during the
// preparation, end the launch with the transport's stop text before a
// transport runs; a launch that goes on hands its transport the request it
// registered and lets go of it when it ends.
TEST_F(LaunchEntry, TheChatsStopReachesTheLaunchFromItsStart) {
  put_routed_session("chat-stop");
  records::ChatRun run;
  run.run_id = run_id_;
  run.ombrel_session_id = "chat-stop";
  run.status = records::ChatRunStatus::cancelled_by_user;
  test::run_sync(store_->store()->write(store::StoreWriteKey{}))->chat_runs[run_id_] = run;
  auto r = request("work");
  r.turn.session_id = "chat-stop";
  auto recorded = launch(r);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(chat::kChatErrors.status(recorded.error().code), 408);
  EXPECT_EQ(recorded.error().message, "explicit_stop: agent process cancelled by user");
  EXPECT_TRUE(df_dirs().empty()) << "nothing prepared";

  test::run_sync(store_->store()->write(store::StoreWriteKey{}))->chat_runs[run_id_].status = records::ChatRunStatus::running;
  runs::RunCancelFlag seen;
  bool stop_during_preparation = true;
  deps_.check_selection = [&](std::string, std::string,
                              std::string) -> boost::asio::awaitable<std::expected<void, runs::ChatLaunchError>> {
    seen = chat_->cancels().find("chat-stop");
    if (stop_during_preparation) chat_->cancels().request_stop("chat-stop");
    co_return std::expected<void, runs::ChatLaunchError>{};
  };
  for (bool service : {true, false}) {
    deps_.service_transport = service;
    auto stopped = launch(r);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(chat::kChatErrors.status(stopped.error().code), 408);
    EXPECT_EQ(stopped.error().message, service ? "explicit_stop: agent process cancelled by user"
                                               : "explicit_stop: agent process canceled by user");
    EXPECT_TRUE(seen);
    EXPECT_EQ(chat_->cancels().find("chat-stop"), nullptr);
  }
  EXPECT_TRUE(nothing_ran());
  EXPECT_EQ(stored_events(), 0u);

  stop_during_preparation = false;
  for (bool service : {true, false}) {
    deps_.service_transport = service;
    ASSERT_TRUE(launch(r));
    ASSERT_TRUE(seen);
    EXPECT_EQ(service ? service_turns_.back().cancel : cli_turns_.back().cancel, seen);
    EXPECT_FALSE(seen->load());
    EXPECT_EQ(chat_->cancels().find("chat-stop"), nullptr);
  }
  EXPECT_EQ(service_turns_.size(), 1u);
  EXPECT_EQ(cli_turns_.size(), 1u);
}

TEST_F(LaunchEntry, TransportsWithoutARunnerAnswerAClearError) {
  ChatLaunchDeps bare;
  bare.disk = deps_.disk;
  bare.check_selection = deps_.check_selection;
  auto service = test::run_sync(launch_chat_run(*chat_, request("work"), bare));
  ASSERT_FALSE(service);
  EXPECT_EQ(chat::kChatErrors.status(service.error().code), 503);
  EXPECT_EQ(service.error().message, kServiceTurnUnavailableMessage);

  bare.service_transport = false;
  auto cli = test::run_sync(launch_chat_run(*chat_, request("work"), bare));
  ASSERT_FALSE(cli);
  EXPECT_EQ(chat::kChatErrors.status(cli.error().code), 503);
  EXPECT_EQ(stored_events(), 0u);
}

TEST_F(LaunchEntry, TheCliTransportGetsThePreparedLaunch) {
  deps_.service_transport = false;
  auto r = request("kivo");
  r.agent_display_name = "research bot";
  r.resume_session_id = "20260101_120000_abcdef";  // not in the profile: dropped as stale
  r.turn.session_id = "chat-cli";
  auto result = launch(std::move(r));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content, "cli answer");
  ASSERT_EQ(cli_turns_.size(), 1u);
  EXPECT_TRUE(service_turns_.empty());
  const PreparedChatLaunch& p = cli_turns_[0];
  EXPECT_EQ(p.profile_home, fake_.home().tovrin_home);
  EXPECT_EQ(p.agent_root, fake_.home().tovrin_home);
  EXPECT_EQ(p.user_home, fake_.home().home);
  EXPECT_EQ(p.executable, fake_.home().tovrin.string());
  EXPECT_EQ(p.display_label, "Research bot");
  EXPECT_EQ(p.content, "hello there");
  EXPECT_EQ(p.plan.resume_session_id, std::nullopt);
  EXPECT_EQ(p.requested_resume_session_id, "20260101_120000_abcdef");
  EXPECT_EQ(p.request.turn.sink.run_id, run_id_);
  EXPECT_EQ(df_dirs(), (std::vector<std::string>{fake_.home().home.string(), fake_.home().tovrin_home.string()}));
}

TEST_F(LaunchEntry, ACommandLineTurnEndToEndWithAnApprovalDecidedOnTheWay) {
  deps_.service_transport = false;
  SupervisionTimings timings;
  timings.fast_tick = std::chrono::milliseconds(50);
  timings.heartbeat = std::chrono::milliseconds(200);
  deps_.cli_turn = [timings, approvals = approvals_](ChatState& chat, PreparedChatLaunch prepared) {
    return run_cli_chat_turn(chat, std::move(prepared), timings, approvals);
  };
  auto r = request("kivo");
  r.content = "tidy the folder " + ft::chat_marker("tool_approval", "ok");
  r.turn.session_id = "chat-e2e";
  r.turn.actor = "op";
  test::ContextThread ctx;
  auto future = ctx.spawn(launch_chat_run(*chat_, std::move(r), deps_));
  bool pending = false;
  for (int i = 0; i < 1000 && !(pending = approvals::run_has_pending_approval(*approvals_, run_id_)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(pending);
  ASSERT_TRUE(approvals::apply_approval_decision(*approvals_, "op", "ap-1", "default", "chat-e2e", run_id_,
                                                 approvals::ApprovalDecision::approve));
  auto result = test::get(future);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->content.empty());
  EXPECT_FALSE(result->session_id.empty());
  EXPECT_TRUE(service_turns_.empty());

  // The child saw the decision, the run's events tell the whole turn, and
  // the session-id file is gone.
  auto decisions = ft::read_calls(fake_.home(), "approval");
  ASSERT_FALSE(decisions.empty());
  std::vector<std::string> seen;
  {
    auto store = test::run_sync(store_->store()->read());
    for (const auto& event : store->chat_run_events.at(run_id_)) {
      const json::Value& p = event.payload;
      std::string label = event.type;
      if (p.is_object() && p.contains("phase") && p["phase"].is_string()) label += ":" + p["phase"].get<std::string>();
      if (p.is_object() && p.contains("kind") && p["kind"].is_string()) label += ":" + p["kind"].get<std::string>();
      seen.push_back(label);
    }
  }
  auto index = [&](const std::string& label) {
    return std::find(seen.begin(), seen.end(), label) - seen.begin();
  };
  ASSERT_LT(index("status:starting"), static_cast<std::ptrdiff_t>(seen.size()));
  EXPECT_LT(index("status:starting"), index("status:running"));
  EXPECT_LT(index("status:running"), index("approval.pending"));
  EXPECT_LT(index("approval.pending"), index("status:awaiting_approval"));
  EXPECT_LT(index("status:awaiting_approval"), index("detail:agent_run_complete"));
  // A heartbeat may report the last meaningful moment while the child runs;
  // the completion is always followed by it.
  const auto complete = index("detail:agent_run_complete");
  ASSERT_LT(complete + 1, static_cast<std::ptrdiff_t>(seen.size()));
  EXPECT_EQ(seen[static_cast<std::size_t>(complete + 1)], "detail:last_meaningful");
  const fs::path bindings = fake_.home().tovrin_home / ".ombrel" / "session-bindings";
  ASSERT_TRUE(fs::exists(bindings));
  EXPECT_TRUE(fs::is_empty(bindings));
}

TEST_F(LaunchEntry, NoSessionIdFileIsLeftAfterAFailedChildOrTheCap) {
  deps_.service_transport = false;
  // The failing child gets a cap it never meets however slow the machine;
  // the silent one hangs for good, so a short cap always ends it.
  auto timings = std::make_shared<SupervisionTimings>();
  timings->fast_tick = std::chrono::milliseconds(50);
  timings->heartbeat = std::chrono::milliseconds(200);
  timings->emergency_cap = std::chrono::seconds(120);
  deps_.cli_turn = [timings, approvals = approvals_](ChatState& chat, PreparedChatLaunch prepared) {
    return run_cli_chat_turn(chat, std::move(prepared), *timings, approvals);
  };
  const fs::path bindings = fake_.home().tovrin_home / ".ombrel" / "session-bindings";

  auto failing = request("kivo");
  failing.content = "x " + ft::chat_marker("exit", "3");
  auto failed = launch(std::move(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(chat::kChatErrors.status(failed.error().code), 502);
  EXPECT_TRUE(fs::is_empty(bindings));

  timings->emergency_cap = std::chrono::milliseconds(1500);
  auto hanging = request("kivo");
  hanging.content = "y " + ft::chat_marker("hang", "silent");
  auto capped = launch(std::move(hanging));
  ASSERT_FALSE(capped);
  EXPECT_EQ(chat::kChatErrors.status(capped.error().code), 408);
  EXPECT_TRUE(fs::is_empty(bindings));
}

}  // namespace
}  // namespace ombrel::chat
