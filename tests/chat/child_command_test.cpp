// The chat child as the stand-in sees it: one table of launch variants read
// back from the call log (arguments and environment), the descriptors it
// holds, and its approval and voice channels.

#include "chat/launch/child_command.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "chat/route_errors.hpp"
#include "core/process/run.hpp"
#include "support/voice_call.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::chat {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using Argv = std::vector<std::string>;
using EnvExpect = std::map<std::string, std::optional<std::string>>;

VoiceLaunchSettings level(std::string value) {
  VoiceLaunchSettings settings;
  settings.reasoning_level = std::move(value);
  return settings;
}

class ChatChildTest : public ::testing::Test {
 protected:
  ChatChildTest() : fake_(Json{{"profiles", {{"research", Json::object()}, {"Kivo", Json::object()}}}}) {
    const auto& home = fake_.home();
    for (const auto& [k, v] : home.env) env_.set(k, v);
    // What the service's own environment may hold; none of it reaches the child.
    env_.set("OMBREL_VOICE_FD", "5")
        .set("BASH_ENV", "/etc/dummy-bash-env")
        .set("TOVRIN_KANBAN_DB", "/tmp/dummy-kanban.db")
        .set("TOVRIN_KANBAN_WORKSPACES_ROOT", "/tmp/dummy-workspaces")
        .set("OMBREL_SESSION_SECRET", "dummy-session-secret");
  }

  ChatChildInputs inputs(std::string agent) {
    const auto& home = fake_.home();
    ChatChildInputs in;
    in.executable = home.tovrin.string();
    in.turn.agent_id = std::move(agent);
    in.message = "hello";
    in.user_home = home.home;
    in.agent_root = home.tovrin_home;
    in.profile_home = in.turn.agent_id == "kivo" ? home.tovrin_home : home.tovrin_home / "profiles" / in.turn.agent_id;
    in.live_voice_feature = true;
    auto file = prepare_session_id_file(in.profile_home);
    EXPECT_TRUE(file.has_value());
    in.session_id_file = *file;
    return in;
  }

  // Spawns the child, waits for it and returns its call record.
  Json run_child(ChatChild& child, const std::string& expect_stdout = {}) {
    const std::size_t before = ft::read_calls(fake_.home(), "chat", "call").size();
    core::process::RunOptions options;
    options.deadline = 60s;
    auto out = test::run_sync(core::process::run(std::move(child.command), options));
    child.approval.reset();
    child.voice.reset();
    EXPECT_TRUE(out.has_value());
    if (out) {
      EXPECT_EQ(out->status.code(), 0) << out->stderr_bytes;
      if (!expect_stdout.empty()) EXPECT_NE(out->stdout_bytes.find(expect_stdout), std::string::npos) << out->stdout_bytes;
    }
    auto calls = ft::read_calls(fake_.home(), "chat", "call");
    EXPECT_EQ(calls.size(), before + 1);
    return calls.empty() ? Json() : calls.back();
  }

  static std::set<int> fd_numbers(const Json& call) {
    std::set<int> out;
    for (const auto& fd : call["fds"]) out.insert(fd["fd"].get<int>());
    return out;
  }

  ft::FakeTovrin fake_;
  test::ScopedEnv env_;
  voice::VoiceCallRegistry calls_;
};

TEST_F(ChatChildTest, ArgumentsAndEnvironmentPerLaunchVariant) {
  const auto& home = fake_.home();
  const fs::path root = home.tovrin_home;
  const fs::path research = root / "profiles" / "research";
  const Argv tail = {"chat", "-q", "hello", "-Q"};
  auto cat = [](std::initializer_list<Argv> parts) {
    Argv out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  ReasoningBridgeInputs bridge_in;
  bridge_in.agent_root = root;
  bridge_in.profile_home = research;
  bridge_in.profile_name = "research";
  bridge_in.run_id = "run-b";
  auto bridge = setup_reasoning_bridge(bridge_in, ombrel::core::real_clock());
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message;

  struct Row {
    std::string name;
    std::string agent;
    std::function<void(ChatChildInputs&)> change;
    Argv argv;
    EnvExpect env;
  };
  const std::vector<Row> rows = {
      {"default agent", "kivo", {}, cat({tail, {"--source", "ombrel"}}),
       {{"TOVRIN_PROFILE", "default"}, {"TOVRIN_HOME", root.string()}}},
      {"capitalised", "Kivo", {}, cat({{"--profile", "Kivo"}, tail, {"--source", "ombrel"}}),
       {{"TOVRIN_PROFILE", "Kivo"}, {"TOVRIN_HOME", (root / "profiles" / "Kivo").string()}}},
      {"provider and model", "research",
       [](auto& in) {
         in.provider_override = "   ";
         in.model_override = " m1 ";
       },
       cat({{"--profile", "research", "--model", " m1 "}, tail, {"--source", "ombrel"}}),
       {{"TOVRIN_PROFILE", "research"}, {"TOVRIN_HOME", research.string()}}},
      {"padded provider", "research", [](auto& in) { in.provider_override = " openrouter "; },
       cat({{"--profile", "research", "--provider", " openrouter "}, tail, {"--source", "ombrel"}}), {}},
      {"skills with an empty name", "research", [](auto& in) { in.skills = {"a", "", "b"}; },
       cat({{"--profile", "research", "--skills", "a,,b"}, tail, {"--source", "ombrel"}}), {}},
      {"empty resume id and images", "research",
       [](auto& in) {
         in.resume_session_id = "";
         in.image_paths = {"/tmp/a.png", "/tmp/b\xff.png", "/tmp/c.png"};
       },
       cat({{"--profile", "research"}, tail,
            {"--resume", "", "--image", "/tmp/a.png", "--image", "/tmp/b\xef\xbf\xbd.png", "--image", "/tmp/c.png",
             "--source", "ombrel"}}),
       {}},
      {"bridge", "research",
       [&](auto& in) {
         in.bridge = *bridge;
         in.turn.run_id = "run-b";
       },
       cat({tail, {"--source", "ombrel"}}),
       {{"TOVRIN_HOME", bridge->home.string()},
        {"TOVRIN_PROFILE", "research"},
        {"OMBREL_REASONING_EVENT_FILE", bridge->event_file.string()},
        {"OMBREL_REASONING_RUN_ID", "run-b"}}},
      {"voice coordinator", "research", [](auto& in) { in.voice_coordinator = true; },
       cat({{"--profile", "research"}, tail, {"--source", "ombrel-voice"}}), {}},
      {"quick with a route level", "research",
       [](auto& in) {
         in.quick_conversations = true;
         in.voice_work = level("high");
       },
       cat({{"--profile", "research"}, tail, {"--source", "ombrel", "--reasoning", "minimal"}}), {}},
      {"route without a level", "research", [](auto& in) { in.voice_work = VoiceLaunchSettings{}; },
       cat({{"--profile", "research"}, tail, {"--source", "ombrel", "--reasoning", "low"}}), {}},
      // A NUL kept in an old stored text would end the argument there.
      {"a NUL in the prompt", "kivo", [](auto& in) { in.message = std::string("before\0after", 12); },
       {"chat", "-q", "before\xef\xbf\xbd" "after", "-Q", "--source", "ombrel"},
       {}},
      {"route at the profile's level", "research",
       [](auto& in) { in.voice_work = level("profile"); },
       cat({{"--profile", "research"}, tail, {"--source", "ombrel"}}), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto in = inputs(row.agent);
    if (row.change) row.change(in);
    auto child = assemble_chat_command(in, {}, calls_, core::process_diag_output());
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_EQ(child->command.cwd, in.profile_home.string());
    const Json call = run_child(*child);
    Argv argv = call["argv"].get<Argv>();
    ASSERT_FALSE(argv.empty());
    argv.erase(argv.begin());
    EXPECT_EQ(argv, row.argv);
    EXPECT_EQ(call["cwd"], in.profile_home.string());
    const Json& env = call["env"];
    EnvExpect expect = {{"HOME", home.home.string()},
                        {"TOVRIN_ROOT", root.string()},
                        {"TOVRIN_KANBAN_HOME", root.string()},
                        {"TOVRIN_SESSION_ID_FILE", in.session_id_file.string()},
                        {"TOVRIN_KANBAN_DB", std::nullopt},
                        {"TOVRIN_KANBAN_WORKSPACES_ROOT", std::nullopt},
                        {"BASH_ENV", std::nullopt},
                        {"OMBREL_VOICE_FD", std::nullopt},
                        {"OMBREL_SESSION_SECRET", std::nullopt},
                        {"TOVRIN_APPROVAL_IPC_FD", std::nullopt},
                        {"PYTHONPATH", std::nullopt}};
    if (!in.bridge) expect["OMBREL_REASONING_EVENT_FILE"] = std::nullopt;
    for (const auto& [k, v] : row.env) expect[k] = v;
    for (const auto& [name, value] : expect) {
      if (value) {
        EXPECT_EQ(env.value(name, Json()), *value) << name;
      } else {
        EXPECT_FALSE(env.contains(name)) << name;
      }
    }
    // The service's PATH and the platform's variables pass unchanged.
    EXPECT_EQ(env["PATH"], home.env.at("PATH"));
    EXPECT_EQ(fd_numbers(call), (std::set<int>{0, 1, 2}));
  }
  remove_reasoning_bridge(*bridge);
}

// A socketpair whose second end already is descriptor 198.
int pair_with_198(int domain, int type, int protocol, int* fds) {
  if (::socketpair(domain, type, protocol, fds) != 0) return -1;
  if (::dup3(fds[1], kApprovalChildFd, O_CLOEXEC) < 0) return -1;
  ::close(fds[1]);
  fds[1] = kApprovalChildFd;
  return 0;
}

TEST_F(ChatChildTest, DescriptorsGroupAndStdin) {
  auto live = test::make_voice_call("op", "chat-1");
  calls_.calls["run-v"] = live;
  std::vector<std::thread> servers;
  VoiceToolServerStart start = [&](core::UniqueFd end, std::shared_ptr<voice::VoiceSession>) {
    servers.emplace_back([fd = std::move(end)]() mutable {
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
      std::string line;
      char c;
      while (::read(fd.get(), &c, 1) == 1) {
        if (c != '\n') {
          line.push_back(c);
          continue;
        }
        const auto req = Json::parse(line);
        const std::string reply = Json{{"ok", true}, {"request_id", req["request_id"]}}.dump() + "\n";
        (void)::write(fd.get(), reply.data(), reply.size());
        line.clear();
      }
    });
    return true;
  };

  struct Row {
    const char* name;
    std::optional<std::string> run_id;
    std::optional<std::string> session_id;
    std::string actor;
    approvals::SocketPairFn make_pair;
    std::set<int> fds;
  };
  const Row rows[] = {
      {"no channels", std::nullopt, std::nullopt, "op", nullptr, {0, 1, 2}},
      {"no chat session id", "run-a", std::nullopt, "op", nullptr, {0, 1, 2}},
      {"approval", "run-a", "chat-1", "op", nullptr, {0, 1, 2, 198}},
      {"approval end already 198", "run-a", "chat-1", "op", &pair_with_198, {0, 1, 2, 198}},
      {"voice of another actor", "run-v", "chat-1", "other", nullptr, {0, 1, 2, 198}},
      {"voice of another chat", "run-v", "chat-2", "op", nullptr, {0, 1, 2, 198}},
      {"voice and approval", "run-v", "chat-1", "op", nullptr, {0, 1, 2, 197, 198}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto in = inputs("research");
    in.turn.run_id = row.run_id;
    in.turn.session_id = row.session_id;
    in.turn.actor = row.actor;
    in.approval_supported = true;
    if (row.fds.contains(197)) in.message += " " + ft::chat_marker("voice_tool", "ok");
    auto child = assemble_chat_command(in, start, calls_, core::process_diag_output(), row.make_pair);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_EQ(child->approval.has_value(), row.fds.contains(198));
    const Json call = run_child(*child, row.fds.contains(197) ? "voice:" : "");
    EXPECT_EQ(fd_numbers(call), row.fds);
    for (const auto& fd : call["fds"]) {
      if (fd["fd"].get<int>() < 3) continue;
      EXPECT_EQ(fd["family"], "AF_UNIX");
      EXPECT_EQ(fd["type"], "SOCK_STREAM");
      EXPECT_EQ(fd["cloexec"], false);
    }
    const Json& env = call["env"];
    if (row.fds.contains(198)) {
      EXPECT_EQ(env["TOVRIN_APPROVAL_IPC_FD"], "198");
      EXPECT_EQ(env["TOVRIN_APPROVAL_IPC_PROFILE"], "research");
      EXPECT_EQ(env["TOVRIN_APPROVAL_IPC_SESSION"], *row.session_id);
      EXPECT_EQ(env["TOVRIN_APPROVAL_IPC_RUN"], *row.run_id);
    } else {
      for (const char* name : {"TOVRIN_APPROVAL_IPC_FD", "TOVRIN_APPROVAL_IPC_PROFILE", "TOVRIN_APPROVAL_IPC_SESSION",
                               "TOVRIN_APPROVAL_IPC_RUN"}) {
        EXPECT_FALSE(env.contains(name)) << name;
      }
    }
    EXPECT_EQ(env.value("OMBREL_VOICE_FD", Json()), row.fds.contains(197) ? Json("197") : Json());
    EXPECT_EQ(call["stdin"]["kind"], "char");
    EXPECT_EQ(call["stdin"]["target"], "/dev/null");
    EXPECT_EQ(call["pgid"], call["pid"]);
  }
  for (auto& t : servers) t.join();
  EXPECT_EQ(servers.size(), 1u);
}

TEST_F(ChatChildTest, FailedSocketPairsAndVoiceChannels) {
  auto in = inputs("research");
  in.turn.run_id = "run-a";
  in.turn.session_id = "chat-1";
  in.turn.actor = "op";
  in.approval_supported = true;
  auto failing = [](int, int, int, int*) -> int {
    errno = ENFILE;
    return -1;
  };
  testing::internal::CaptureStderr();
  auto child = assemble_chat_command(in, {}, calls_, core::process_diag_output(), +failing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[approval-ipc] socketpair unavailable: Too many open files in system (os error 23)\n");
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->approval.has_value());
  EXPECT_TRUE(child->command.fds.empty());
  for (const auto& change : child->command.env_changes) EXPECT_FALSE(change.name.starts_with("TOVRIN_APPROVAL_IPC"));

  // Without the probe's word there is no channel either.
  in.approval_supported = false;
  EXPECT_FALSE(approval_channel_wanted(in));

  // A voice server that cannot start ends the launch with 503; an ended call
  // or a closed feature switch gives no channel.
  auto live = test::make_voice_call("op", "chat-1");
  calls_.calls["run-a"] = live;
  auto refused = assemble_chat_command(
      in, [](core::UniqueFd, auto) { return false; }, calls_, core::process_diag_output());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(chat::kChatErrors.status(refused.error().code), 503);
  EXPECT_EQ(refused.error().message, "Voice control channel unavailable");
  in.live_voice_feature = false;
  auto closed = assemble_chat_command(
      in, [](core::UniqueFd, auto) { return true; }, calls_, core::process_diag_output());
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->voice.has_value());
  in.live_voice_feature = true;
  auto granted = assemble_chat_command(
      in, [](core::UniqueFd, auto) { return true; }, calls_, core::process_diag_output());
  ASSERT_TRUE(granted.has_value());
  EXPECT_TRUE(granted->voice.has_value());
  voice::reset_voice_call_state(*live);
  auto after_reset = assemble_chat_command(
      in, [](core::UniqueFd, auto) { return true; }, calls_, core::process_diag_output());
  ASSERT_TRUE(after_reset.has_value());
  EXPECT_FALSE(after_reset->voice.has_value()) << "the call was reset";
  live.reset();
  auto ended = assemble_chat_command(
      in, [](core::UniqueFd, auto) { return true; }, calls_, core::process_diag_output());
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->voice.has_value());
}

TEST(ChatChildHelpers, SessionBindingFolderAndReasoningLevels) {
  test::TempDir dir;
  const auto profile = dir.mkdir("profile");
  auto file = prepare_session_id_file(profile);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->parent_path(), profile / ".ombrel" / "session-bindings");
  EXPECT_TRUE(file->filename().string().ends_with(".session-id"));
  EXPECT_EQ(fs::status(file->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(*file));

  dir.write("blocked/.ombrel", "a file where the folder goes");
  auto blocked = prepare_session_id_file(dir.path() / "blocked");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(chat::kChatErrors.status(blocked.error().code), 500);
  EXPECT_TRUE(blocked.error().message.starts_with("Unable to prepare native session binding: ")) << blocked.error().message;

  EXPECT_EQ(voice_work_reasoning_arg(std::nullopt), std::nullopt);
  EXPECT_EQ(voice_work_reasoning_arg(VoiceLaunchSettings{}), "low");
  EXPECT_EQ(voice_work_reasoning_arg(level("profile")), std::nullopt);
  EXPECT_EQ(voice_work_reasoning_arg(level("xhigh")), "xhigh");
}

}  // namespace
}  // namespace ombrel::chat
