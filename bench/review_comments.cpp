// The review-comment resolver and the fence breaker, each beside a
// reference in the same run (both sides timed alternately):
//
//   BM_ResolveVsBareFetch  resolve_review_comment of a pull-review link
//                          against the code host's stand-in (plain HTTP, its
//                          origin handed in as the REST base), against the
//                          same required work by hand: one bare
//                          http::fetch_detailed of the same comment with the
//                          same headers, redact_text of the body and
//                          json::parse of it (target: at most 1.2x, medians
//                          of 200 requests each)
//   BM_FencesLinear        neutralize_code_fences of one line of 4 MiB of
//                          backticks against one of 1 MiB (target: within
//                          4.5x; linear is 4x)
//
// Run: build/bench/bench_review_comments

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "common.hpp"
#include "http/client/client.hpp"
#include "json/codec.hpp"
#include "redaction/registry.hpp"
#include "review/context.hpp"
#include "review/resolve.hpp"
#include "review/service.hpp"
#include "support/codehost_fake.hpp"
#include "support/service_context.hpp"

namespace {

using namespace ombrel;
using bench::PairTimes;
using bench::time_ms;

const std::string kLink = "https://github.com/acme/widgets/pull/7#discussion_r45";
const std::string kPath = "/repos/acme/widgets/pulls/comments/45";

nlohmann::json sample_comment() {
  std::string hunk = "@@ -10,6 +10,8 @@ void handle()\n";
  for (int i = 0; i < 12; ++i) hunk += " context line " + std::to_string(i) + " of the function\n";
  return {{"user", {{"login", "octo"}}},
          {"body", "Please rename this; the call below is ```the one``` that reads it.\r\nThanks."},
          {"path", "src/review/context.cpp"},
          {"line", 14},
          {"original_line", 12},
          {"diff_hunk", hunk},
          {"outdated", false},
          {"original_commit_id", "0123456789abcdef0123456789abcdef01234567"},
          {"commit_id", "89abcdef0123456789abcdef0123456789abcdef"}};
}

void bare_fetch(const http::ClientOptions& options, const std::string& url, bench::IoThread& io) {
  http::ClientRequest request;
  request.url = url;
  request.headers = {{"authorization", "Bearer dummy-token"},
                     {"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"User-Agent", "ombrel"}};
  auto response = io.run(http::fetch_detailed(std::move(request), options));
  if (!response || response->status != 200) std::abort();
  const std::string text = redaction::redact_text(response->body, redaction::PathPolicy::Basename, true).text;
  auto value = json::parse(text);
  benchmark::DoNotOptimize(value);
}

void BM_ResolveVsBareFetch(benchmark::State& state) {
  test::CodehostFake host;
  host.set({{"comments", {{kPath, sample_comment()}}}});
  test::TestServiceContext context;
  review::ReviewSettings settings;
  settings.tokens.github_token = "dummy-token";
  auto service = std::make_shared<review::ReviewService>(context, settings,
                                                         review::CodeHostBases{host.url(), "https://github.com"});
  http::ClientOptions options;
  options.connect_timeout = settings.fetch_limit;
  options.total_timeout = settings.fetch_limit;
  options.max_body = review::kMaxCommentReplyBytes;
  const std::string url = host.url() + kPath;
  bench::IoThread io;
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      auto reply = io.run(review::resolve_review_comment(*service, {"task-1", kLink, std::nullopt}));
      if (!reply.ok) state.SkipWithError("the comment did not resolve");
      benchmark::DoNotOptimize(reply);
    }));
    times.reference_ms.push_back(time_ms([&] { bare_fetch(options, url, io); }));
  }
  times.report(state);
}
BENCHMARK(BM_ResolveVsBareFetch)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_FencesLinear(benchmark::State& state) {
  const std::string small(1u << 20, '`');
  const std::string large(4u << 20, '`');
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] { benchmark::DoNotOptimize(review::neutralize_code_fences(large)); }));
    times.reference_ms.push_back(time_ms([&] { benchmark::DoNotOptimize(review::neutralize_code_fences(small)); }));
  }
  times.report(state);
}
BENCHMARK(BM_FencesLinear)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
