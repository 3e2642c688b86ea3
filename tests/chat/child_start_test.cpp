// A chat turn's command-line child started in one call, as the launch's
// caller sees it: the events before and at the spawn, the approval probe's
// word on the channel, the bridge and its failures, the spawn failures, and
// nothing left behind when the launch ends early.

#include "chat/launch/child_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "chat/route_errors.hpp"
#include "runs/launch/launch_request.hpp"
#include "core/runtime/blocking.hpp"
#include "support/voice_call.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "voice/session/live_calls.hpp"
#include "voice/quick/quick_worker.hpp"
#include "support/service_context.hpp"

namespace ombrel::chat {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kGenericFailure =
    "Agent process failed before completion. Check agent profile health and sanitized Execution Details before "
    "retrying.";

bool fd_is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

Json probe_rule(std::string variant) {
  return {{"id", "probe"},
          {"surface", "module"},
          {"match", {{"module", "tovrin_cli.approval_ipc"}, {"event", "call"}, {"function", "probe"}}},
          {"do", {{"variant", std::move(variant)}}}};
}

struct Event {
  std::string type;
  Json payload;
};

struct Started {
  std::expected<RunningChatChild, runs::ChatLaunchError> result;
  std::vector<Event> events;
};

class ChatChildStart : public ::testing::Test {
 protected:
  ChatChildStart()
      : fake_(Json{{"profiles",
                    {{"research", Json::object()},
                     {"broken", {{"config", {{"plugins", Json::array({"not-a-mapping"})}}}}}}}}) {
    for (const auto& [k, v] : fake_.home().env) env_.set(k, v);
    env_.unset("OMBREL_TOVRIN_RUNTIME_DIR");
  }

  fs::path profile_home(const std::string& agent) const {
    return agent == "kivo" ? fake_.home().tovrin_home : fake_.home().tovrin_home / "profiles" / agent;
  }

  // A send of the operator "op" in chat "chat-1" as run "run-1".
  PreparedChatChild prepared(const std::string& agent = "research") {
    PreparedChatChild p;
    p.user_home = fake_.home().home;
    p.profile_home = profile_home(agent);
    p.executable = fake_.home().tovrin.string();
    p.turn.agent_id = agent;
    p.content = "hello";
    p.turn.run_id = "run-1";
    p.turn.session_id = "chat-1";
    p.turn.actor = "op";
    p.route.route = tovrin::ModelRoute{"fake", "fake-model"};
    p.layout = test::shared_layout_from_environment();
    p.voice_calls = &calls_;
    p.live_voice_feature = true;
    // Long enough for the probe to answer on a busy machine.
    p.approval_probe_limit = 30s;
    p.pool = &core::default_blocking_pool();
    p.diag = &core::process_diag_output();
    return p;
  }

  Started start(PreparedChatChild p) {
    auto [tx, rx] = runs::make_run_stream(runs::kRunStreamCapacity, core::real_clock(), ombrel::core::process_diag_output());
    p.turn.sink = runs::make_run_event_sink(std::nullopt, tx, nullptr, ombrel::core::real_clock());
    tx.reset();
    Started out{test::run_sync(start_chat_child(std::move(p))), {}};
    while (auto event = test::run_sync(rx->receive())) {
      Event e;
      for (const auto& [name, value] : event->fields()) {
        if (name == "event") e.type = value;
        if (name == "data") e.payload = Json::parse(value);
      }
      out.events.push_back(std::move(e));
    }
    return out;
  }

  // Waits for a started child and returns its call record.
  Json finish(RunningChatChild& running) {
    EXPECT_EQ(running.child.wait_blocking().code(), 0);
    auto calls = ft::read_calls(fake_.home(), "chat", "call");
    return calls.empty() ? Json() : calls.back();
  }

  std::size_t probe_runs() {
    std::size_t n = 0;
    for (const auto& call : ft::read_calls(fake_.home(), "interp", "call")) n += call["details"].value("mode", "") == "c";
    return n;
  }

  static std::vector<std::string> types(const Started& s) {
    std::vector<std::string> out;
    for (const auto& e : s.events) out.push_back(e.type + (e.payload.contains("kind") ? ":" + e.payload["kind"].get<std::string>() : ""));
    return out;
  }

  ft::FakeTovrin fake_;
  test::ScopedEnv env_;
  voice::VoiceCallRegistry calls_;
};

TEST_F(ChatChildStart, RunningChildWithItsChannelAndRecords) {
  auto p = prepared();
  p.route.resume_session_id = "20260101_120000_abcdef";
  auto s = start(std::move(p));
  ASSERT_TRUE(s.result.has_value()) << s.result.error().message;
  auto& running = *s.result;

  // One starting event; the runtime speaks the protocol, so nothing more.
  ASSERT_EQ(types(s), (std::vector<std::string>{"status"}));
  EXPECT_EQ(s.events[0].payload, (Json{{"phase", "starting"},
                                       {"message", "Starting Tovrin agent subprocess…"},
                                       {"provider", "fake"},
                                       {"model", "fake-model"},
                                       {"idle_timeout_seconds", 900},
                                       {"emergency_cap_seconds", 21600}}));

  ASSERT_TRUE(running.approval_outcome.has_value());
  ASSERT_TRUE(running.resources->approval.has_value());
  EXPECT_TRUE(fd_is_open(running.resources->approval->service_end.get()));
  EXPECT_FALSE(running.resources->approval->child_end);
  EXPECT_EQ(running.run_id, "run-1");
  EXPECT_EQ(running.profile_name, "research");
  ASSERT_TRUE(running.bridge.has_value());
  ASSERT_TRUE(running.reasoning_follower.has_value());
  EXPECT_EQ(running.reasoning_follower->path, running.bridge->event_file);
  EXPECT_EQ(running.agent_log_path, profile_home("research") / "logs" / "agent.log");
  EXPECT_EQ(running.launch_mark, std::optional<std::int64_t>(0));
  EXPECT_GT(running.start_time, 1'700'000'000);
  EXPECT_GT(running.child.pid(), 0);
  EXPECT_TRUE(running.child.stdout_pipe && running.child.stderr_pipe);
  // The resumed session is the run's native session from the start.
  EXPECT_EQ(runs::current_native_session_id(*running.liveness), "20260101_120000_abcdef");
  EXPECT_EQ(runs::activity_snapshot(*running.liveness, running.start_time).label, "process_start");
  ASSERT_TRUE(running.agent_log_follower.has_value());
  EXPECT_EQ(running.agent_log_follower->path, running.agent_log_path);
  ASSERT_TRUE(running.transcript_cursor.has_value());
  EXPECT_EQ(running.transcript_cursor->session_id, "20260101_120000_abcdef");

  const Json call = finish(running);
  const Json& env = call["env"];
  EXPECT_EQ(env["TOVRIN_APPROVAL_IPC_FD"], "198");
  EXPECT_EQ(env["TOVRIN_APPROVAL_IPC_RUN"], "run-1");
  EXPECT_EQ(env["TOVRIN_APPROVAL_IPC_SESSION"], "chat-1");
  EXPECT_EQ(env["OMBREL_REASONING_RUN_ID"], "run-1");
  EXPECT_EQ(env["OMBREL_REASONING_EVENT_FILE"], running.bridge->event_file.string());
  EXPECT_EQ(env["TOVRIN_HOME"], running.bridge->home.string());
  EXPECT_EQ(env["TOVRIN_SESSION_ID_FILE"], running.session_id_file.string());
  auto argv = call["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--profile"), 0) << "a bridge run names no profile";
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--resume"), argv.end());

  const auto file = running.session_id_file;
  const auto bridge_root = running.bridge->root;
  running.resources->release();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(bridge_root));
}

TEST_F(ChatChildStart, ApprovalProbeVerdicts) {
  struct Row {
    std::string name;
    std::optional<std::string> variant;  // none: the default probe
    std::optional<std::string> actor;
    std::optional<std::string> session_id;
    bool probed;
    bool channel;
    bool event;
    approvals::SocketPairFn make_pair = nullptr;
    std::string diag;
  };
  auto failing_pair = [](int, int, int, int*) -> int {
    errno = EMFILE;
    return -1;
  };
  const std::vector<Row> rows = {
      {"choices reversed", "choices_reversed", "op", "chat-1", true, false, true, nullptr, {}},
      {"version 2", "version2", "op", "chat-1", true, false, true, nullptr, {}},
      {"hang", "hang", "op", "chat-1", true, false, true, nullptr, {}},
      {"supported", std::nullopt, "op", "chat-1", true, true, false, nullptr, {}},
      {"supported without a chat session", std::nullopt, "op", std::nullopt, true, false, false, nullptr, {}},
      {"no actor", std::nullopt, std::nullopt, "chat-1", false, false, false, nullptr, {}},
      {"socket pair failure", std::nullopt, "op", "chat-1", true, false, false, +failing_pair,
       "[approval-ipc] socketpair unavailable: Too many open files (os error 24)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ft::set_rules(fake_.home(), row.variant ? Json::array({probe_rule(*row.variant)}) : Json::array());
    const auto runs_before = probe_runs();
    auto p = prepared();
    p.turn.actor = row.actor;
    p.turn.session_id = row.session_id;
    // Only the hang meets the limit, after it started and logged its call;
    // every other probe gets long enough to answer on a busy machine.
    const std::chrono::milliseconds limit = row.name == "hang" ? 5s : 20s;
    p.approval_probe_limit = limit;
    p.make_socket_pair = row.make_pair;
    const auto begun = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    auto s = start(std::move(p));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.diag);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, limit + 10s) << "the start outlived the probe's limit";
    ASSERT_TRUE(s.result.has_value()) << s.result.error().message;
    EXPECT_EQ(probe_runs() - runs_before, row.probed ? 1u : 0u);
    EXPECT_EQ(s.result->resources->approval.has_value(), row.channel);
    EXPECT_EQ(s.result->approval_outcome.has_value(), row.probed && !row.variant);
    if (row.event) {
      ASSERT_EQ(types(s), (std::vector<std::string>{"status", "detail:approval_transport_unavailable"}));
      EXPECT_EQ(s.events[1].payload,
                (Json{{"kind", "approval_transport_unavailable"},
                      {"phase", "source_chat_required"},
                      {"message",
                       "This Tovrin runtime does not advertise tovrin.approval.v1; approval remains in the source "
                       "chat."},
                      {"protocol", "tovrin.approval.v1"},
                      {"version", 1}}));
    } else {
      EXPECT_EQ(types(s), (std::vector<std::string>{"status"}));
    }
    const Json env = finish(*s.result)["env"];
    EXPECT_EQ(env.contains("TOVRIN_APPROVAL_IPC_FD"), row.channel);
  }
}

TEST_F(ChatChildStart, SpawnFailuresReportAndReleaseEverything) {
  struct Row {
    std::string name;
    std::function<void(PreparedChatChild&)> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"missing executable",
       [&](PreparedChatChild& p) { p.executable = (fake_.home().home / "missing-tovrin").string(); },
       "Failed to start agent: No such file or directory (os error 2)"},
      {"argument list over the limit",
       [](PreparedChatChild& p) { p.content = std::string(std::size_t{3} << 20, 'x'); },
       "Failed to start agent: attachment payload too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = prepared();
    p.route.route = tovrin::ModelRoute{std::nullopt, "fake-model"};
    row.change(p);
    const auto bindings = profile_home("research") / ".ombrel" / "session-bindings";
    auto s = start(std::move(p));
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(chat::kChatErrors.status(s.result.error().code), 500);
    EXPECT_EQ(s.result.error().message, row.message);
    ASSERT_EQ(types(s), (std::vector<std::string>{"status", "detail:agent_process_error"}));
    Json detail = s.events[1].payload;
    const std::string at = detail["last_meaningful_at"];
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << at;
    detail.erase("last_meaningful_at");
    EXPECT_EQ(detail, (Json{{"kind", "agent_process_error"},
                            {"message", kGenericFailure},
                            {"provider", nullptr},
                            {"model", "fake-model"},
                            {"duration_ms", 0},
                            {"last_meaningful_event", "agent_process_start"}}));
    // The session-id file and the bridge are gone; the bindings folder stays.
    EXPECT_TRUE(fs::is_directory(bindings));
    EXPECT_TRUE(fs::is_empty(bindings));
    EXPECT_TRUE(!fs::exists(fake_.home().tovrin_home / ".ombrel-bridges") ||
                fs::is_empty(fake_.home().tovrin_home / ".ombrel-bridges"));
  }
}

TEST_F(ChatChildStart, SpawnErrorTexts) {
  EXPECT_EQ(map_spawn_error("Argument list too long (os error 7)"),
            "Failed to start agent: attachment payload too large");
  EXPECT_EQ(map_spawn_error("something about os error 7"), "Failed to start agent: attachment payload too large");
  EXPECT_EQ(map_spawn_error("Permission denied (os error 13)"),
            "Failed to start agent: Permission denied (os error 13)");
  // The text is summarised as any failure text is: secrets redacted, bounded.
  const std::string mapped = map_spawn_error("token sk-abcdefghijklmnopqrstuvwxyz0123 " + std::string(2000, 'y'));
  EXPECT_EQ(mapped.find("sk-abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << mapped;
  EXPECT_LE(mapped.size(), std::string("Failed to start agent: ").size() + 600 * 3);
  EXPECT_EQ(spawn_error_text(core::Error("Argument list too long (os error 7)")), "Argument list too long (os error 7)");

  EXPECT_EQ(child_run_id(std::string("run-1"), true), "run-1");
  EXPECT_EQ(child_run_id(std::nullopt, false), std::nullopt);
  const auto fresh = child_run_id(std::nullopt, true);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(std::regex_match(*fresh, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(child_run_id(std::nullopt, true), fresh);
}

TEST_F(ChatChildStart, BridgesAndQuickConversations) {
  {
    SCOPED_TRACE("quick without a run id");
    auto p = prepared("kivo");
    p.turn.run_id.reset();
    p.quick_conversations = true;
    auto s = start(std::move(p));
    ASSERT_TRUE(s.result.has_value()) << s.result.error().message;
    ASSERT_TRUE(s.result->run_id.has_value());
    EXPECT_TRUE(s.result->bridge.has_value());
    EXPECT_FALSE(s.result->resources->approval.has_value());
    EXPECT_EQ(types(s), (std::vector<std::string>{"status", "detail:approval_transport_unavailable"}));
    const Json call = finish(*s.result);
    EXPECT_EQ(call["env"]["OMBREL_REASONING_RUN_ID"], *s.result->run_id);
    EXPECT_FALSE(call["env"].contains("TOVRIN_APPROVAL_IPC_FD"));
    auto argv = call["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"--reasoning", "minimal"}));
  }
  EXPECT_EQ(probe_runs(), 0u) << "no request run id, no probe";
  {
    SCOPED_TRACE("neither a run id nor quick");
    auto p = prepared();
    p.turn.run_id.reset();
    auto s = start(std::move(p));
    ASSERT_TRUE(s.result.has_value());
    EXPECT_FALSE(s.result->run_id.has_value());
    EXPECT_FALSE(s.result->bridge.has_value());
    EXPECT_FALSE(s.result->reasoning_follower.has_value());
    const Json env = finish(*s.result)["env"];
    EXPECT_FALSE(env.contains("OMBREL_REASONING_EVENT_FILE"));
    EXPECT_EQ(env["TOVRIN_HOME"], profile_home("research").string());
  }
  {
    SCOPED_TRACE("bridge failure of an ordinary send");
    auto s = start(prepared("broken"));
    ASSERT_TRUE(s.result.has_value()) << s.result.error().message;
    EXPECT_FALSE(s.result->bridge.has_value());
    ASSERT_EQ(types(s), (std::vector<std::string>{"status", "detail:reasoning_transport_unavailable"}));
    EXPECT_EQ(s.events[1].payload,
              (Json{{"kind", "reasoning_transport_unavailable"}, {"message", kGenericFailure}, {"source", "ombrel"}}));
    const Json call = finish(*s.result);
    EXPECT_EQ(call["env"]["TOVRIN_HOME"], profile_home("broken").string());
    EXPECT_EQ(call["argv"][1], "--profile");
  }
  {
    SCOPED_TRACE("bridge failure of a Quick Conversations send");
    auto p = prepared("broken");
    p.quick_conversations = true;
    auto s = start(std::move(p));
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(chat::kChatErrors.status(s.result.error().code), 500);
    EXPECT_EQ(s.result.error().message,
              "Quick Conversations runtime context is unavailable: Tovrin plugins config must be a YAML mapping");
    EXPECT_TRUE(s.events.empty());
    // Nothing of the launch was made.
    EXPECT_TRUE(fs::is_empty(profile_home("broken") / ".ombrel" / "session-bindings"));
  }
}

TEST_F(ChatChildStart, EarlyEndsReleaseWhatWasMade) {
  const auto bridges = fake_.home().tovrin_home / ".ombrel-bridges";
  auto no_bridges_left = [&] { return !fs::exists(bridges) || fs::is_empty(bridges); };
  {
    SCOPED_TRACE("voice channel");
    auto live = test::make_voice_call("op", "chat-1");
    calls_.calls["run-1"] = live;
    auto p = prepared();
    p.start_voice_server = [](core::UniqueFd, std::shared_ptr<voice::VoiceSession>) { return false; };
    auto s = start(std::move(p));
    calls_.calls.clear();
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(chat::kChatErrors.status(s.result.error().code), 503);
    EXPECT_EQ(s.result.error().message, "Voice control channel unavailable");
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(fs::is_empty(profile_home("research") / ".ombrel" / "session-bindings"));
    EXPECT_TRUE(no_bridges_left());
  }
  {
    SCOPED_TRACE("session binding folder");
    fs::remove_all(profile_home("research") / ".ombrel");
    std::ofstream(profile_home("research") / ".ombrel") << "a file where the folder goes";
    auto s = start(prepared());
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(chat::kChatErrors.status(s.result.error().code), 500);
    EXPECT_TRUE(s.result.error().message.starts_with("Unable to prepare native session binding: "))
        << s.result.error().message;
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(no_bridges_left());
  }
}

TEST_F(ChatChildStart, VisionCheckOnlyForImagesOnAContextRoute) {
  auto vision_runs = [&] {
    std::size_t n = 0;
    for (const auto& call : ft::read_calls(fake_.home(), "interp", "call")) {
      n += call.value("env", Json::object()).contains("OM_VISION_MODEL");
    }
    return n;
  };
  auto config_of = [](const RunningChatChild& running) {
    std::ifstream in(running.bridge->home / "config.yaml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    auto p = prepared();
    p.image_paths = {"/tmp/a.png"};
    auto s = start(std::move(p));
    ASSERT_TRUE(s.result.has_value());
    EXPECT_FALSE(s.result->vision);
    EXPECT_EQ(vision_runs(), 0u) << "no launch context";
    finish(*s.result);
  }
  auto p = prepared();
  p.image_paths = {"/tmp/a.png"};
  p.route.context = LaunchContext{};
  p.route.context->location_note = "at the desk";
  auto s = start(std::move(p));
  ASSERT_TRUE(s.result.has_value());
  EXPECT_TRUE(s.result->vision);
  EXPECT_EQ(vision_runs(), 1u);
  const std::string config = config_of(*s.result);
  EXPECT_NE(config.find("image_input_mode: native"), std::string::npos) << config;
  EXPECT_NE(config.find("at the desk"), std::string::npos) << config;
  finish(*s.result);
}

// The agent's ready quick worker answers the check: no probe script runs.
// The worker's clock is a manual one, so its deadline never passes here.
TEST_F(ChatChildStart, VisionCheckAsksTheAgentsReadyQuickWorkerFirst) {
  Json play = {{"ops", {{"sees_images", {{"reply", {{"kind", "sees"}, {"sees", false}}}}}}}};
  ft::set_rules(fake_.home(), Json::array({{{"id", "quick"},
                                            {"surface", "interp"},
                                            {"match", {{"script", {{"contains", "OM_QUICK_FD"}}}}},
                                            {"do", {{"quick_worker", play}}}}}));
  test::ContextThread context;
  core::ManualClock clock;
  auto workers = std::make_shared<voice::QuickWorkers>(test::shared_layout_from_environment(), context.executor(),
                                                       ombrel::test::service_context_on(clock), voice::QuickWorkerTimings{});
  ASSERT_TRUE(test::get(context.spawn(workers->ask_quick_worker("research", {{"op", "card"}}, 60s))));
  ASSERT_TRUE(workers->ready_worker("research"));

  auto p = prepared();
  p.image_paths = {"/tmp/a.png"};
  p.route.context = LaunchContext{};
  p.quick_workers = workers;
  auto s = start(std::move(p));
  ASSERT_TRUE(s.result.has_value()) << s.result.error().message;
  EXPECT_FALSE(s.result->vision) << "the worker said it does not see images";
  for (const auto& call : ft::read_calls(fake_.home(), "interp", "call")) {
    EXPECT_FALSE(call.value("env", Json::object()).contains("OM_VISION_MODEL")) << "no probe script runs";
  }
  auto asked = ft::read_calls(fake_.home(), "quick", "request");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["details"].value("op", ""), "sees_images") << asked.back();
  finish(*s.result);
  workers->stop();
  ft::end_fakes(fake_.home());
}

}  // namespace
}  // namespace ombrel::chat
