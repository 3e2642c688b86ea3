// The operator's folder listing on a remote gateway, beside the same
// required work done by hand, in one run (both sides timed alternately):
//
//   BM_RemoteListVsDirect  list_files (GET /api/files/list's handler) on a
//                          fleet of the local gateway (the stand-in's
//                          `tovrin`) and one remote stand-in gateway whose
//                          internal list route answers a reply of 300
//                          entries; against probe_all_gateways once, one
//                          fetch_detailed of the same internal URL with the
//                          token and a strict parse of the same reply
//                          (target: at most 1.3x)
//
// Reports the medians of 50 requests each side and their ratio.
//
// Run: build/bench/bench_managed_files_browse

#include <benchmark/benchmark.h>

#include <fstream>

#include "common.hpp"
#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "files/browse_routes.hpp"
#include "http/client/client.hpp"
#include "json/codec.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using namespace ombrel;
using Json = nlohmann::json;
using bench::PairTimes;

constexpr int kRequests = 50;
const std::string kTokenVariable = "OMBREL_MANAGED_FILES_TOKEN_V1_G_677731_P_64656661756C74";

class NoDiag final : public core::DiagOutput {
 public:
  void line(std::string_view) const override {}
};

Json list_reply() {
  Json entries = Json::array();
  for (int i = 0; i < 300; ++i) {
    const std::string name = "note-" + std::to_string(1000 + i) + ".md";
    entries.push_back({{"name", name},
                       {"relative_path", "docs/" + name},
                       {"kind", "file"},
                       {"size", 1234 + i},
                       {"modified_at", "2026-03-01T08:15:30+00:00"}});
  }
  return {{"schema_version", "ombrel.files.v1"},
          {"read_only", true},
          {"scope", {{"gateway_id", "gw1"}, {"profile_name", "default"}, {"gateway_label", "gw1"}, {"locality", "remote"}}},
          {"root", {{"id", "docs"}, {"label", "Docs"}, {"kind", "project"}}},
          {"relative_path", "docs"},
          {"entries", entries}};
}

struct Fleet {
  ft::FakeTovrin fake{Json{{"root", {{"gateway", {{"running", true}, {"pid", 4242}}}}}}};
  std::optional<ft::PlatformServer> server;
  std::shared_ptr<files::BrowseFiles> files = std::make_shared<files::BrowseFiles>();
  NoDiag diag;

  Fleet() {
    for (const auto& [k, v] : fake.env()) ::setenv(k.c_str(), v.c_str(), 1);
    for (const char* k : {"TOVRIN_HOME", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(k);
    server.emplace(fake.home(), "remote");
    auto rule = [](const std::string& path, Json reply) {
      return Json{{"id", path}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
    };
    ft::set_rules(fake.home(),
                  Json::array({rule("/gw1/api/status", {{"body_json", {{"gateway_running", true}, {"profiles", {"default"}}}}}),
                               rule("/gw1/api/profiles", {{"body_json", {{"profiles", Json::array({{{"name", "default"}}})}}}}),
                               rule("/gw1/api/internal/files/list",
                                    {{"headers", {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}},
                                     {"body_json", list_reply()}})}));
    http::ClientRequest warm;
    warm.url = server->url() + "/settle";
    (void)http::fetch_blocking(warm, {});
    std::ofstream(fake.home().registry)
        << Json{{"primary", "gw1"}, {"connections", {{{"id", "gw1"}, {"kind", "remote"}, {"url", url()}}}}}.dump();
    files->client.fleet.sources = {test::shared_layout_from_environment(), fake.home().registry.string()};
    files->client.fleet.inventory = std::make_shared<tovrin::LastKnownInventory>();
    files->client.tokens.values = {{kTokenVariable, "gw1-token"}};
    files->client.clock = &core::real_clock();
    files->client.blocking = &core::default_blocking_pool();
    files->client.diag = &diag;
  }
  std::string url() const { return server->url() + "/gw1/"; }
};

boost::asio::awaitable<int> subject(const files::BrowseFiles& files) {
  http::Request request("GET", "/api/files/list?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=docs");
  const auto reply = co_await files::list_files(files, request);
  co_return reply.status;
}

// The work the route cannot skip: the probe, the one call, the strict parse.
boost::asio::awaitable<int> reference(const Fleet& fleet) {
  const auto& client = fleet.files->client;
  const auto probed = co_await tovrin::probe_all_gateways(*client.fleet.inventory, client.fleet.sources,
                                                          *client.clock, *client.blocking, client.fleet.fanout);
  benchmark::DoNotOptimize(probed);
  http::ClientRequest request;
  request.url = fleet.server->url() +
                "/gw1/api/internal/files/list?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=docs";
  request.headers.emplace_back("x-ombrel-files-token", "gw1-token");
  http::ClientOptions options;
  options.max_body = files::kJsonReplyLimit;
  const auto reply = co_await http::fetch_detailed(ombrel::core::default_blocking_pool(), std::move(request), options);
  if (!reply) co_return 0;
  const auto parsed = json::from_text<records::ManagedFileListResponse>(reply->body);
  co_return parsed ? static_cast<int>(reply->status) : 0;
}

void BM_RemoteListVsDirect(benchmark::State& state) {
  Fleet fleet;
  bench::IoThread io;
  // Warm both paths once (the stand-in's first probes, connections).
  if (io.run(subject(*fleet.files)) != 200 || io.run(reference(fleet)) != 200) {
    state.SkipWithError("the stand-in did not answer");
    return;
  }
  PairTimes times;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      times.subject_ms.push_back(bench::time_ms([&] { benchmark::DoNotOptimize(io.run(subject(*fleet.files))); }));
      times.reference_ms.push_back(bench::time_ms([&] { benchmark::DoNotOptimize(io.run(reference(fleet))); }));
    }
  }
  times.report(state);
}
BENCHMARK(BM_RemoteListVsDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
