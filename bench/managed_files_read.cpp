// The operator's download of a file on a remote gateway, beside the same
// required work done by hand, in one run (both sides timed alternately):
//
//   BM_RemoteDownloadVsDirect  download_file (GET /api/files/download's
//                              handler) of an 8 MiB text file on a fleet of
//                              the local gateway (the stand-in's `tovrin`)
//                              and one remote stand-in gateway; against
//                              probe_all_gateways once, one fetch_detailed
//                              of the same internal URL with the token, the
//                              contract header decoded, a NUL scan and a
//                              UTF-8 check of the body (target: at most 1.3x)
//
// Reports the medians of 20 requests each side and their ratio.
//
// Run: build/bench/bench_managed_files_read

#include <benchmark/benchmark.h>

#include <fstream>

#include "common.hpp"
#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "files/read_routes.hpp"
#include "http/client/client.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using namespace ombrel;
using Json = nlohmann::json;
using bench::PairTimes;

constexpr int kRequests = 20;
constexpr std::size_t kFileSize = 8 * 1024 * 1024;
const std::string kTokenVariable = "OMBREL_MANAGED_FILES_TOKEN_V1_G_677731_P_64656661756C74";

class NoDiag final : public core::DiagOutput {
 public:
  void line(std::string_view) const override {}
};

// Lines of text, exactly kFileSize bytes, some of them not ASCII.
std::string file_bytes() {
  std::string text;
  text.reserve(kFileSize);
  for (int i = 0; text.size() < kFileSize; ++i) {
    text += "line " + std::to_string(i) + ": quarterly figures \xc3\xbc\xe2\x86\x91 and notes\n";
  }
  text.resize(kFileSize);
  text.back() = '\n';
  return text;
}

Json download_reply(const std::string& bytes) {
  records::ManagedFileDownloadMetadata metadata;
  metadata.scope = {"gw1", "default", "gw1", records::ManagedFileLocality::remote};
  metadata.root = {"docs", "Docs", records::ManagedFileRootKind::project};
  metadata.relative_path = "docs/report.md";
  metadata.name = "report.md";
  metadata.size = bytes.size();
  metadata.content_type = "text/markdown; charset=utf-8";
  return {{"headers",
           {{"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"},
            {"Content-Type", metadata.content_type},
            {"Content-Disposition", "attachment; filename=\"report.md\""},
            {"X-Ombrel-Files-Contract", records::encode_files_contract_header(metadata)}}},
          {"body_b64", core::base64_encode(bytes)}};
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
                               rule("/gw1/api/internal/files/download", download_reply(file_bytes()))}));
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
  http::Request request("GET",
                        "/api/files/download?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=docs/report.md");
  const auto reply = co_await files::download_file(files, request);
  co_return reply.buffered_body().size() == kFileSize ? reply.status : 0;
}

// The work the route cannot skip: the probe, the one call, the contract
// header decoded, the body scanned for NUL and checked as UTF-8.
boost::asio::awaitable<int> reference(const Fleet& fleet) {
  const auto& client = fleet.files->client;
  const auto probed = co_await tovrin::probe_all_gateways(*client.fleet.inventory, client.fleet.sources,
                                                          *client.clock, *client.blocking, client.fleet.fanout);
  benchmark::DoNotOptimize(probed);
  http::ClientRequest request;
  request.url = fleet.server->url() +
                "/gw1/api/internal/files/download?gateway_id=gw1&profile_name=default&root_id=docs&"
                "relative_path=docs%2Freport.md";
  request.headers.emplace_back("x-ombrel-files-token", "gw1-token");
  http::ClientOptions options;
  options.max_body = files::kDownloadReplyLimit;
  const auto reply = co_await http::fetch_detailed(ombrel::core::default_blocking_pool(), std::move(request), options);
  if (!reply) co_return 0;
  const auto contract = reply->headers.get(records::kFilesContractHeader);
  if (!contract || !records::decode_files_contract_header(*contract)) co_return 0;
  if (reply->body.find('\0') != std::string::npos || !core::is_valid_utf8(reply->body)) co_return 0;
  co_return reply->body.size() == kFileSize ? static_cast<int>(reply->status) : 0;
}

void BM_RemoteDownloadVsDirect(benchmark::State& state) {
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
BENCHMARK(BM_RemoteDownloadVsDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
