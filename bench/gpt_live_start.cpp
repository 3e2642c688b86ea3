// The ChatGPT voice start's hot paths.
//   BM_SdpOfferCheck          validate_sdp_offer over a 16 KiB browser-shaped
//                             offer beside counting its CR LF pairs with
//                             memchr, alternately in one run: the ratio of
//                             the medians (target: at most 4).
//   BM_RefusedStartsBeside    POST /api/collection/voice/sessions refused at
//   Health                    the backend stage (no backend, as built; each
//                             refusal goes through the diagnostics collector
//                             to a counting writer) beside GET /health on the
//                             same server, 4 clients, alternating 1 s rounds:
//                             requests per second of each and their ratio
//                             (target: at least 0.5).

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/settings/voice_settings.hpp"
#include "common.hpp"
#include "core/events.hpp"
#include "core/runtime/runtime.hpp"
#include "http/redaction/redaction_hooks.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"
#include "support/http_client.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/gpt_live/gpt_live_diagnostics.hpp"
#include "voice/gpt_live/gpt_live_sdp.hpp"
#include "voice/lifecycle_routes.hpp"
#include "core/service_context.hpp"
#include "support/service_context.hpp"

namespace ombrel::bench {
namespace {

namespace asio = boost::asio;

const std::string kOfferHead =
    "v=0\r\no=- 7117964270160827098 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:0\r\n";
const std::string kOfferData =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:1\r\n"
    "a=sctp-port:5000\r\na=max-message-size:262144\r\n";

// An offer of exactly 16,384 bytes: attribute lines of about 80 bytes, as
// codec and candidate lines are, fill the audio section.
std::string large_offer() {
  std::string offer = kOfferHead;
  int n = 0;
  while (offer.size() + kOfferData.size() + 82 < voice::kSdpOfferMaxBytes) {
    offer += "a=rtcp-fb:" + std::to_string(n++ % 128) + " " + std::string(66, 'x') + "\r\n";
  }
  const std::size_t left = voice::kSdpOfferMaxBytes - offer.size() - kOfferData.size();
  offer += "a=" + std::string(left - 4, 'y') + "\r\n";
  offer += kOfferData;
  if (offer.size() != voice::kSdpOfferMaxBytes || !voice::validate_sdp_offer(offer)) std::abort();
  return offer;
}

std::size_t count_crlf(const std::string& text) {
  std::size_t pairs = 0;
  const char* at = text.data();
  const char* end = at + text.size();
  while ((at = static_cast<const char*>(std::memchr(at, '\r', end - at))) != nullptr) {
    if (at + 1 < end && at[1] == '\n') ++pairs;
    ++at;
  }
  return pairs;
}

void BM_SdpOfferCheck(benchmark::State& state) {
  const std::string offer = large_offer();
  PairTimes times;
  constexpr int kRounds = 200;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(voice::validate_sdp_offer(offer));
    }));
    times.reference_ms.push_back(time_ms([&] {
      for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(count_crlf(offer));
    }));
  }
  times.report(state);
  state.counters["bytes"] = static_cast<double>(offer.size());
}
BENCHMARK(BM_SdpOfferCheck)->Unit(benchmark::kMillisecond);

records::AuthSession phone_caller(int n) {
  records::AuthSession caller;
  caller.provider = "mobile-pairing";
  caller.sub = "mobile:" + std::to_string(n);
  caller.expires_at = core::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(1));
  return caller;
}

void BM_RefusedStartsBesideHealth(benchmark::State& state) {
  http::install_redaction_hooks();
  std::atomic<long> lines{0};
  auto previous = core::set_event_collector(
      std::make_shared<voice::VoiceDiagnosticsLayer>([&](std::string_view) { ++lines; }));
  const core::EnvLookup env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "OM_GPT_LIVE_VOICE_ENABLED") return "true";
    if (std::string_view(name) == "OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES") return "1";
    return std::nullopt;
  };
  auto broker = std::make_shared<voice::VoiceBrokerState>(voice::VoiceBrokerSettings{ombrel::api::read_voice_settings(env), voice::VoiceBrokerTimings{}, nullptr}, ombrel::test::service_context_on(ombrel::core::real_clock()));
  http::Router router;
  router.get("/health", [](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::json_reply(R"({"status":"ok"})");
  });
  voice::register_voice_broker_routes(router, broker);
  // The stand-in for the sign-in layer: the caller is named by a header.
  router.layer([](http::Request& request, http::Next next) -> asio::awaitable<http::Reply> {
    if (auto who = request.headers.get("x-bench-caller")) request.insert_extension(phone_caller(std::stoi(std::string(*who))));
    co_return co_await next(request);
  });
  core::Runtime runtime;
  http::Server server(runtime, ombrel::core::real_service_context(nullptr, 1), std::move(router));
  if (!server.listen("127.0.0.1", 0)) std::abort();
  server.start();
  runtime.start();

  const std::string body = nlohmann::json{{"sdp", kOfferHead + kOfferData}, {"voice", "sol"}, {"language", "en"},
                                          {"delegation", false}}
                               .dump();
  constexpr int kClients = 4;
  const int rounds = env_int("GPT_LIVE_BENCH_ROUNDS", 5);
  // One round of `seconds` with every client on one kind of request: the
  // requests answered per second.
  auto round = [&](bool starts) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int n = 0; n < kClients; ++n) {
      clients.emplace_back([&, n] {
        test::HttpClient client("127.0.0.1", server.port());
        const test::HeaderList headers{{"x-bench-caller", std::to_string(n)}, {"content-type", "application/json"}};
        while (!stop) {
          const auto status = starts ? client.request("POST", "/api/collection/voice/sessions", headers, body).status
                                     : client.get("/health").status;
          if (status != (starts ? 503 : 200) && status != 409) std::abort();
          ++done;
        }
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    for (auto& client : clients) client.join();
    return done / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    std::vector<double> start_rates;
    std::vector<double> health_rates;
    for (int i = 0; i < rounds; ++i) {
      start_rates.push_back(round(true));
      health_rates.push_back(round(false));
    }
    const double starts = PairTimes::median(start_rates);
    const double health = PairTimes::median(health_rates);
    state.counters["starts_per_s"] = starts;
    state.counters["health_per_s"] = health;
    state.counters["ratio"] = health > 0 ? starts / health : 0;
    state.counters["collector_lines"] = static_cast<double>(lines.load());
  }
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
  core::set_event_collector(previous);
}
BENCHMARK(BM_RefusedStartsBesideHealth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ombrel::bench

BENCHMARK_MAIN();
