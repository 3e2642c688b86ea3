// Two uses:
//   bench_http_server                 micro-benchmarks of routing and SSE framing
//   bench_http_server --serve --port P --dist DIR
//                                     the HTTP server as the service assembles it
//                                     (CORS over everything, a trivial /health,
//                                     the static web client as fallback), for
//                                     bench/http.sh to load with wrk. Ends on
//                                     SIGINT/SIGTERM with a graceful shut-down.

#include "core/runtime.hpp"
#include "http/cors.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/sse.hpp"
#include "http/static_files.hpp"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using namespace ombrel;

asio::awaitable<http::Reply> health(http::Request&) { co_return http::text_reply(200, "ok"); }

// Stands where the reply redaction boundary goes: it looks at every reply's
// content type, as the real one does, and passes non-JSON replies through.
asio::awaitable<http::Reply> boundary(http::Request& request, http::Next next) {
  http::Reply reply = co_await next(request);
  auto type = reply.content_type();
  benchmark::DoNotOptimize(type && type->starts_with("application/json"));
  co_return reply;
}

http::Router application(const std::string& dist) {
  http::Router app;
  app.get("/health", &health);
  app.fallback(http::static_files(dist));
  app.layer(http::cors_layer(http::CorsPolicy{{"ombrel://app", "http://localhost:1420"}}));
  app.layer(&boundary);
  return app;
}

int serve(std::uint16_t port, const std::string& dist) {
  // Signals go to sigwait below, never to a worker thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  core::Runtime runtime;
  http::Server server(runtime, application(dist));
  if (auto bound = server.listen("127.0.0.1", port); !bound) {
    std::fprintf(stderr, "bench_http_server: %s\n", bound.error().message.c_str());
    return 1;
  }
  server.start();
  runtime.start();
  std::printf("listening on 127.0.0.1:%u with %zu worker threads\n", server.port(), runtime.size());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
  return 0;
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
    for (int i = 2; i + 1 < argc; i += 2) {
      std::string_view key = argv[i];
      if (key == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
      if (key == "--dist") dist = argv[i + 1];
    }
    return serve(port, dist);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
