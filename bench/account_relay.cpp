// The account side's relayed event stream beside the rewrite it cannot
// avoid, side by side in one run, for 10,000 events of 200 bytes:
//
//   BM_RewriteInProcess   rewrite_account_event over the events, in process:
//                         the floor (cutting, checking, redacting, the JSON
//                         data line).
//   BM_RelayFromOwner     the same events as signed data frames from an
//                         owner on the other end of a socket pair, a thread
//                         of its own writing frames built before the clock
//                         starts (the owner's work is not the relay's), through
//                         start_account_stream and relay_account_stream, and
//                         pulled from the reply body as a client would.
//
// Target: the relay at least 0.5x the rewrite's events per second.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "brokers/account/account_stream.hpp"
#include "brokers/protocol.hpp"
#include "common.hpp"
#include "core/text/base64_append.hpp"
#include "core/text/encoding.hpp"
#include "json/codec.hpp"
#include "records/broker.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel;

constexpr std::string_view kKey = "0123456789abcdef0123456789ABCDEF";
constexpr std::string_view kRequestId = "3f2b8c1e-7a4d-4e0f-9b6a-2c5d8e1f0a47";
constexpr std::size_t kEvents = 10'000;
constexpr std::size_t kEventBytes = 200;

const std::vector<std::string>& events() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kEvents; ++i) {
      std::string head = "event: run.delta\nid: " + std::to_string(i) + "\ndata: {\"n\":" + std::to_string(i) +
                         ",\"text\":\"";
      const std::string tail = "\"}\n\n";
      head.append(kEventBytes - head.size() - tail.size(), 'w');
      head.append(tail);
      out.push_back(std::move(head));
    }
    return out;
  }();
  return all;
}

std::string signed_frame(std::uint64_t sequence, std::string_view type, std::string_view payload) {
  records::Frame f;
  f.version = records::kBrokerProtocolVersion;
  f.request_id = kRequestId;
  f.sequence = sequence;
  f.type = type;
  f.payload_base64 = core::base64_encode(payload);
  f.mac = records::sign_broker_tuple(kKey, records::frame_mac_tuple(f));
  const std::string body = json::to_text(f);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

// Every data frame and the end frame, as the owner writes them.
const std::string& owner_bytes() {
  static const std::string all = [] {
    std::string out;
    std::uint64_t sequence = 1;
    for (const auto& e : events()) out += signed_frame(sequence++, "data", e);
    out += signed_frame(sequence, "end", "");
    return out;
  }();
  return all;
}

// The reference: every event rewritten in process, as the relay rewrites it.
void rewrite_all() {
  std::size_t bytes = 0;
  for (const auto& e : events()) bytes += brokers::rewrite_account_event(e).size();
  benchmark::DoNotOptimize(bytes);
}

// The medians, and the subject's rate as a share of the reference's.
void report_rate_ratio(benchmark::State& state, const bench::PairTimes& times) {
  times.report(state);
  const double subject = bench::PairTimes::median(times.subject_ms);
  state.counters["rate_ratio"] = subject > 0 ? bench::PairTimes::median(times.reference_ms) / subject : 0;
}

void BM_RewriteInProcess(benchmark::State& state) {
  (void)events();  // built before the timed loop
  for (auto _ : state) rewrite_all();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}

// The owner's side: a thread writing every frame into `fd` with blocking
// writes.
std::thread start_owner_writer(int fd) {
  return std::thread([fd] {
    std::string_view rest = owner_bytes();
    while (!rest.empty()) {
      const auto n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
}

asio::awaitable<std::size_t> relay_once(asio::io_context& io,
                                        const std::shared_ptr<const brokers::AccountBrokerSettings>& settings) {
  // The owner is a peer of its own (a process, in service): a thread writes
  // its frames with blocking writes, so the relay's thread does the relay's
  // work only.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  brokers::BrokerSocket client(io, asio::local::stream_protocol(), fds[0]);
  std::thread owner = start_owner_writer(fds[1]);
  auto reply = brokers::start_account_stream(
      brokers::AccountStreamStart{std::move(client), settings, std::string(kRequestId), 200, "text/event-stream",
                                  *settings->admission->try_acquire()},
      core::real_clock(), {});
  if (!reply) std::abort();
  std::size_t count = 0;
  auto& body = *reply->stream_body();
  while (auto event = co_await body.next()) ++count;
  owner.join();
  ::close(fds[1]);
  co_return count;
}

void BM_RelayFromOwner(benchmark::State& state) {
  owner_bytes();
  bench::IoThread worker;
  auto settings = std::shared_ptr<brokers::AccountBrokerSettings>(new brokers::AccountBrokerSettings{
      "", brokers::TransportKey(std::string(kKey)), {}, std::make_shared<core::Semaphore>(1), 0});
  for (auto _ : state) {
    if (worker.run(relay_once(worker.io, settings)) != kEvents) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}

// Both sides timed in turn, one pass of each per iteration, so that a
// machine whose load changes slows both alike: rate_ratio is the relay's
// events per second over the rewrite's (the medians' ratio).
void BM_RelayPaired(benchmark::State& state) {
  owner_bytes();
  (void)events();  // built before the timed loop
  bench::IoThread worker;
  auto settings = std::shared_ptr<brokers::AccountBrokerSettings>(new brokers::AccountBrokerSettings{
      "", brokers::TransportKey(std::string(kKey)), {}, std::make_shared<core::Semaphore>(1), 0});
  bench::PairTimes times;
  for (auto _ : state) {
    times.reference_ms.push_back(bench::time_ms(rewrite_all));
    times.subject_ms.push_back(bench::time_ms([&] {
      if (worker.run(relay_once(worker.io, settings)) != kEvents) std::abort();
    }));
  }
  report_rate_ratio(state, times);
}

// The per-event work the relay cannot leave out, without the socket, the
// channel or the scheduler: each frame (as the owner writes it, already in
// memory) checked with its MAC, its payload decoded, the event cut and
// rewritten; beside the rewrite alone, one pass of each per iteration.
void BM_RequiredWorkPaired(benchmark::State& state) {
  (void)events();  // built before the timed loop
  std::vector<std::string_view> bodies;
  for (std::string_view rest = owner_bytes(); rest.size() >= 4;) {
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    bodies.push_back(rest.substr(4, len));
    rest.remove_prefix(4 + len);
  }
  bodies.pop_back();  // the end frame
  brokers::ResponseFrameChecker checker(kKey);
  std::string buffer;
  bench::PairTimes times;
  for (auto _ : state) {
    times.reference_ms.push_back(bench::time_ms(rewrite_all));
    times.subject_ms.push_back(bench::time_ms([&] {
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        auto view = checker.check_view(bodies[i], kRequestId, i + 1);
        if (!view) std::abort();
        buffer.clear();
        if (!core::base64_decode_append(buffer, view->payload_base64)) std::abort();
        const auto length = brokers::account_event_length(buffer);
        if (!length) std::abort();
        bytes += brokers::rewrite_account_event(std::string_view(buffer).substr(0, *length)).size();
      }
      benchmark::DoNotOptimize(bytes);
    }));
  }
  report_rate_ratio(state, times);
}

// The required work with what the relay cannot leave out besides, each at
// its cheapest: the frames read from the owner's socket (blocking reads of
// up to 64 KiB into one reused buffer), each checked, decoded, cut and
// rewritten, every event queued (at most 4) and taken by a pull that is a
// coroutine, as the reply body's interface has it, but with no lock, no
// task of its own and no wait: one thread does all of it in turn. Beside
// the rewrite alone, one pass of each per iteration.
asio::awaitable<std::optional<std::string>> pull_queued(std::deque<std::string>& queue) {
  if (queue.empty()) co_return std::nullopt;
  std::string event = std::move(queue.front());
  queue.pop_front();
  co_return event;
}

asio::awaitable<std::size_t> required_through_socket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  std::thread owner = start_owner_writer(fds[1]);
  brokers::ResponseFrameChecker checker(kKey);
  std::string data;
  std::size_t pos = 0;
  std::string decoded;
  std::deque<std::string> queue;
  std::uint64_t sequence = 1;
  std::size_t count = 0;
  for (bool ended = false; !ended;) {
    for (;;) {
      const std::string_view rest = std::string_view(data).substr(pos);
      if (rest.size() < 4) break;
      const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
      const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      if (rest.size() < 4 + len) break;
      auto view = checker.check_view(rest.substr(4, len), kRequestId, sequence++);
      pos += 4 + len;
      if (!view) std::abort();
      if (view->type == records::kFrameEnd) {
        ended = true;
        break;
      }
      if (!core::base64_decode_append(decoded, view->payload_base64)) std::abort();
      std::size_t cut = 0;
      while (auto length = brokers::account_event_length(std::string_view(decoded).substr(cut))) {
        queue.push_back(brokers::rewrite_account_event(std::string_view(decoded).substr(cut, *length)));
        cut += *length;
        if (queue.size() == brokers::kAccountStreamQueue) {
          while (co_await pull_queued(queue)) ++count;
        }
      }
      decoded.erase(0, cut);
    }
    if (ended) break;
    data.erase(0, pos);
    pos = 0;
    const std::size_t at = data.size();
    constexpr std::size_t kPiece = 65'536;
    data.resize_and_overwrite(at + kPiece, [size = at + kPiece](char*, std::size_t) { return size; });
    const auto n = ::recv(fds[0], data.data() + at, kPiece, 0);
    if (n <= 0) std::abort();
    data.resize(at + static_cast<std::size_t>(n));
  }
  while (co_await pull_queued(queue)) ++count;
  owner.join();
  ::close(fds[0]);
  ::close(fds[1]);
  co_return count;
}

void BM_RequiredWorkThroughSocketPaired(benchmark::State& state) {
  owner_bytes();
  (void)events();  // built before the timed loop
  bench::IoThread worker;
  bench::PairTimes times;
  for (auto _ : state) {
    times.reference_ms.push_back(bench::time_ms(rewrite_all));
    times.subject_ms.push_back(bench::time_ms([&] {
      if (worker.run(required_through_socket()) != kEvents) std::abort();
    }));
  }
  report_rate_ratio(state, times);
}

BENCHMARK(BM_RewriteInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayFromOwner)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayPaired)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequiredWorkPaired)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequiredWorkThroughSocketPaired)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
