// The xAI relay beside a direct TLS WebSocket, in one run against the same
// stand-in (tests/fakes/providers/grok_realtime.py, echoing every audio
// append as an output delta): 20 calls at once, each sending a 20 ms chunk of
// 24 kHz 16-bit audio (960 bytes, 1,280 in Base64) 50 times a second for 3
// seconds and timing each chunk's echo.
//
//   BM_GrokDirect   each call dials the stand-in itself (TLS, the provider
//                   dial) and talks to it directly.
//   BM_GrokRelay    each call talks over a Unix socket pair to
//                   relay_grok_session, which dials the stand-in and rebuilds
//                   every event both ways.
//
// Clients run on one thread, relays on another. Counters: round trip p50
// and p99 (ms), and for the relay the growth of this process's resident
// memory per call while all 20 are relaying. Targets: relay p50 at most
// 1.5x and p99 at most 2x the direct path's; at most 1 MiB per relayed call.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "common.hpp"
#include "core/text/encoding.hpp"
#include "http/websocket/provider_ws.hpp"
#include "support/provider_fakes.hpp"
#include "voice/grok/grok_relay.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel;
using namespace asio::experimental::awaitable_operators;
using LocalSocket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 20;
constexpr int kFrames = 150;  // 3 s at 50 a second
constexpr auto kFrameGap = std::chrono::milliseconds(20);
constexpr std::string_view kSecret = "bench-secret";

test::GrokRealtimeFake& fake() {
  static test::GrokRealtimeFake instance;
  static bool configured = [] {
    instance.set({{"secret", kSecret}});
    return true;
  }();
  (void)configured;
  return instance;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::string audio_chunk(int call, int frame) {
  std::string pcm(960, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 7 + frame) & 0xFF);
  std::memcpy(pcm.data(), &call, sizeof call);
  std::memcpy(pcm.data() + 4, &frame, sizeof frame);
  return R"({"type":"input_audio_buffer.append","audio":")" + core::base64_encode(pcm) + R"("})";
}

struct Timings {
  std::mutex mutex;
  std::vector<double> round_trips_ms;
};

// One call's client: sends a chunk every 20 ms, reads the echoes, times each.
asio::awaitable<void> run_call(http::WsCodec& codec, int call, Timings& timings) {
  auto ready = co_await codec.read();  // session.updated
  if (!ready) co_return;
  std::vector<Clock::time_point> sent(kFrames);
  auto reader = [&]() -> asio::awaitable<void> {
    for (int received = 0; received < kFrames; ++received) {
      auto message = co_await codec.read();
      if (!message) co_return;
      const auto now = Clock::now();
      auto event = nlohmann::json::parse(message->payload, nullptr, false);
      auto pcm = core::base64_decode(event.value("delta", ""));
      if (!pcm || pcm->size() < 8) co_return;
      int frame = 0;
      std::memcpy(&frame, pcm->data() + 4, sizeof frame);
      std::lock_guard lock(timings.mutex);
      timings.round_trips_ms.push_back(std::chrono::duration<double, std::milli>(now - sent[frame]).count());
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (int frame = 0; frame < kFrames; ++frame) {
      timer.expires_at(next);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      sent[frame] = Clock::now();
      if (!co_await codec.send(http::WsKind::text, audio_chunk(call, frame))) co_return;
      next += kFrameGap;
    }
  };
  co_await (reader() && writer());
}

void report(benchmark::State& state, Timings& timings) {
  auto& v = timings.round_trips_ms;
  std::sort(v.begin(), v.end());
  state.counters["round_trips"] = static_cast<double>(v.size());
  state.counters["p50_ms"] = v.empty() ? 0 : v[v.size() / 2];
  state.counters["p99_ms"] = v.empty() ? 0 : v[v.size() * 99 / 100];
}

void BM_GrokDirect(benchmark::State& state) {
  for (auto _ : state) {
    Timings timings;
    bench::IoThread clients;
    std::vector<http::ProviderWebSocket> sockets;
    const std::string failure = clients.run([&]() -> asio::awaitable<std::string> {
      for (int call = 0; call < kCalls; ++call) {
        http::ProviderWsOptions options;
        options.url = fake().url();
        options.subprotocol = "xai-client-secret." + std::string(kSecret);
        options.ca_file = test::TestTlsFiles::get().ca.string();
        options.limits = voice::grok_socket_limits();
        auto ws = co_await http::dial_provider_ws(options, core::real_clock());
        if (!ws) co_return ws.error().message;
        sockets.push_back(std::move(*ws));
      }
      co_return std::string();
    }());
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    std::vector<std::future<void>> calls;
    for (int call = 0; call < kCalls; ++call) {
      calls.push_back(asio::co_spawn(
          clients.io,
          [&, call]() -> asio::awaitable<void> {
            if (!co_await sockets[call].codec().send(http::WsKind::text, "{}")) co_return;
            co_await run_call(sockets[call].codec(), call, timings);
          },
          asio::use_future));
    }
    for (auto& f : calls) f.get();
    clients.run([&]() -> asio::awaitable<int> {
      sockets.clear();
      co_return 0;
    }());
    report(state, timings);
  }
}

void BM_GrokRelay(benchmark::State& state) {
  for (auto _ : state) {
    Timings timings;
    bench::IoThread clients;
    bench::IoThread relays;
    const std::size_t rss_before = resident_bytes();
    std::atomic<std::size_t> rss_peak{rss_before};
    std::vector<std::unique_ptr<LocalSocket>> relay_ends, client_ends;
    std::vector<voice::RelaySocket> relay_sockets;
    std::vector<std::unique_ptr<http::WsByteStream>> client_streams;
    std::vector<std::unique_ptr<http::WsCodec>> client_codecs;
    auto stop = core::make_watch(false);
    std::vector<std::future<voice::GrokRelayEnd>> ends;
    for (int call = 0; call < kCalls; ++call) {
      relay_ends.push_back(std::make_unique<LocalSocket>(relays.io));
      client_ends.push_back(std::make_unique<LocalSocket>(clients.io));
      asio::local::connect_pair(*relay_ends.back(), *client_ends.back());
      relay_sockets.push_back(voice::grok_client_socket(*relay_ends.back(), core::real_clock()));
      client_streams.push_back(http::ws_byte_stream(*client_ends.back()));
      client_codecs.push_back(std::make_unique<http::WsCodec>(*client_streams.back(), http::WsRole::client,
                                                              voice::grok_socket_limits(), std::string_view{},
                                                              core::real_clock()));
      voice::GrokRelayUpstream upstream{fake().url(), std::string(kSecret), test::TestTlsFiles::get().ca.string(), {}};
      auto receiver = stop.second;
      auto watch = [receiver]() mutable -> asio::awaitable<void> {
        co_await receiver.wait_until([](bool v) { return v; });
      };
      auto& codec = *relay_sockets.back().codec;
      ends.push_back(asio::co_spawn(
          relays.io,
          [&codec, upstream, watch]() -> asio::awaitable<voice::GrokRelayEnd> {
            co_return co_await voice::relay_grok_session(codec, voice::grok_session_update({{"voice", "Ara"}}),
                                                         upstream, watch, core::real_clock());
          },
          asio::use_future));
    }
    std::vector<std::future<void>> calls;
    for (int call = 0; call < kCalls; ++call) {
      calls.push_back(asio::co_spawn(clients.io, run_call(*client_codecs[call], call, timings), asio::use_future));
    }
    std::atomic<bool> measuring{true};
    std::thread sampler([&] {
      while (measuring) {
        std::size_t now = resident_bytes();
        std::size_t seen = rss_peak.load();
        while (now > seen && !rss_peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    for (auto& f : calls) f.get();
    measuring = false;
    sampler.join();
    stop.first.set(true);
    for (auto& f : ends) f.get();
    relays.run([&]() -> asio::awaitable<int> {
      relay_sockets.clear();
      relay_ends.clear();
      co_return 0;
    }());
    clients.run([&]() -> asio::awaitable<int> {
      client_codecs.clear();
      client_streams.clear();
      client_ends.clear();
      co_return 0;
    }());
    report(state, timings);
    state.counters["rss_per_call_kib"] = static_cast<double>(rss_peak.load() - rss_before) / kCalls / 1024.0;
  }
}

BENCHMARK(BM_GrokDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrokRelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
