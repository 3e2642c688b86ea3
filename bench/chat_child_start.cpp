// The launch path of a chat child up to its first output line.
//
//   BM_LaunchToFirstLine: start_chat_child as a launch calls it (the reasoning
//   bridge over a profile home of 1,000 entries with the stale sweep, the
//   session-id file, the command, the approval probe and socket pair, the
//   launch mark, the starting event, the spawn), then the stand-in's chat
//   child until its first line on standard output.
//   BM_BareSpawnPlusProbe: the same child (same arguments, environment and
//   bridge, made once beforehand) spawned directly, plus one probe run.
// The ratio of the two is the cost the launch adds to starting the child.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "approvals/socket/probe.hpp"
#include "chat/launch/child_command.hpp"
#include "chat/launch/child_launch.hpp"
#include "chat/launch/reasoning_bridge.hpp"
#include "core/runtime/blocking.hpp"
#include "core/process/spawn.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "voice/session/live_calls.hpp"

namespace {

namespace fs = std::filesystem;
namespace chat = ombrel::chat;
namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

struct LaunchHome {
  ft::FakeTovrin fake{Json{{"profiles", {{"research", Json::object()}}}}};
  fs::path profile;

  LaunchHome() {
    for (const auto& [k, v] : fake.home().env) ::setenv(k.c_str(), v.c_str(), 1);
    profile = fake.home().tovrin_home / "profiles" / "research";
    for (int i = 0; i < 1000 - 5; ++i) std::ofstream(profile / ("entry-" + std::to_string(i) + ".txt")) << i;
  }
};

LaunchHome& home() {
  static auto* h = new LaunchHome();
  return *h;
}

chat::ChatChildInputs inputs(const chat::ReasoningBridge& bridge, const fs::path& session_file) {
  auto& h = home();
  chat::ChatChildInputs in;
  in.executable = h.fake.home().tovrin.string();
  in.turn.agent_id = "research";
  in.message = "hello";
  in.user_home = h.fake.home().home;
  in.agent_root = h.fake.home().tovrin_home;
  in.profile_home = h.profile;
  in.session_id_file = session_file;
  in.turn.run_id = "run-bench";
  in.turn.session_id = "chat-bench";
  in.turn.actor = "op";
  in.bridge = bridge;
  return in;
}

chat::ReasoningBridge make_bridge() {
  chat::ReasoningBridgeInputs b;
  b.agent_root = home().fake.home().tovrin_home;
  b.profile_home = home().profile;
  b.profile_name = "research";
  b.run_id = "run-bench";
  auto bridge = chat::setup_reasoning_bridge(b, ombrel::core::real_clock());
  if (!bridge) throw std::runtime_error(bridge.error().message);
  return *bridge;
}

// Spawns the command and reads until the first line, then stops the child.
void first_line(ombrel::core::process::Command cmd) {
  auto child = ombrel::core::process::spawn(cmd);
  if (!child) throw std::runtime_error(child.error().message);
  char c;
  while (::read(child->stdout_pipe.get(), &c, 1) == 1 && c != '\n') {
  }
  child->kill();
  child->wait_blocking();
}

bool probe() {
  auto outcome = ombrel::test::run_sync(ombrel::approvals::probe_approval_ipc_support(ombrel::test::layout_from_environment()));
  return outcome.has_value();
}

void BM_LaunchToFirstLine(benchmark::State& state) {
  auto& h = home();
  ombrel::voice::VoiceCallRegistry calls;
  for (auto _ : state) {
    chat::PreparedChatChild p;
    p.user_home = h.fake.home().home;
    p.profile_home = h.profile;
    p.executable = h.fake.home().tovrin.string();
    p.turn.agent_id = "research";
    p.content = "hello";
    p.turn.run_id = "run-bench";
    p.turn.session_id = "chat-bench";
    p.turn.actor = "op";
    p.voice_calls = &calls;
    p.layout = ombrel::test::shared_layout_from_environment();
    p.turn.sink.clock = &ombrel::core::real_clock();
    p.pool = &ombrel::core::default_blocking_pool();
    p.diag = &ombrel::core::process_diag_output();
    auto running = ombrel::test::run_sync(chat::start_chat_child(std::move(p)));
    if (!running) throw std::runtime_error(running.error().message);
    if (!running->resources->approval) throw std::runtime_error("no approval channel");
    char c;
    while (::read(running->child.stdout_pipe.get(), &c, 1) == 1 && c != '\n') {
    }
    running->child.kill();
    running->child.wait_blocking();
    state.PauseTiming();
    running->resources->release();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchToFirstLine)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_BareSpawnPlusProbe(benchmark::State& state) {
  auto session_file = chat::prepare_session_id_file(home().profile);
  const auto bridge = make_bridge();
  ombrel::voice::VoiceCallRegistry calls;
  auto in = inputs(bridge, *session_file);
  in.approval_supported = true;
  auto child = chat::assemble_chat_command(in, {}, calls, ombrel::core::process_diag_output());
  if (!child) throw std::runtime_error(child.error().message);
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe());
    first_line(child->command);
  }
  chat::remove_reasoning_bridge(bridge);
}
BENCHMARK(BM_BareSpawnPlusProbe)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_BridgeOnly(benchmark::State& state) {
  for (auto _ : state) {
    const auto bridge = make_bridge();
    state.PauseTiming();
    chat::remove_reasoning_bridge(bridge);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BridgeOnly)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
