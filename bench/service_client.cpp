// The agent service client against an in-process C++ WebSocket peer on
// loopback, beside a raw WebSocket exchange over the same kind of socket.
//
//   BM_RpcRoundTrips     64 concurrent callers, each sending service_request
//                        after service_request; the peer answers every request
//                        at once. items/s = round trips per second.
//   BM_RawWsRoundTrips   the reference: one WsClient with a writer and a
//                        reader coroutine keeping 64 text frames in flight
//                        against an echo peer. items/s = round trips per second.
//   BM_EventFanout       the peer pushes 100,000 event notifications of one
//                        session; 8 subscribers of that session on two other
//                        threads drain them. The time
//                        runs from the peer's first send to the client's
//                        receipt of a reply queued behind the last event, so
//                        it includes the peer's writing. items/s = events
//                        dispatched per second; "lagged" counts events the
//                        subscribers lost (the reader never waits for them).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/async/semaphore.hpp"
#include "support/async.hpp"
#include "support/ws_peer.hpp"
#include "tovrin/agent_service/service_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kCallers = 64;
constexpr int kPerCaller = 200;

// Answers {"id":N,...} with {"id":N,"jsonrpc":"2.0","result":true}; the id
// is read from the frame's start, where the client always writes it.
std::optional<std::string> rpc_echo(const std::string& request) {
  auto comma = request.find(',');
  if (request.rfind("{\"id\":", 0) != 0 || comma == std::string::npos) return std::nullopt;
  return request.substr(0, comma) + ",\"jsonrpc\":\"2.0\",\"result\":true}";
}

asio::awaitable<void> caller(tovrin::TovrinServicePtr service, std::shared_ptr<std::atomic<int>> failures) {
  for (int i = 0; i < kPerCaller; ++i) {
    auto reply = co_await tovrin::service_request(service, "session.interrupt", Json{{"session_id", "s1"}}, 30s);
    if (!reply) failures->fetch_add(1);
  }
}

asio::awaitable<int> run_callers(tovrin::TovrinServicePtr service) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  ombrel::core::Semaphore done(0);
  const auto executor = co_await asio::this_coro::executor;
  for (int c = 0; c < kCallers; ++c) {
    asio::co_spawn(executor, caller(service, failures), [&done](std::exception_ptr) { done.release(); });
  }
  auto all = co_await done.acquire(kCallers);
  co_return failures->load();
}

void BM_RpcRoundTrips(benchmark::State& state) {
  test::WsPeer::Options options;
  options.responder = rpc_echo;
  test::WsPeer peer(options);
  test::ContextThread ctx;
  auto socket = test::get(ctx.spawn(http::WsClient::connect("127.0.0.1", peer.port(), "/api/ws")));
  auto connection = test::get(ctx.spawn(tovrin::start_service_client(std::move(*socket), ombrel::core::real_clock())));
  auto service = connection.service;
  int failures = 0;
  for (auto _ : state) failures += test::get(ctx.spawn(run_callers(service)));
  state.SetItemsProcessed(state.iterations() * kCallers * kPerCaller);
  state.counters["failures"] = failures;
  ctx.call([&] {
    service.reset();
    connection.service.reset();
  });
}
BENCHMARK(BM_RpcRoundTrips)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

asio::awaitable<void> raw_exchange(http::WsClient socket, int total) {
  ombrel::core::Semaphore window(kCallers);
  ombrel::core::Semaphore finished(0);
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < total; ++i) {
          if (!co_await socket.read()) break;
          window.release();
        }
        finished.release();
      },
      asio::detached);
  const std::string frame = R"({"id":1,"jsonrpc":"2.0","method":"session.interrupt","params":{"session_id":"s1"}})";
  for (int i = 0; i < total; ++i) {
    auto permit = co_await window.acquire();
    permit = {};
    co_await socket.write_text(frame);
  }
  auto done = co_await finished.acquire();
}

void BM_RawWsRoundTrips(benchmark::State& state) {
  test::WsPeer::Options options;
  options.responder = [](const std::string& text) { return std::optional<std::string>(text); };
  test::WsPeer peer(options);
  test::ContextThread ctx;
  auto socket = test::get(ctx.spawn(http::WsClient::connect("127.0.0.1", peer.port(), "/")));
  const int total = kCallers * kPerCaller;
  for (auto _ : state) test::get(ctx.spawn(raw_exchange(*socket, total)));
  state.SetItemsProcessed(state.iterations() * total);
  socket->close();
}
BENCHMARK(BM_RawWsRoundTrips)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

constexpr int kEvents = 100'000;
constexpr int kSubscribers = 8;

asio::awaitable<void> drain(std::shared_ptr<ombrel::core::BroadcastReceiver<tovrin::ServiceEvent>> events,
                            std::shared_ptr<std::atomic<long>> received, std::shared_ptr<std::atomic<long>> lagged) {
  for (;;) {
    auto next = co_await events->receive();
    if (auto* lag = std::get_if<ombrel::core::Lagged>(&next)) {
      lagged->fetch_add(static_cast<long>(lag->missed));
      continue;
    }
    if (std::holds_alternative<ombrel::core::Closed>(next)) co_return;
    if (std::get<tovrin::ServiceEvent>(next).type == "end") co_return;
    received->fetch_add(1);
  }
}

void BM_EventFanout(benchmark::State& state) {
  test::WsPeer peer;
  test::ContextThread ctx;
  test::ContextThread subscribers_a, subscribers_b;
  auto socket = test::get(ctx.spawn(http::WsClient::connect("127.0.0.1", peer.port(), "/api/ws")));
  auto connection = test::get(ctx.spawn(tovrin::start_service_client(std::move(*socket), ombrel::core::real_clock())));
  auto service = connection.service;
  peer.wait_connections(1);
  long lagged_total = 0, received_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto received = std::make_shared<std::atomic<long>>(0);
    auto lagged = std::make_shared<std::atomic<long>>(0);
    std::vector<std::future<void>> drains;
    for (int s = 0; s < kSubscribers; ++s) {
      auto receiver = std::make_shared<ombrel::core::BroadcastReceiver<tovrin::ServiceEvent>>(
          tovrin::subscribe_service_events(*service, "s1"));
      auto& where = s % 2 ? subscribers_a : subscribers_b;
      drains.push_back(where.spawn(drain(receiver, received, lagged)));
    }
    auto marker = ctx.spawn(tovrin::service_request(service, "marker", Json::object(), 60s));
    auto request = peer.next_text();
    const std::string id = Json::parse(*request)["id"].dump();
    state.ResumeTiming();
    for (int i = 0; i < kEvents; ++i) {
      peer.send_text(R"({"jsonrpc":"2.0","method":"event","params":{"payload":{"text":"a delta of text"},"session_id":"s1","type":"message.delta"}})");
    }
    peer.send_text(R"({"method":"event","params":{"session_id":"s1","type":"end"}})");
    peer.send_text("{\"id\":" + id + ",\"result\":null}");
    test::get(marker);
    state.PauseTiming();
    for (auto& d : drains) test::get(d);
    lagged_total += lagged->load();
    received_total += received->load();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["lagged"] = static_cast<double>(lagged_total);
  state.counters["received_per_subscriber"] =
      static_cast<double>(received_total) / static_cast<double>(state.iterations() * kSubscribers);
  ctx.call([&] {
    service.reset();
    connection.service.reset();
  });
}
BENCHMARK(BM_EventFanout)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
