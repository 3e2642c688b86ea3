// Replaying a completed run of 800 stored events to a client that reconnects
// with no `after`, beside the display sanitiser and compact writing of the
// same payloads alone, in the same run.
//
//   BM_ReplayCompletedRun  build_run_event_replay, then each event through
//                     chat_run_event_to_sse and its wire encoding; bytes are
//                     the server-sent-event text written.
//   BM_SanitizeAndWrite  sanitize_json_for_display and compact writing of
//                     each stored payload; bytes are the compact text.
//
// The replay's bytes/s over the sanitiser's is the figure to watch.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/routes/run_routes.hpp"
#include "core/time/clock.hpp"
#include "records/work/runs.hpp"
#include "redaction/json_redaction.hpp"

namespace {

namespace chat = ombrel::chat;
namespace core = ombrel::core;
namespace records = ombrel::records;
using Json = nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000;

core::DateTime at(std::int64_t s, std::uint32_t nanos = 0) {
  core::DateTime t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(s));
  t.nanos = nanos;
  return t;
}

// A run's events as a turn leaves them: mostly text deltas, a reasoning and
// tool call now and then, run states, the answer and "done".
struct CompletedRun {
  records::ChatRun run;
  records::ChatRunEventList events;

  CompletedRun() {
    run.run_id = "run-bench";
    run.ombrel_session_id = "session-bench";
    run.user_message_id = "user-message";
    run.agent_id = "kivo";
    run.profile = "default";
    run.native_session_id_actual = "20250101_120000_a1b2c3";
    run.status = records::ChatRunStatus::completed;
    run.phase = "completed";
    run.started_at = at(kNow - 60);
    run.updated_at = at(kNow);
    run.completed_at = at(kNow);
    run.final_message_id = "answer-message";
    const std::string words = "The build finished and the tests passed; here is what changed in the module. ";
    std::string answer;
    for (std::uint64_t id = 1; id <= 800; ++id) {
      Json payload;
      std::string type;
      if (id == 800) {
        type = "done";
        payload = Json::object();
      } else if (id == 799) {
        type = "complete";
        payload = {{"id", "answer-message"}, {"session_id", "session-bench"}, {"role", "assistant"},
                   {"content", answer}, {"created_at", "2023-11-14T22:13:20Z"}};
      } else if (id % 100 == 0) {
        type = "run_state";
        payload = {{"run_id", "run-bench"}, {"status", "running"}, {"phase", "streaming"}};
      } else if (id % 25 == 0) {
        type = "tool";
        payload = {{"tool", "terminal"},
                   {"status", "completed"},
                   {"args", {{"command", "ls -la /home/operator/project/src"}}},
                   {"output", "total 48\ndrwxr-xr-x 2 operator operator 4096 main.cpp\n"},
                   {"duration_ms", 112}};
      } else if (id % 10 == 0) {
        type = "reasoning";
        payload = {{"text", "Looking at the failing test before changing the code."}};
      } else {
        type = "delta";
        payload = {{"text", words.substr(0, 20 + id % 40)}};
        answer += payload["text"].get<std::string>();
      }
      events.push_back(records::ChatRunEvent{id, run.run_id, type, at(kNow - 60 + id / 20, id), payload});
    }
  }
};

const CompletedRun& fixture() {
  static const CompletedRun run;
  return run;
}

void BM_ReplayCompletedRun(benchmark::State& state) {
  const CompletedRun& f = fixture();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto replay = chat::build_run_event_replay(f.run, &f.events, 0, at(kNow + 1));
    std::size_t written = 0;
    for (const auto& event : replay) written += chat::chat_run_event_to_sse(event).encode().size();
    benchmark::DoNotOptimize(written);
    bytes += static_cast<std::int64_t>(written);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReplayCompletedRun)->Unit(benchmark::kMicrosecond);

void BM_SanitizeAndWrite(benchmark::State& state) {
  const CompletedRun& f = fixture();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::size_t written = 0;
    for (const auto& event : f.events) {
      written += ombrel::redaction::sanitize_json_for_display(event.payload).dump().size();
    }
    benchmark::DoNotOptimize(written);
    bytes += static_cast<std::int64_t>(written);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SanitizeAndWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
