// Two uses:
//   bench_http_server                 micro-benchmarks of routing and SSE framing
//   bench_http_server --serve --port P --dist DIR [--boundary on|off] [--layers on|off]
//                                     the HTTP server as the service assembles it
//                                     (the reply redaction boundary and CORS over
//                                     everything, a trivial /health, a small JSON
//                                     route /bench/summary, the static web client
//                                     as fallback), for bench/http.sh and
//                                     bench/redaction_http.sh to load with wrk.
//                                     "--boundary off" leaves the redaction
//                                     boundary out, to measure what it costs;
//                                     "--layers off" leaves out CORS as well:
//                                     the connection and the router alone,
//                                     the floor of any route on this stack.
//                                     Ends on SIGINT/SIGTERM with a graceful
//                                     shut-down.

#include "serve.hpp"
#include "http/routing/cors.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "http/routing/router.hpp"
#include "http/sse.hpp"
#include "http/server/static_files.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using namespace ombrel;

asio::awaitable<http::Reply> health(http::Request&) { co_return http::text_reply(200, "ok"); }

// A small JSON reply of the kind the client polls: a few names, numbers and
// a short list, no secrets (the common case the boundary must pass cheaply).
// Keys in the order the boundary writes them, so both servers send the same
// bytes.
asio::awaitable<http::Reply> summary(http::Request&) {
  co_return http::json_reply(
      R"({"agents":[{"id":"a1","name":"research","runs":12,"status":"idle"},)"
      R"({"id":"a2","name":"triage","runs":3,"status":"running"}],)"
      R"("gateway":{"healthy":true,"url":"http://127.0.0.1:8642"},"pending_approvals":0,)"
      R"("updated_at":"2026-12-14T12:00:00Z","version":"0.4.1"})");
}

http::Router application(const std::string& dist, bool with_boundary, bool with_layers) {
  http::Router app;
  app.get("/health", &health);
  app.get("/bench/summary", &summary);
  app.fallback(http::static_files(dist));
  if (!with_layers) return app;
  app.layer(http::cors_layer(http::CorsPolicy{{"ombrel://app", "http://localhost:1420"}}));
  if (with_boundary) app.layer(http::redaction_boundary_middleware());
  return app;
}

int serve(std::uint16_t port, const std::string& dist, bool with_boundary, bool with_layers) {
  return bench::serve_until_signal("bench_http_server", application(dist, with_boundary, with_layers), port,
                                   [](std::uint16_t bound, std::size_t threads) {
                                     std::printf("listening on 127.0.0.1:%u with %zu worker threads\n", bound, threads);
                                   });
}

// --- micro-benchmarks -------------------------------------------------------

http::Router route_table() {
  http::Router r;
  auto h = &health;
  const char* paths[] = {"/api/config", "/api/sessions", "/api/sessions/stats", "/api/sessions/:session_id",
                         "/api/sessions/:session_id/messages", "/api/tasks", "/api/tasks/progress",
                         "/api/tasks/:task_id", "/api/tasks/:task_id/activity", "/api/kanban/board",
                         "/api/kanban/tasks/bulk", "/api/kanban/tasks/:task_id", "/api/kanban/tasks/:task_id/log",
                         "/api/skills/:skill_name/files", "/api/skills/:skill_name/files/*file_path",
                         "/api/chat-runs/:run_id/events", "/api/tui/tabs/:tab_id", "/health"};
  for (const char* p : paths) r.get(p, h);
  return r;
}

void BM_RouteMatch(benchmark::State& state) {
  http::Router r = route_table();
  const char* targets[] = {"/api/sessions/stats", "/api/sessions/abc123/messages", "/api/kanban/tasks/t-9/log",
                           "/api/skills/notes/files/a/b/c.md", "/nowhere/at/all"};
  std::size_t i = 0;
  for (auto _ : state) {
    http::Request request("GET", targets[i++ % 5]);
    r.prepare(request);
    benchmark::DoNotOptimize(request.route_pattern().data());
  }
}
BENCHMARK(BM_RouteMatch);

void BM_SseEncode(benchmark::State& state) {
  http::SseEvent ev;
  ev.event("delta").id("run-1:42").data(R"({"type":"delta","text":"hello world, a typical token chunk"})");
  for (auto _ : state) benchmark::DoNotOptimize(ev.encode());
}
BENCHMARK(BM_SseEncode);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--serve") {
    std::uint16_t port = 0;
    std::string dist = ".";
    bool with_boundary = true;
    bool with_layers = true;
    for (int i = 2; i + 1 < argc; i += 2) {
      std::string_view key = argv[i];
      if (key == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
      if (key == "--dist") dist = argv[i + 1];
      if (key == "--boundary") with_boundary = std::string_view(argv[i + 1]) != "off";
      if (key == "--layers") with_layers = std::string_view(argv[i + 1]) != "off";
    }
    return serve(port, dist, with_boundary, with_layers);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
