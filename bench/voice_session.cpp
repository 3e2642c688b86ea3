// A voice call's per-event and per-prompt work beside its bare references,
// timed alternately in one run (bench/common.hpp's PairTimes):
//
//   BM_VoiceHistory    build_voice_history_text over a 10,000-message chat
//                      whose messages redact to blank (so every message is
//                      walked), beside redaction::redact_text over the same
//                      contents. Target: at most 1.2x.
//   BM_VoiceEventPush  push_voice_event on a full ring (256 events), 4,096
//                      pushes from one coroutine, beside a bare bounded deque
//                      of the same {"event", "sequence"} values. Target: at
//                      most 3x.

#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>

#include <deque>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "redaction/registry.hpp"
#include "voice/session/voice_session.hpp"
#include "voice/voice_texts.hpp"

namespace {

using namespace ombrel;
using bench::PairTimes;
using bench::time_ms;
using Json = nlohmann::json;

std::vector<records::Message> blank_chat() {
  std::vector<records::Message> messages(10'000);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    messages[i].role = i % 2 ? records::MessageRole::assistant : records::MessageRole::user;
    // White space of several kinds: redaction leaves it, the history
    // skips it as blank.
    messages[i].content = std::string(120, ' ') + "\n\t" + std::string(120, ' ') + "\r\n";
  }
  return messages;
}

void BM_VoiceHistory(benchmark::State& state) {
  const auto messages = blank_chat();
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      auto rows = voice::build_voice_history_text(messages, std::nullopt);
      benchmark::DoNotOptimize(rows);
    }));
    times.reference_ms.push_back(time_ms([&] {
      for (const auto& m : messages) {
        auto out = redaction::redact_text(m.content, redaction::PathPolicy::None, true);
        benchmark::DoNotOptimize(out);
      }
    }));
  }
  times.report(state);
}
BENCHMARK(BM_VoiceHistory)->Unit(benchmark::kMillisecond)->Iterations(30);

constexpr int kPushes = 4096;

std::shared_ptr<voice::VoiceSession> full_call() {
  voice::VoiceSession::Init init;
  init.id = "bench";
  init.owner.sub = "op";
  auto call = std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
  for (std::size_t i = 0; i < voice::kVoiceEventRingSize; ++i) voice::append_voice_event(call->state, Json{{"n", i}});
  return call;
}

boost::asio::awaitable<void> push_all(voice::VoiceSession& call, const Json& event) {
  for (int i = 0; i < kPushes; ++i) co_await voice::push_voice_event(call, event);
}

void BM_VoiceEventPush(benchmark::State& state) {
  auto call = full_call();
  std::deque<json::HeldValue> ring(call->state.events);
  std::uint64_t sequence = ring.size();
  const Json event = {{"type", "transcript"}, {"role", "user"}, {"text", "What is the weather in Denver?"}};
  boost::asio::io_context io;
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      boost::asio::co_spawn(io, push_all(*call, event), boost::asio::detached);
      io.run();
      io.restart();
    }));
    times.reference_ms.push_back(time_ms([&] {
      for (int i = 0; i < kPushes; ++i) {
        Json entry = Json::object();
        entry["event"] = event;
        entry["sequence"] = ++sequence;
        ring.push_back(std::move(entry));
        while (ring.size() > voice::kVoiceEventRingSize) ring.pop_front();
      }
      benchmark::DoNotOptimize(ring);
    }));
  }
  times.report(state);
}
BENCHMARK(BM_VoiceEventPush)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
