// Random identifiers and nonces as the service draws them (a request id, an
// audit event id, a challenge nonce per relayed request), beside one call
// into OpenSSL's generator for the same bytes.
//
//   taskset -c 7 build/bench/bench_random_ids --benchmark_repetitions=5 \
//     --benchmark_enable_random_interleaving=true

#include <openssl/rand.h>

#include <array>

#include <benchmark/benchmark.h>

#include "core/crypto/crypto.hpp"

namespace {

void BM_GeneratorCall(benchmark::State& state) {
  std::array<unsigned char, 64> out{};
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (RAND_bytes(out.data(), n) != 1) state.SkipWithError("RAND_bytes failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GeneratorCall)->Arg(16)->Arg(32);

void BM_RandomBytes(benchmark::State& state) {
  std::array<unsigned char, 64> out{};
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    if (!ombrel::core::try_random_bytes(std::span(out.data(), n))) state.SkipWithError("random bytes failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RandomBytes)->Arg(16)->Arg(32);

void BM_UuidV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrel::core::uuid_v4());
}
BENCHMARK(BM_UuidV4);

}  // namespace

BENCHMARK_MAIN();
