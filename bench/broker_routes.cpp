// The two broker matchers over the same 100,000 request targets: every
// contract row with its parameters filled in, with and without an accepted
// query, plus misses (unknown paths, wrong methods, refused queries). A loop
// that only cuts the same targets at "?" and "/" runs beside them in the same
// run; each matcher's targets per second divided by the splitter's is the
// figure to read (aim: at least 0.25).

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "brokers/relayed_route.hpp"
#include "brokers/contract/route_match.hpp"

namespace {

namespace brokers = ombrel::brokers;

constexpr std::size_t kTargets = 100'000;

// A query the row accepts, for rows that take one.
std::string accepted_query(const brokers::AccountContractRoute& row) {
  std::string query;
  for (const auto key : row.query_keys()) {
    std::string value = "main";
    if (key == "limit" || key == "after" || key == "since") value = "50";
    if (key == "include_archived") value = "false";
    if (!query.empty()) query += "&";
    query += std::string(key) + "=" + value;
  }
  return query;
}

const std::vector<std::pair<std::string, std::string>>& targets() {
  static const auto built = [] {
    std::vector<std::pair<std::string, std::string>> base;
    for (const auto& row : brokers::account_contract_routes()) {
      std::string path;
      for (const auto piece : brokers::split_path_segments(row.path)) {
        path += "/";
        path += piece.starts_with(":") ? std::string("item-42") : std::string(piece);
      }
      const std::string method(row.method);
      base.emplace_back(method, path);
      if (row.keys.count > 0) base.emplace_back(method, path + "?" + accepted_query(row));
      base.emplace_back(method, path + "?unknown=1");             // a refused query
      base.emplace_back(method == "GET" ? "POST" : "GET", path);  // the method of no row, mostly
    }
    base.emplace_back("GET", "/api/not-a-route/at/all");
    base.emplace_back("GET", "/static/app.js");
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(kTargets);
    for (std::size_t i = 0; out.size() < kTargets; ++i) out.push_back(base[i % base.size()]);
    return out;
  }();
  return built;
}

// The floor: cutting each target at its "?" and its path at every "/" into
// pieces, nothing more.
void BM_SplitOnly(benchmark::State& state) {
  const auto& all = targets();
  for (auto _ : state) {
    std::size_t pieces = 0;
    for (const auto& [method, target] : all) {
      const std::string_view t = target;
      const std::size_t q = t.find('?');
      const std::string_view path = t.substr(0, q);
      std::array<std::string_view, 16> cut;
      std::size_t n = 0;
      std::size_t start = 0;
      for (std::size_t at = path.find('/'); n < cut.size(); at = path.find('/', start)) {
        cut[n++] = path.substr(start, at == std::string_view::npos ? path.npos : at - start);
        if (at == std::string_view::npos) break;
        start = at + 1;
      }
      benchmark::DoNotOptimize(cut.data());
      benchmark::DoNotOptimize(method.data());
      pieces += n;
    }
    benchmark::DoNotOptimize(pieces);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

void BM_MatchContractRoute(benchmark::State& state) {
  const auto& all = targets();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& [method, target] : all) found += brokers::match_contract_route(method, target) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

void BM_MatchRelayedRoute(benchmark::State& state) {
  const auto& all = targets();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& [method, target] : all) found += brokers::match_relayed_route(method, target) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

BENCHMARK(BM_SplitOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchContractRoute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchRelayedRoute)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
