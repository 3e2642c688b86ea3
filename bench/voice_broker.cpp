// The voice broker's events route.
//   BM_VoiceEventsUnderPolling  GET .../events?after=0 on a full ring (256
//                               events of 2 KiB), polled at 10 Hz on each of
//                               4 calls with their watchdogs running, beside
//                               GET /health on the same server in the same
//                               run: the p99 of each and their ratio; also
//                               the route's own share (from the layer under
//                               the reply boundary to the reply) and, with
//                               VOICE_BENCH_SPLIT=1, the time to the reply's
//                               head. With VOICE_BENCH_FIXED=1 the pollers
//                               ask GET /fixed instead: a prebuilt body of
//                               the same size sent without any work, the
//                               floor of any events route on this path.
//   BM_VoiceEventsReply         one events reply through the router beside
//                               serialising the same 256 values alone.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/settings/voice_settings.hpp"
#include "common.hpp"
#include "core/crypto/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "http/redaction/redaction_hooks.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"
#include "support/fake_voice_call_handle.hpp"
#include "support/http_client.hpp"
#include "support/voice_call.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/lifecycle_routes.hpp"
#include "core/service_context.hpp"
#include "support/service_context.hpp"

namespace ombrel::bench {
namespace {

namespace asio = boost::asio;

records::AuthSession bench_caller(int n) {
  records::AuthSession caller;
  caller.provider = "mobile-pairing";
  caller.sub = "mobile:" + std::to_string(n);
  caller.expires_at = core::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(1));
  return caller;
}

std::shared_ptr<voice::VoiceBrokerState> make_broker() {
  const core::EnvLookup env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "OM_GPT_LIVE_VOICE_ENABLED") return "true";
    if (std::string_view(name) == "OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES") return "1";
    return std::nullopt;
  };
  return std::make_shared<voice::VoiceBrokerState>(voice::VoiceBrokerSettings{ombrel::api::read_voice_settings(env), voice::VoiceBrokerTimings{}, nullptr},
                                                   ombrel::test::service_context_on(ombrel::core::real_clock()));
}

// Registers a call for `caller` with a full ring of 2 KiB events; its id.
asio::awaitable<std::string> register_full_call(std::shared_ptr<voice::VoiceBrokerState> broker,
                                                records::AuthSession caller) {
  auto reserved = co_await voice::reserve_voice_call(broker, caller, {}, false);
  if (!reserved) std::abort();
  const std::string id = core::uuid_v4();
  auto init = test::voice_call_init(caller.sub);
  init.id = id;
  init.owner = caller;
  auto session = std::make_shared<voice::VoiceSession>(std::move(init), broker->clock());
  for (int i = 0; i < 256; ++i) {
    voice::append_voice_event(session->state, {{"text", std::string(2048, 'a' + i % 26)}, {"type", "transcript"}});
  }
  co_await voice::register_voice_call(broker, std::move(*reserved), id, session,
                                      std::make_shared<test::FakeVoiceCallHandle>());
  co_return id;
}

// Milliseconds each events request spent inside the reply boundary.
struct RouteTimes {
  std::mutex mutex;
  std::vector<double> ms;
};

// The voice routes and /health behind the reply boundary, as in the
// application; the caller of a voice request is named by its x-bench-caller
// header (the stand-in for the sign-in layer).
http::Router bench_router(const std::shared_ptr<voice::VoiceBrokerState>& broker, RouteTimes* times = nullptr) {
  http::Router router;
  router.get("/health", [](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::json_reply(R"({"status":"ok"})");
  });
  // As big as one events reply of a full ring of 2 KiB events.
  auto fixed = std::make_shared<const std::string>(256 * (2048 + 60) + 150, 'a');
  router.get("/fixed", [fixed](http::Request&) -> asio::awaitable<http::Reply> {
    http::Reply reply(200);
    reply.headers.set("content-type", "application/json");
    reply.body = http::SharedBody{fixed, 0, fixed->size()};
    co_return reply;
  });
  voice::register_voice_broker_routes(router, broker);
  router.layer([times](http::Request& request, http::Next next) -> asio::awaitable<http::Reply> {
    if (auto who = request.headers.get("x-bench-caller")) {
      request.insert_extension(bench_caller(std::stoi(std::string(*who))));
    }
    const bool timed = times != nullptr && (request.path().ends_with("/events") || request.path() == "/fixed");
    const auto t0 = std::chrono::steady_clock::now();
    http::Reply reply = co_await next(request);
    if (timed) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::lock_guard lock(times->mutex);
      times->ms.push_back(ms);
    }
    co_return reply;
  });
  router.layer(http::redaction_boundary_middleware());
  return router;
}

void BM_VoiceEventsUnderPolling(benchmark::State& state) {
  http::install_redaction_hooks();
  auto broker = make_broker();
  core::Runtime runtime;
  RouteTimes route_times;
  http::Server server(runtime, ombrel::core::real_service_context(nullptr, 1), bench_router(broker, &route_times));
  if (!server.listen("127.0.0.1", 0)) std::abort();
  server.start();
  runtime.start();
  std::vector<std::string> ids;
  for (int n = 0; n < 4; ++n) {
    ids.push_back(asio::co_spawn(runtime.next_context(), register_full_call(broker, bench_caller(n)),
                                 asio::use_future).get());
  }
  const auto seconds = std::chrono::seconds(env_int("VOICE_BENCH_SECONDS", 5));
  const bool split = env_int("VOICE_BENCH_SPLIT", 0) == 1;
  const bool fixed = env_int("VOICE_BENCH_FIXED", 0) == 1;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> event_ms(4);
    std::vector<std::vector<double>> head_ms(4);
    std::vector<double> health_ms;
    std::vector<std::thread> pollers;
    for (int n = 0; n < 4; ++n) {
      pollers.emplace_back([&, n] {
        test::HttpClient client("127.0.0.1", server.port());
        const std::string target =
            fixed ? std::string("/fixed") : "/api/collection/voice/sessions/" + ids[n] + "/events?after=0";
        while (!stop) {
          const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
          if (split) {
            // The head first, then the body piece by piece.
            const auto t0 = std::chrono::steady_clock::now();
            const auto head = client.open_stream("GET", target, {{"x-bench-caller", std::to_string(n)}});
            head_ms[n].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            std::size_t body = 0;
            while (auto piece = client.read_body_some()) body += piece->size();
            if (head.status != 200 || body < 256 * 2048) std::abort();
            event_ms[n].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          } else {
            event_ms[n].push_back(time_ms([&] {
              if (client.get(target, {{"x-bench-caller", std::to_string(n)}}).status != 200) std::abort();
            }));
          }
          std::this_thread::sleep_until(next);
        }
      });
    }
    test::HttpClient health("127.0.0.1", server.port());
    const auto until = std::chrono::steady_clock::now() + seconds;
    while (std::chrono::steady_clock::now() < until) {
      health_ms.push_back(time_ms([&] { health.get("/health"); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& poller : pollers) poller.join();
    std::vector<double> all;
    for (auto& one : event_ms) all.insert(all.end(), one.begin(), one.end());
    const double events_p99 = p99(all);
    const double health_p99 = p99(health_ms);
    state.counters["events_p99_ms"] = events_p99;
    state.counters["health_p99_ms"] = health_p99;
    state.counters["ratio"] = health_p99 > 0 ? events_p99 / health_p99 : 0;
    state.counters["events_median_ms"] = PairTimes::median(all);
    state.counters["health_median_ms"] = PairTimes::median(health_ms);
    state.counters["polls"] = static_cast<double>(all.size());
    {
      std::lock_guard lock(route_times.mutex);
      state.counters["route_p99_ms"] = p99(route_times.ms);
      state.counters["route_median_ms"] = PairTimes::median(route_times.ms);
      route_times.ms.clear();
    }
    if (split) {
      std::vector<double> heads;
      for (auto& one : head_ms) heads.insert(heads.end(), one.begin(), one.end());
      state.counters["head_p99_ms"] = p99(heads);
      state.counters["head_median_ms"] = PairTimes::median(heads);
    }
  }
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_VoiceEventsUnderPolling)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VoiceEventsReply(benchmark::State& state) {
  auto broker = make_broker();
  IoThread io;
  const std::string id = io.run(register_full_call(broker, bench_caller(0)));
  const http::Router router = bench_router(broker);
  const std::shared_ptr<voice::VoiceSession> session =
      io.run([](std::shared_ptr<voice::VoiceBrokerState> b, std::string call) -> asio::awaitable<std::shared_ptr<voice::VoiceSession>> {
        auto sessions = co_await b->lock_sessions();
        co_return sessions->at(call);
      }(broker, id));
  const std::vector<nlohmann::json> values(session->state.events.begin(), session->state.events.end());
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      io.run([&]() -> asio::awaitable<int> {
        http::Request request("GET", "/api/collection/voice/sessions/" + id + "/events?after=0");
        request.headers.set("x-bench-caller", "0");
        http::Reply reply = co_await router.handle(request);
        if (reply.status != 200 || reply.buffered_body().size() < 256 * 2048) std::abort();
        co_return 0;
      }());
    }));
    // On the same thread as the route, so both sides meet the same
    // scheduling and allocator.
    times.reference_ms.push_back(time_ms([&] {
      io.run([&]() -> asio::awaitable<int> {
        http::Reply reply = http::json_value_reply(nlohmann::json(values));
        if (reply.buffered_body().size() < 256 * 2048) std::abort();
        co_return 0;
      }());
    }));
  }
  times.report(state);
}
BENCHMARK(BM_VoiceEventsReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel::bench

BENCHMARK_MAIN();
