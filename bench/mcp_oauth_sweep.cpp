// The MCP OAuth sweep, two figures from one run:
//
//   sweep/direct   a sweep of 256 targets against a gateway that answers at
//                  once, beside 256 cancels sent straight through the same
//                  client with 8 in flight (medians of alternating rounds;
//                  at most 1.2).
//   health p99     GET /health on the serving runtime while 10 sweeps run
//                  against a gateway that never answers, beside the same
//                  runtime idle (within 1.2).
//
// OMBREL_BENCH_SWEEP_ROUNDS (default 15) and OMBREL_BENCH_HEALTH_ROUNDS
// (default 6; one idle and one busy second each) size the run.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime.hpp"
#include "http/client/client.hpp"
#include "http/redaction/redaction_hooks.hpp"
#include "http/reply.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"
#include "mcp/oauth/oauth_sweep.hpp"

namespace {

namespace asio = boost::asio;
namespace mcp = ombrel::mcp;
using Clock = std::chrono::steady_clock;

std::vector<mcp::McpOauthCancelTarget> targets_at(const std::string& base, int n) {
  std::vector<mcp::McpOauthCancelTarget> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({"edge", "work", "srv", base, "flow-" + std::to_string(i), mcp::McpOauthCallbackMode::backend});
  }
  return out;
}

// The reference: the same cancels through the same client, 8 lanes, no
// token lookup and no deadline.
asio::awaitable<void> direct_cancels(std::shared_ptr<const mcp::McpOauthHttpClient> client,
                                     std::vector<mcp::McpOauthCancelTarget> targets) {
  // The lanes run on this coroutine's context (one thread), so plain
  // counters do; the last lane to end wakes the waiting timer.
  struct Shared {
    std::vector<mcp::McpOauthCancelTarget> targets;
    std::size_t next = 0;
    int lanes = 8;
    asio::steady_timer done;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(Shared{std::move(targets), 0, 8, asio::steady_timer(executor)});
  shared->done.expires_at(asio::steady_timer::time_point::max());
  for (int lane = 0; lane < 8; ++lane) {
    asio::co_spawn(executor, [client, shared]() -> asio::awaitable<void> {
      while (shared->next < shared->targets.size()) {
        const auto t = shared->targets[shared->next++];
        (void)co_await mcp::cancel_remote_mcp_oauth_flow(*client, t.scope(), t.remote_flow_id, std::nullopt);
      }
      if (--shared->lanes == 0) shared->done.cancel();
    }, asio::detached);
  }
  boost::system::error_code ec;
  if (shared->lanes > 0) co_await shared->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> health_latencies(std::uint16_t port, double seconds) {
  std::vector<double> us;
  ombrel::http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    auto r = ombrel::http::fetch_blocking(request, {});
    if (r && r->status == 200) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// A gateway that accepts connections into its backlog and never reads or
// answers them.
int silent_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4096);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int main() {
  const int rounds = ombrel::bench::env_int("OMBREL_BENCH_SWEEP_ROUNDS", 15);
  const int health_rounds = ombrel::bench::env_int("OMBREL_BENCH_HEALTH_ROUNDS", 6);
  ombrel::http::install_redaction_hooks();
  ombrel::core::Runtime runtime;
  ombrel::http::Router app;
  app.post("/api/mcp/oauth/cancel", [](ombrel::http::Request&) -> asio::awaitable<ombrel::http::Reply> {
    co_return ombrel::http::json_reply(R"({"ok":true})", 200);
  });
  app.get("/health", [](ombrel::http::Request&) -> asio::awaitable<ombrel::http::Reply> {
    co_return ombrel::http::json_reply(R"({"status":"ok"})", 200);
  });
  ombrel::http::Server server(runtime, ombrel::core::real_clock(), std::move(app));
  if (!server.listen("127.0.0.1", 0)) return 1;
  server.start();
  runtime.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto client = *mcp::make_mcp_oauth_http_client();
  mcp::McpOauthSweepSettings sweep;
  sweep.clock = &ombrel::core::real_clock();
  sweep.pool = &ombrel::core::default_blocking_pool();

  std::vector<double> sweep_ms, direct_ms;
  for (int i = 0; i < rounds; ++i) {
    sweep_ms.push_back(ombrel::bench::run_ms(runtime, [&] {
      return mcp::sweep_mcp_oauth_flows(client, {}, targets_at(base, 256), sweep);
    }));
    direct_ms.push_back(ombrel::bench::run_ms(runtime, [&] { return direct_cancels(client, targets_at(base, 256)); }));
  }
  std::printf("sweep of 256: %.1f ms, direct 256 cancels (8 in flight): %.1f ms, ratio %.2f\n", median(sweep_ms),
              median(direct_ms), median(sweep_ms) / median(direct_ms));

  std::uint16_t silent_port = 0;
  const int silent = silent_listener(silent_port);
  const std::string silent_base = "http://127.0.0.1:" + std::to_string(silent_port);
  // Idle and busy windows alternate, so a change in the machine's load
  // between them weighs on both figures alike.
  std::vector<double> idle, busy;
  std::atomic<int> sweeps = 0;
  for (int round = 0; round < health_rounds; ++round) {
    const auto quiet = health_latencies(server.port(), 1.0);
    idle.insert(idle.end(), quiet.begin(), quiet.end());
    std::atomic<bool> stop = false;
    std::vector<std::thread> drivers;
    for (int i = 0; i < 10; ++i) {
      drivers.emplace_back([&] {
        while (!stop) {
          ombrel::bench::run_ms(runtime, [&] { return mcp::sweep_mcp_oauth_flows(client, {}, targets_at(silent_base, 256), sweep); });
          ++sweeps;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the cancels are in flight
    const auto loaded = health_latencies(server.port(), 1.0);
    busy.insert(busy.end(), loaded.begin(), loaded.end());
    stop = true;
    for (auto& d : drivers) d.join();
  }
  const double idle_p99 = ombrel::bench::p99(idle);
  const double busy_p99 = ombrel::bench::p99(busy);
  std::printf("GET /health p99: idle %.1f us (%zu requests), during 10 sweeps on a silent gateway %.1f us "
              "(%zu requests, %d sweeps ended), ratio %.2f\n",
              idle_p99, idle.size(), busy_p99, busy.size(), sweeps.load(), busy_p99 / idle_p99);
  ::close(silent);
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
  return 0;
}
