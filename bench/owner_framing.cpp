// The owner's response framing beside the redaction it cannot avoid, side by
// side in one run:
//
//   BM_JsonRedactionFloor      a 4 MiB JSON reply value (already parsed)
//                              through sanitize_json_for_display, then
//                              written compact: the floor of any redacted
//                              JSON answer.
//   BM_FrameJsonResponse       the same reply, as its route hands over its
//                              text, through frame_owner_response into one
//                              end of a Unix socket pair while a thread reads
//                              and discards everything on the other end:
//                              parse, redaction, compact write, cutting into
//                              data frames, Base64, signing and the socket.
//                              Target: at most 1.4x the floor's time.
//   BM_SseEventSanitize        10,000 events of 200 bytes through
//                              sanitize_owner_sse_event alone.
//   BM_StreamRelay             the same 10,000 events, one piece each, from
//                              a stream body through the stream relay of
//                              frame_owner_response into the socket pair.
//                              Target: at least 0.5x the events per second
//                              of BM_SseEventSanitize.
//
// The heap keeps what is freed (no trimming, no per-allocation mmap), as a
// warmed long-running server's heap does.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brokers/owner/owner_framing.hpp"
#include "brokers/protocol.hpp"
#include "common.hpp"
#include "redaction/json_redaction.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel;

constexpr std::string_view kKey = "0123456789abcdef0123456789ABCDEF";
constexpr std::string_view kRequestId = "3f2b8c1e-7a4d-4e0f-9b6a-2c5d8e1f0a47";
constexpr std::size_t kReplyBytes = 4 * 1024 * 1024;
constexpr std::size_t kEvents = 10'000;
constexpr std::size_t kEventBytes = 200;

const brokers::AccountContractRoute kJsonRoute{"GET", "/api/sessions", "account.sessions.read",
                                               brokers::ContractStreaming::none, {}};
const brokers::AccountContractRoute kEventsRoute{"GET", "/api/tovrin/approvals/events", "account.approvals.read",
                                                 brokers::ContractStreaming::sse, {}};

// A session listing of about 4 MiB: identifiers, times, titles and message
// texts, as the routes relayed most often answer.
const std::string& reply_text() {
  static const std::string text = [] {
    nlohmann::json sessions = nlohmann::json::array();
    std::string out;
    for (int i = 0; out.size() < kReplyBytes; ++i) {
      nlohmann::json messages = nlohmann::json::array();
      for (int m = 0; m < 4; ++m) {
        messages.push_back({{"id", "msg-" + std::to_string(i) + "-" + std::to_string(m)},
                            {"role", m % 2 ? "assistant" : "user"},
                            {"created_at", "2026-12-15T21:59:00.123Z"},
                            {"text", "The build finished; the tests in folder number " + std::to_string(i) +
                                         " passed after the second run, and the report is ready to read."}});
      }
      sessions.push_back({{"id", "session-" + std::to_string(i)},
                          {"title", "Planning the week's work, part " + std::to_string(i)},
                          {"updated_at", "2026-12-15T21:59:00Z"},
                          {"message_count", 4},
                          {"messages", std::move(messages)}});
      if (i % 64 == 63) out = redaction::write_compact_json(nlohmann::json{{"sessions", sessions}});
    }
    return out;
  }();
  return text;
}

const nlohmann::json& reply_value() {
  static const nlohmann::json value = *redaction::parse_json_text(reply_text());
  return value;
}

std::string event_text(std::size_t i) {
  std::string head = "id: " + std::to_string(i) + "\nevent: approval.pending\ndata: {\"approval_id\":\"ap-" +
                     std::to_string(i) + "\",\"label\":\"";
  const std::string tail = "\"}\n\n";
  std::string filler = "run the tests in the build folder ";
  while (head.size() + tail.size() < kEventBytes) head.push_back(filler[head.size() % filler.size()]);
  head.resize(kEventBytes - tail.size());
  return head + tail;
}

const std::vector<std::string>& events() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kEvents; ++i) out.push_back(event_text(i));
    return out;
  }();
  return all;
}

// One end of a socket pair for the relay; a thread drains the other.
struct DrainedSocketPair {
  bench::IoThread worker;
  brokers::BrokerSocket owner{worker.io};
  int far = -1;
  std::thread drain;

  DrainedSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    owner.assign(asio::local::stream_protocol(), fds[0]);
    far = fds[1];
    drain = std::thread([fd = far] {
      std::vector<char> buffer(1 << 20);
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
    });
  }
  ~DrainedSocketPair() {
    worker.run([](brokers::BrokerSocket& s) -> asio::awaitable<int> {
      s.close();
      co_return 0;
    }(owner));
    drain.join();
    ::close(far);
  }

  void frame(const brokers::AccountContractRoute& route, http::Reply reply) {
    const brokers::OwnerRelayTarget target{owner, kKey, kRequestId, core::real_clock(), {}};
    auto done = worker.run(brokers::frame_owner_response(target, route, std::move(reply)));
    if (!done) std::abort();
  }
};

void BM_JsonRedactionFloor(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json value = reply_value();
    state.ResumeTiming();
    redaction::sanitize_json_for_display_in_place(value);
    std::string text = redaction::write_compact_json(value);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}

void BM_FrameJsonResponse(benchmark::State& state) {
  DrainedSocketPair pair;
  for (auto _ : state) {
    state.PauseTiming();
    http::Reply reply = http::json_reply(reply_text());
    state.ResumeTiming();
    pair.frame(kJsonRoute, std::move(reply));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}

void BM_SseEventSanitize(benchmark::State& state) {
  const auto& all = events();
  for (auto _ : state) {
    for (const auto& e : all) benchmark::DoNotOptimize(brokers::sanitize_owner_sse_event(e));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

http::Reply event_stream_reply() {
  auto next_index = std::make_shared<std::size_t>(0);
  http::StreamBody body;
  body.next = [next_index]() -> asio::awaitable<std::optional<std::string>> {
    const auto& all = events();
    if (*next_index == all.size()) co_return std::nullopt;
    co_return all[(*next_index)++];
  };
  body.keep_alive = std::chrono::seconds(15);
  body.keep_alive_text = ": keep-alive\n\n";
  http::Reply reply(200);
  reply.headers.set("content-type", "text/event-stream");
  reply.body = std::move(body);
  return reply;
}

void BM_StreamRelay(benchmark::State& state) {
  DrainedSocketPair pair;
  for (auto _ : state) pair.frame(kEventsRoute, event_stream_reply());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}

// The two sides of the event figure timed in turn, one pass of each per
// iteration, so that a machine whose load changes slows both alike:
// rate_ratio is the relay's events per second over the rewrite's (the
// medians' ratio).
void BM_StreamRelayPaired(benchmark::State& state) {
  DrainedSocketPair pair;
  const auto& all = events();
  bench::PairTimes times;
  for (auto _ : state) {
    times.reference_ms.push_back(bench::time_ms([&] {
      for (const auto& e : all) benchmark::DoNotOptimize(brokers::sanitize_owner_sse_event(e));
    }));
    times.subject_ms.push_back(bench::time_ms([&] { pair.frame(kEventsRoute, event_stream_reply()); }));
  }
  times.report(state);
  const double subject = bench::PairTimes::median(times.subject_ms);
  state.counters["rate_ratio"] = subject > 0 ? bench::PairTimes::median(times.reference_ms) / subject : 0;
}

// What one frame costs on its own: 10,000 data frames of a rewritten event's
// size written one after the other (signing, Base64, the socket).
void BM_EventFramesOnly(benchmark::State& state) {
  DrainedSocketPair pair;
  const std::string payload = brokers::sanitize_owner_sse_event(events()[0]);
  for (auto _ : state) {
    pair.worker.run([](DrainedSocketPair& p, const std::string& bytes) -> asio::awaitable<int> {
      core::Clock& clock = core::real_clock();
      for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
        const brokers::ResponseFrameParts parts{kRequestId, seq, "data", std::nullopt, std::nullopt, bytes};
        if (!co_await brokers::write_response_frame(p.owner, kKey, parts, std::chrono::seconds(30), clock)) {
          std::abort();
        }
      }
      co_return 0;
    }(pair, payload));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}

BENCHMARK(BM_JsonRedactionFloor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameJsonResponse)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseEventSanitize)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamRelay)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamRelayPaired)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventFramesOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
