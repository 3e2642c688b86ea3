// Following runs live: 20 runs emit 1,000 events/s in all through
// emit_run_event into the store service, and clients follow them over
// GET /api/chat-runs/:run_id/events on a loopback server in this process.
//
//   BM_RunFanout   one pass of two phases at the same emission load on fresh
//                  runs: one stream following one run (20 s), then 100
//                  streams, 5 on each run (5 s). Each event carries the steady
//                  clock time taken just before its emit; the client side
//                  stamps the read that brings its frame off the socket.
//                  Counters: p50/p99 (µs) of each side, the p50 and p99
//                  ratios fan-out/single, the events seen, the events a
//                  stream should have seen and did not, and the lag
//                  notices. Run with --benchmark_repetitions=5 for medians.
//
// The store's diagnostics go to standard error: run with 2>/dev/null.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/routes/run_routes.hpp"
#include "chat/send/send_admission.hpp"
#include "chat/service.hpp"
#include "core/runtime/runtime.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"
#include "runs/events/run_events.hpp"
#include "runs/events/run_stream.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "voice/session/live_calls.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace {

namespace asio = boost::asio;
namespace chat = ombrel::chat;
namespace runs = ombrel::runs;
namespace store = ombrel::store;
namespace http = ombrel::http;
namespace json = ombrel::json;
namespace core = ombrel::core;

constexpr int kRuns = 20;
constexpr int kStreamsPerRun = 5;
constexpr int kEventsPerSecond = 1000;
// The single stream sees 50 events/s, so its phase runs longer for a p99
// over 1,000 samples; the fan-out phase gives 25,000 in 5 s.
constexpr std::chrono::seconds kSinglePhase{20};
constexpr std::chrono::seconds kFanoutPhase{5};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string temp_folder(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// One io_context run by a thread of its own: the runs' producers.
struct Producers {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Producers() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// One SSE client: the request sent, then the chunked body decoded as it
// comes, each complete frame's stamp turned into a latency.
struct StreamClient {
  int fd = -1;
  std::string raw;      // bytes not yet decoded
  std::string body;     // decoded bytes not yet cut into frames
  bool headers_done = false;
  std::size_t chunk_left = 0;  // data bytes of the current chunk still to come
  bool in_chunk = false;
  std::atomic<bool> opened{false};  // the run's snapshot arrived: subscribed

  void decode() {
    if (!headers_done) {
      auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) return;
      raw.erase(0, end + 4);
      headers_done = true;
    }
    std::size_t pos = 0;
    while (pos < raw.size()) {
      if (in_chunk) {
        const std::size_t take = std::min(chunk_left, raw.size() - pos);
        body.append(raw, pos, take);
        pos += take;
        chunk_left -= take;
        if (chunk_left > 0) break;
        if (raw.size() - pos < 2) break;  // wait for the CRLF after the data
        pos += 2;
        in_chunk = false;
      } else {
        auto eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        chunk_left = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        in_chunk = true;
      }
    }
    raw.erase(0, pos);
  }

  // Complete frames: their latencies (stamped `arrived`) and lag notices.
  void frames(std::int64_t arrived, std::vector<double>& latencies_us, int& lag_notices) {
    std::size_t end;
    while ((end = body.find("\n\n")) != std::string::npos) {
      const std::string frame = body.substr(0, end);
      body.erase(0, end + 2);
      if (frame.find("event: snapshot\n") != std::string::npos) opened = true;
      if (frame.find("lagged; reload") != std::string::npos) ++lag_notices;
      auto stamp = frame.find("\"t_ns\":");
      if (stamp != std::string::npos) {
        const std::int64_t sent = std::stoll(frame.substr(stamp + 7));
        latencies_us.push_back(static_cast<double>(arrived - sent) / 1000.0);
      }
    }
  }
};

struct PhaseResult {
  std::vector<double> latencies_us;
  int lag_notices = 0;
  std::int64_t expected = 0;  // events emitted on followed runs, times their streams
  bool ok = true;
};

int connect_stream(std::uint16_t port, const std::string& run_id) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "GET /api/chat-runs/" + run_id +
                              "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
  return fd;
}

// Fresh runs in the store, queued (live, so their streams follow them).
std::vector<std::string> make_runs(Producers& producers, const std::shared_ptr<chat::ChatService>& chat, int count) {
  return asio::co_spawn(
             producers.io,
             [](std::shared_ptr<chat::ChatService> chat, int count) -> asio::awaitable<std::vector<std::string>> {
               std::vector<std::string> ids;
               auto s = co_await chat->store()->store()->write(store::StoreWriteKey{});
               for (int i = 0; i < count; ++i) {
                 auto run = chat::queue_chat_run(*s, chat->run_events(), "bench-session", "m-" + std::to_string(i),
                                                 "kivo", std::nullopt, runs::now_date_time(core::real_clock()));
                 ids.push_back(run.run_id);
               }
               co_return ids;
             }(chat, count),
             asio::use_future)
      .get();
}

// 50 events/s from each run, staggered so the 20 runs together pace 1,000/s.
asio::awaitable<std::int64_t> produce(runs::RunEventSink sink, int index, std::chrono::steady_clock::time_point start,
                                      std::chrono::steady_clock::time_point stop) {
  const auto period = std::chrono::microseconds(1'000'000 * kRuns / kEventsPerSecond);
  auto next = start + std::chrono::microseconds(1'000'000 / kEventsPerSecond) * index;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::int64_t i = 0;
  for (; next < stop; ++i, next += period) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    co_await runs::emit_run_event(
        sink, "detail",
        json::Value{{"kind", "tool"}, {"message", "read 120 lines of src/main.cpp"}, {"i", i}, {"t_ns", now_ns()}});
  }
  co_return i;
}

PhaseResult run_phase(Producers& producers, const std::shared_ptr<chat::ChatService>& chat, std::uint16_t port,
                      int streams_per_run, int followed_runs, std::chrono::seconds length) {
  PhaseResult result;
  const auto runs = make_runs(producers, chat, kRuns);

  std::vector<std::unique_ptr<StreamClient>> clients;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (int r = 0; r < followed_runs; ++r) {
    for (int k = 0; k < streams_per_run; ++k) {
      auto client = std::make_unique<StreamClient>();
      client->fd = connect_stream(port, runs[r]);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = client.get();
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, client->fd, &ev);
      clients.push_back(std::move(client));
    }
  }

  std::atomic<bool> reading{true};
  std::thread reader([&] {
    epoll_event events[128];
    char buf[65536];
    while (reading) {
      const int n = ::epoll_wait(epoll, events, 128, 50);
      for (int i = 0; i < n; ++i) {
        auto* client = static_cast<StreamClient*>(events[i].data.ptr);
        const ssize_t got = ::read(client->fd, buf, sizeof buf);
        const std::int64_t arrived = now_ns();
        if (got <= 0) {
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, client->fd, nullptr);
          continue;
        }
        client->raw.append(buf, static_cast<std::size_t>(got));
        client->decode();
        client->frames(arrived, result.latencies_us, result.lag_notices);
      }
    }
  });

  // Emit only once every stream has its subscription.
  const auto open_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->opened.load(); })) {
    if (std::chrono::steady_clock::now() > open_by) {
      result.ok = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  if (result.ok) {
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    const auto stop = start + length;
    std::vector<std::future<std::int64_t>> pending;
    for (int r = 0; r < kRuns; ++r) {
      runs::RunEventSink sink{runs[r], nullptr, chat, &chat->clock()};
      pending.push_back(asio::co_spawn(producers.io, produce(sink, r, start, stop), asio::use_future));
    }
    for (int r = 0; r < kRuns; ++r) {
      const std::int64_t emitted = pending[static_cast<std::size_t>(r)].get();
      if (r < followed_runs) result.expected += emitted * streams_per_run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last frames on their way
  }
  reading = false;
  reader.join();
  for (auto& c : clients) ::close(c->fd);
  ::close(epoll);
  return result;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_RunFanout(benchmark::State& state) {
  const std::string dir = temp_folder("ombrel-bench-fanout");
  auto service = ombrel::test::make_store_service(store::make_store_handle(store::AppStore{}), dir + "/store.json");
  core::Runtime runtime(2);
  http::Router router;
  auto chat = std::make_shared<chat::ChatService>(ombrel::test::service_context_on(ombrel::core::real_clock()), service, std::make_shared<ombrel::voice::Calls>(),
                                                   ombrel::test::chat_config_from_environment(), chat::ChatLaunchDeps{});
  chat::register_chat_run_routes(router, chat::ChatRunsContext{chat, &chat->clock()});
  http::Server server(runtime, ombrel::core::real_clock(), http::Router(router));
  if (!server.listen("127.0.0.1", 0)) {
    state.SkipWithError("cannot listen");
    return;
  }
  server.start();
  runtime.start();
  Producers producers;

  PhaseResult single, fanout;
  for (auto _ : state) {
    single = run_phase(producers, chat, server.port(), 1, 1, kSinglePhase);
    fanout = run_phase(producers, chat, server.port(), kStreamsPerRun, kRuns, kFanoutPhase);
  }
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!single.ok || !fanout.ok) {
    state.SkipWithError("a stream did not open");
    return;
  }

  const double single_p50 = percentile(single.latencies_us, 0.50);
  const double single_p99 = percentile(single.latencies_us, 0.99);
  const double fanout_p50 = percentile(fanout.latencies_us, 0.50);
  const double fanout_p99 = percentile(fanout.latencies_us, 0.99);
  state.counters["single_p50_us"] = single_p50;
  state.counters["single_p99_us"] = single_p99;
  state.counters["fanout_p50_us"] = fanout_p50;
  state.counters["fanout_p99_us"] = fanout_p99;
  state.counters["p50_ratio"] = single_p50 > 0 ? fanout_p50 / single_p50 : 0;
  state.counters["p99_ratio"] = single_p99 > 0 ? fanout_p99 / single_p99 : 0;
  state.counters["single_events"] = static_cast<double>(single.latencies_us.size());
  state.counters["fanout_events"] = static_cast<double>(fanout.latencies_us.size());
  state.counters["missed_events"] =
      static_cast<double>(single.expected + fanout.expected) -
      static_cast<double>(single.latencies_us.size() + fanout.latencies_us.size());
  state.counters["lag_notices"] = single.lag_notices + fanout.lag_notices;
}
BENCHMARK(BM_RunFanout)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
