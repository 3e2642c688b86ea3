// GET /api/projects/observability for a remote gateway of the stand-in with
// a full answer set: 24 projects x 12 repositories x 16 lanes, 3 sessions a
// lane, each project-sessions answer about 200 KiB; beside a reference that
// does the same required work by plain means in the same run.
//
//   BM_ProjectsRoute  the route's handler: registry, status probe, the 26
//                     calls over one WebSocket, the rows, the reply.
//   BM_Reference      the same probe GET, then the 26 calls over one
//                     WebSocket with http::dial_provider_ws and
//                     http::WsCodec, each answer parsed once with json::parse.
//
// The figure is the ratio of the medians (at most 1.5), 20 requests each.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <optional>

#include "core/time/clock.hpp"
#include "http/client/client.hpp"
#include "http/websocket/provider_ws.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "projects/routes.hpp"
#include "projects/service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/service_context.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

struct Gateway {
  ft::FakeTovrin fake{Json{{"profiles",
                            {{"work",
                              {{"projects",
                                {{"generate",
                                  {{"projects", 24}, {"repos", 12}, {"groups", 16}, {"sessions", 3}, {"pad", 270}}}}}}}}}}};
  std::optional<ft::PlatformServer> server;
  Gateway() {
    for (const char* k : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(k);
    server.emplace(fake.home(), "remote");
    const Json connections = Json::array({{{"id", "edge"}, {"kind", "remote"}, {"url", server->url()}}});
    std::ofstream(fake.home().registry) << Json{{"primary", "edge"}, {"connections", connections}}.dump();
  }
};

Gateway& gateway() {
  static Gateway g;
  return g;
}

template <class T>
T drive(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

void BM_ProjectsRoute(benchmark::State& state) {
  auto& g = gateway();
  static auto context = ombrel::test::service_context_on(ombrel::core::real_clock());
  ombrel::projects::ProjectsSettings settings;
  settings.registry_path = g.fake.home().registry.string();
  auto service = std::make_shared<const ombrel::projects::ProjectsService>(context, settings);
  std::size_t bytes = 0;
  for (auto _ : state) {
    ombrel::http::Request request("GET", "/api/projects/observability?gateway_id=edge&profile_name=work");
    auto reply = drive(ombrel::projects::get_projects_observability(service, request));
    bytes = reply.buffered_body().size();
    if (reply.buffered_body().find("\"status\":\"ready\"") == std::string_view::npos) {
      state.SkipWithError(("not ready: " + std::string(reply.buffered_body().substr(0, 600))).c_str());
      break;
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// One call and its answer, every message parsed once.
asio::awaitable<std::optional<Json>> call(ombrel::http::WsCodec& codec, std::uint64_t id, const char* method,
                                          Json params, std::size_t& bytes) {
  const Json request{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (!co_await codec.send(ombrel::http::WsKind::text, ombrel::json::dump(request))) co_return std::nullopt;
  while (true) {
    auto message = co_await codec.read();
    if (!message || message->kind == ombrel::http::WsKind::close) co_return std::nullopt;
    if (message->kind != ombrel::http::WsKind::text) continue;
    bytes += message->payload.size();
    auto value = ombrel::json::parse(message->payload);
    if (!value) co_return std::nullopt;
    if (value->is_object() && value->value("id", Json()) == id) co_return (*value)["result"];
  }
}

asio::awaitable<std::size_t> reference_exchange(std::string base) {
  ombrel::http::ClientOptions probe;
  probe.stop_after_head = true;
  auto status = co_await ombrel::http::fetch_detailed({"GET", base + "/api/status?profile=work", {}, ""}, probe);
  if (!status || status->status != 200) co_return 0;
  ombrel::http::ProviderWsOptions options;
  options.url = "ws" + base.substr(4) + "/api/ws?profile=work";
  options.limits.max_frame = options.limits.max_message = 1'048'576;
  auto ws = co_await ombrel::http::dial_provider_ws(std::move(options), ombrel::core::real_clock());
  if (!ws) co_return 0;
  std::size_t bytes = 0;
  auto list = co_await call(ws->codec(), 1, "projects.list", {{"profile", "work"}}, bytes);
  auto tree = co_await call(ws->codec(), 2, "projects.tree",
                            {{"preview_limit", 3}, {"profile", "work"}, {"session_limit", 200}}, bytes);
  if (!list || !tree) co_return 0;
  std::uint64_t id = 3;
  for (const Json& project : (*tree)["projects"]) {
    if (id == 27) break;
    auto answer = co_await call(ws->codec(), id++, "projects.project_sessions",
                                {{"profile", "work"}, {"project_id", project["id"]}, {"session_limit", 200}}, bytes);
    if (!answer) co_return 0;
  }
  (void)co_await ws->codec().send(ombrel::http::WsKind::close, std::string_view{});
  ws->close();
  co_return bytes;
}

void BM_Reference(benchmark::State& state) {
  auto& g = gateway();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = drive(reference_exchange(g.server->url()));
    if (bytes == 0) {
      state.SkipWithError("the reference exchange failed");
      break;
    }
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ProjectsRoute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(20);
BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(20);

}  // namespace

BENCHMARK_MAIN();
