// Starting the chat child and letting go of what its launch made: after a
// failed spawn and after a run, no session-id file, socket end or bridge is
// left behind.

#include "chat/launch/child_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::chat {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;

bool is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

class ChildLaunch : public ::testing::Test {
 protected:
  ChildLaunch() {
    for (const auto& [k, v] : fake_.home().env) env_.set(k, v);
  }

  // A launch with a bridge, a session-id file and an approval channel.
  ChatChild assemble(ChatLaunchResources& resources, const std::string& executable) {
    const auto& home = fake_.home();
    ChatChildInputs in;
    in.executable = executable;
    in.turn.agent_id = "kivo";
    in.message = "hello";
    in.user_home = home.home;
    in.agent_root = home.tovrin_home;
    in.profile_home = home.tovrin_home;
    in.turn.run_id = "run-1";
    in.turn.session_id = "chat-1";
    in.turn.actor = "op";
    in.approval_supported = true;
    ReasoningBridgeInputs b;
    b.agent_root = home.tovrin_home;
    b.profile_home = home.tovrin_home;
    b.profile_name = "default";
    b.run_id = "run-1";
    auto bridge = setup_reasoning_bridge(b, ombrel::core::real_clock());
    EXPECT_TRUE(bridge.has_value());
    resources.bridge = *bridge;
    in.bridge = *bridge;
    auto file = prepare_session_id_file(in.profile_home);
    EXPECT_TRUE(file.has_value());
    resources.session_id_file = *file;
    in.session_id_file = *file;
    auto child = assemble_chat_command(in, {}, calls_, core::process_diag_output());
    EXPECT_TRUE(child.has_value());
    EXPECT_TRUE(child->approval.has_value());
    return std::move(*child);
  }

  void expect_released(const ChatLaunchResources& resources, int service_end, const fs::path& file,
                       const ReasoningBridge& bridge) {
    EXPECT_FALSE(resources.approval.has_value());
    EXPECT_FALSE(is_open(service_end));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(bridge.event_file));
    EXPECT_FALSE(fs::exists(bridge.root));
    EXPECT_TRUE(fs::exists(file.parent_path()));
  }

  ft::FakeTovrin fake_;
  test::ScopedEnv env_;
  voice::VoiceCallRegistry calls_;
};

TEST_F(ChildLaunch, FailedSpawnsReleaseEverything) {
  {
    ChatLaunchResources resources;
    auto assembled = assemble(resources, (fake_.home().home / "missing-tovrin").string());
    const int service_end = assembled.approval->service_end.get();
    const int child_end = assembled.approval->child_end.get();
    auto child = spawn_chat_child(std::move(assembled), resources);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(is_open(service_end));
    EXPECT_TRUE(is_open(child_end));
    const auto file = *resources.session_id_file;
    const auto bridge = *resources.bridge;
    resources.release();
    EXPECT_FALSE(is_open(child_end));
    expect_released(resources, service_end, file, bridge);
  }
  {
    // An environment beyond the system's limit.
    env_.set("OMBREL_TEST_HUGE", std::string(std::size_t{3} << 20, 'x'));
    ChatLaunchResources resources;
    auto assembled = assemble(resources, fake_.home().tovrin.string());
    auto child = spawn_chat_child(std::move(assembled), resources);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), "Argument list too long (os error 7)");
  }
}

TEST_F(ChildLaunch, AfterARunNothingIsLeft) {
  fs::path file;
  ReasoningBridge bridge;
  int service_end = -1;
  {
    ChatLaunchResources resources;
    auto assembled = assemble(resources, fake_.home().tovrin.string());
    service_end = assembled.approval->service_end.get();
    const int child_end = assembled.approval->child_end.get();
    file = *resources.session_id_file;
    bridge = *resources.bridge;
    auto child = spawn_chat_child(std::move(assembled), resources);
    ASSERT_TRUE(child.has_value()) << child.error();
    // Only the child holds its end now.
    EXPECT_FALSE(is_open(child_end));
    EXPECT_TRUE(is_open(service_end));
    const auto status = child->wait_blocking();
    EXPECT_EQ(status.code(), 0);
    // The child wrote its session id where it was told.
    EXPECT_TRUE(fs::exists(file));
    bool stopped = false;
    resources.stop_voice_server = [&] { stopped = true; };
    resources.release();
    EXPECT_TRUE(stopped);
  }
  EXPECT_FALSE(is_open(service_end));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(bridge.root));
  // The real profile is untouched by the bridge's removal.
  EXPECT_TRUE(fs::is_directory(fake_.home().tovrin_home / "sessions"));
  EXPECT_FALSE(fs::is_empty(fake_.home().tovrin_home / "sessions"));
}

}  // namespace
}  // namespace ombrel::chat
