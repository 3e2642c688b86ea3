// One race of an operation against a 5 s deadline on the real clock, where
// the operation wins at once (nearly every race the brokers run), in the two
// forms side by side:
//
//   BM_ReadyReceive/OperatorForm    co_await (channel.receive() ||
//                                   clock.sleep_until(deadline)) with a value
//                                   already in the channel; the losing sleep
//                                   is cancelled and throws.
//   BM_ReadyReceive/BeforeDeadline  core::before_deadline over the same
//                                   receive; the losing wait ends without an
//                                   exception.
//   BM_ReadableSocket/...           the same two forms over a socket wait
//                                   (as_tuple) on a Unix socket with a byte
//                                   waiting, as the broker's frame reads race.
//   BM_ReadableSocket/DeadlineWatch the same wait with no race: the deadline
//                                   watched beside it (brokers::DeadlineWatch,
//                                   which would cancel the socket), as the
//                                   broker's frame reads now wait.
//
// Each reports the exception raises per race (`raises`: throws and the
// rethrows that carry an exception out of each coroutine frame), counted by
// interposing the unwinder's _Unwind_RaiseException in this binary.

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unwind.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "brokers/deadline_watch.hpp"
#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/async/deadline_race.hpp"

namespace {
std::atomic<std::uint64_t> g_raises{0};
}

// Every throw and every rethrow (a coroutine's exception passes from frame to
// frame by rethrowing) starts an unwind here.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static const auto real = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  g_raises.fetch_add(1, std::memory_order_relaxed);
  return real(exception);
}

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace ombrel;

constexpr auto kDeadline = std::chrono::seconds(5);
constexpr int kRacesPerRun = 1000;

enum class Form { operators, helper, watch };

template <class T>
asio::awaitable<bool> race_once(Form form, asio::awaitable<T> op, core::Clock& clock) {
  const auto deadline = clock.mono_now() + kDeadline;
  if (form == Form::operators) {
    auto raced = co_await (std::move(op) || clock.sleep_until(deadline));
    co_return raced.index() == 0;
  }
  auto raced = co_await core::before_deadline(std::move(op), clock, deadline);
  co_return raced.has_value();
}

// Runs kRacesPerRun races per timed iteration on `io`; `race()` is one race,
// true when the operation ended first.
template <class Race>
void run_races(benchmark::State& state, asio::io_context& io, Race race) {
  std::uint64_t won = 0;
  const std::uint64_t raises_before = g_raises.load();
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRacesPerRun; ++i) won += co_await race() ? 1 : 0;
        },
        asio::detached);
    io.restart();
    io.run();
  }
  const auto races = static_cast<double>(state.iterations()) * kRacesPerRun;
  if (won != static_cast<std::uint64_t>(races)) state.SkipWithError("the operation lost a race");
  state.SetItemsProcessed(static_cast<std::int64_t>(races));
  state.counters["raises"] = static_cast<double>(g_raises.load() - raises_before) / races;
}

// The wait with the deadline watched beside it instead of raced.
asio::awaitable<bool> watched_wait(asio::local::stream_protocol::socket& socket, core::Clock& clock) {
  brokers::DeadlineWatch watch;
  watch.arm(socket.get_executor(), clock, clock.mono_now() + kDeadline, &brokers::DeadlineWatch::cancel_socket,
            &socket);
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return !ec && !watch.reached();
}

void BM_ReadyReceive(benchmark::State& state, Form form) {
  asio::io_context io(1);
  core::Channel<int> channel(1);
  core::Clock& clock = core::real_clock();
  run_races(state, io, [&] {
    channel.try_send(1);
    return race_once(form, channel.receive(), clock);
  });
}

void BM_ReadableSocket(benchmark::State& state, Form form) {
  asio::io_context io(1);
  asio::local::stream_protocol::socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  const char byte = 'x';
  asio::write(writer, asio::buffer(&byte, 1));
  core::Clock& clock = core::real_clock();
  run_races(state, io, [&] {
    if (form == Form::watch) return watched_wait(reader, clock);
    return race_once(form, reader.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable)), clock);
  });
}

}  // namespace

BENCHMARK_CAPTURE(BM_ReadyReceive, OperatorForm, Form::operators)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadyReceive, BeforeDeadline, Form::helper)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadableSocket, OperatorForm, Form::operators)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadableSocket, BeforeDeadline, Form::helper)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadableSocket, DeadlineWatch, Form::watch)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
