// Response frames of the broker exchange beside the work they cannot avoid,
// side by side in one run, for 262,144-byte payloads (one data frame's
// largest chunk):
//
//   BM_FrameFloor                   HMAC-SHA256 over the payload, then Base64
//                                   encoding and decoding of it, in process:
//                                   the floor of signing and carrying it as
//                                   text.
//   BM_ResponseFrameRoundTrip       write_response_frame on one end of a
//                                   socket pair while read_response_frame
//                                   reads and verifies it on the other (both
//                                   on one io_context thread, as a connection
//                                   task is). The payload stays Base64, as
//                                   the reader returns it.
//   BM_ResponseFrameRoundTripDecoded the same, then the payload decoded as the
//                                   client does before relaying it.
//
// Target: the round trip at least 0.6x the floor's bytes per second.
//
// The heap keeps what is freed (no trimming, no per-allocation mmap), as a
// warmed long-running server's heap does: on a virtual machine a fresh page
// costs more than hashing it, and the third-of-a-megabyte buffers here would
// otherwise measure the allocator's trimming instead of the protocol.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <random>
#include <string>

#include "brokers/protocol.hpp"
#include "common.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kKey = "0123456789abcdef0123456789ABCDEF";
constexpr std::string_view kRequestId = "3f2b8c1e-7a4d-4e0f-9b6a-2c5d8e1f0a47";

const std::string& payload() {
  static const std::string bytes = [] {
    std::string out(brokers::kResponseChunkBytes, '\0');
    std::mt19937 rng(7);
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  }();
  return bytes;
}

void BM_FrameFloor(benchmark::State& state) {
  const std::string& bytes = payload();
  for (auto _ : state) {
    auto mac = core::hmac_sha256(kKey, bytes);
    std::string text = core::base64_encode(bytes);
    auto back = core::base64_decode(text);
    benchmark::DoNotOptimize(mac);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

asio::awaitable<std::size_t> round_trip(brokers::BrokerSocket& owner, brokers::BrokerSocket& client,
                                        std::uint64_t sequence, bool decode) {
  core::Clock& clock = core::real_clock();
  const brokers::ResponseFrameParts parts{kRequestId, sequence, "data", std::nullopt, std::nullopt, payload()};
  auto [written, read] = co_await (
      brokers::write_response_frame(owner, kKey, parts, std::chrono::seconds(30), clock) &&
      brokers::read_response_frame(client, kKey, kRequestId, sequence, brokers::kResponseFrameMaxBytes,
                                   std::chrono::seconds(30), clock));
  if (!written || !read) std::abort();
  if (!decode) co_return read->payload_base64.size();
  auto bytes = core::base64_decode(read->payload_base64);
  if (!bytes || bytes->size() != payload().size()) std::abort();
  co_return bytes->size();
}

void run_round_trips(benchmark::State& state, bool decode) {
  bench::IoThread worker;
  brokers::BrokerSocket owner(worker.io), client(worker.io);
  asio::local::connect_pair(owner, client);
  std::uint64_t sequence = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(worker.run(round_trip(owner, client, sequence++, decode)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

void BM_ResponseFrameRoundTrip(benchmark::State& state) { run_round_trips(state, false); }
void BM_ResponseFrameRoundTripDecoded(benchmark::State& state) { run_round_trips(state, true); }

BENCHMARK(BM_FrameFloor)->UseRealTime();
BENCHMARK(BM_ResponseFrameRoundTrip)->UseRealTime();
BENCHMARK(BM_ResponseFrameRoundTripDecoded)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
