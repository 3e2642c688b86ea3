// The MCP OAuth start from the resolved gateway on (replaced flows, the
// capability probe, the start call, register and attach), beside the same
// two gateway calls made directly through the same client, against an
// in-process gateway answering at once; medians of alternating rounds of
// OMBREL_BENCH_START_BATCH starts (target: at most 1.2).
//
// OMBREL_BENCH_START_ROUNDS (default 15) and OMBREL_BENCH_START_BATCH
// (default 200) size the run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/tool_settings/mcp_settings.hpp"
#include "common.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime.hpp"
#include "http/redaction/redaction_hooks.hpp"
#include "http/reply.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"
#include "mcp/oauth/oauth_start.hpp"

namespace {

namespace asio = boost::asio;
namespace mcp = ombrel::mcp;
using Clock = std::chrono::steady_clock;

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = ombrel::bench::env_int("OMBREL_BENCH_START_ROUNDS", 15);
  const int batch = ombrel::bench::env_int("OMBREL_BENCH_START_BATCH", 200);
  ombrel::http::install_redaction_hooks();
  ombrel::core::Runtime runtime;
  ombrel::http::Router app;
  app.get("/api/capabilities", [](ombrel::http::Request&) -> asio::awaitable<ombrel::http::Reply> {
    co_return ombrel::http::json_reply(R"({"capabilities":{"mcp_oauth_flow_v1":{"callback_mode":"relay"}}})");
  });
  app.post("/api/mcp/oauth/start", [](ombrel::http::Request&) -> asio::awaitable<ombrel::http::Reply> {
    co_return ombrel::http::json_reply(
        R"({"flow_id":"gw-1","authorization_url":"https://idp.example/authorize?client_id=c&state=st-1"})");
  });
  ombrel::http::Server server(runtime, ombrel::core::real_clock(), std::move(app));
  if (!server.listen("127.0.0.1", 0)) return 1;
  server.start();
  runtime.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  mcp::McpOauthEngine engine;
  engine.http = *mcp::make_mcp_oauth_http_client();
  engine.directory.rpc_token = ombrel::api::gateway_token_source(ombrel::tovrin::GatewayTokens{});
  engine.public_url = "https://ombrel.example";
  engine.clock = &ombrel::core::real_clock();
  engine.pool = &ombrel::core::default_blocking_pool();
  engine.sweep.pool = &ombrel::core::default_blocking_pool();
  const mcp::McpOauthFlowScope scope{"edge", "work", "srv", base};

  std::vector<double> start_ms, direct_ms;
  for (int round = 0; round < rounds; ++round) {
    engine.flows = std::make_shared<mcp::McpOauthFlowTable>(mcp::kMcpOauthFlowLife, static_cast<std::size_t>(batch));
    start_ms.push_back(ombrel::bench::run_ms(runtime, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < batch; ++i) {
        // A new owner each time: nothing to replace, as for a first start.
        auto r = co_await mcp::start_mcp_oauth_on_gateway("op-" + std::to_string(i), scope, engine, nullptr);
        if (!r) std::fprintf(stderr, "start failed: %s\n", r.error().message.c_str());
      }
    }));
    direct_ms.push_back(ombrel::bench::run_ms(runtime, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < batch; ++i) {
        (void)co_await mcp::probe_mcp_oauth_capability(*engine.http, base, std::nullopt, "work", "srv");
        (void)co_await mcp::request_remote_mcp_oauth_start(*engine.http, base, std::nullopt, "work", "srv",
                                                           mcp::mcp_oauth_callback_url(engine.public_url));
      }
    }));
  }
  const double s = median_of(start_ms), d = median_of(direct_ms);
  std::printf("%d starts: %.1f ms, the same two gateway calls directly: %.1f ms, ratio %.2f\n", batch, s, d, s / d);
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
  return 0;
}
