// The voice relay beside a direct WebSocket echo, side by side in one run:
// one client sends 10,000 binary messages of 4 KiB and reads the 10,000
// echoes while it sends (both directions busy at once, 16 messages in
// flight).
//
//   BM_DirectEcho   the client against a codec echo server over loopback TCP.
//   BM_VoiceRelay   the same client against relay_owner_voice over loopback
//                   TCP, the relay forwarding over a Unix socket pair to the
//                   same echo server playing the owner; every message
//                   crosses the relay twice.
//
// Each side runs on a thread of its own. Target: the relay at least 0.5x the
// direct echo's messages per second.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <vector>
#include <string>

#include "brokers/account/account_voice_relay.hpp"
#include "common.hpp"
#include "core/async/semaphore.hpp"
#include "http/websocket/ws_codec.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using local_socket = asio::local::stream_protocol::socket;

constexpr std::size_t kMessages = 10'000;
constexpr std::size_t kMessageBytes = 4096;

// Echoes every message until the stream ends; returns how many it echoed.
template <class Socket>
asio::awaitable<std::size_t> echo(Socket socket) {
  auto stream = http::ws_byte_stream(socket);
  http::WsCodec codec(*stream, http::WsRole::server, {}, {}, core::real_clock());
  std::size_t echoed = 0;
  while (true) {
    auto message = co_await codec.read();
    if (!message || message->kind == http::WsKind::close) break;
    if (!co_await codec.send(*message)) break;
    ++echoed;
  }
  co_return echoed;
}

// The client keeps at most kWindow messages on their way (256 KiB): what is
// in flight always fits the sockets' buffers, so no side ever waits on a
// full socket. Without a window the echo, which does not read while its own
// write waits, and the relay, which serves both directions from one loop,
// would each wait for the other until the send timeout.
constexpr std::size_t kWindow = 64;

struct Flow {
  std::size_t received = 0;
  asio::steady_timer signal;
};

asio::awaitable<void> send_all(http::WsCodec& codec, Flow& flow) {
  const std::string payload(kMessageBytes, '\x5a');
  for (std::size_t i = 0; i < kMessages; ++i) {
    while (i - flow.received >= kWindow) {
      flow.signal.expires_at(asio::steady_timer::time_point::max());
      co_await flow.signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto sent = co_await codec.send(http::WsKind::binary, payload);
    if (!sent) throw std::runtime_error("send failed: " + sent.error().detail);
  }
}

asio::awaitable<void> read_all(http::WsCodec& codec, Flow& flow) {
  for (std::size_t i = 0; i < kMessages; ++i) {
    auto message = co_await codec.read();
    if (!message) throw std::runtime_error("read failed: " + message.error().detail);
    if (message->payload.size() != kMessageBytes) throw std::runtime_error("read a message of the wrong size");
    ++flow.received;
    flow.signal.cancel();
  }
}

// The client: connects, then sends and reads at once.
asio::awaitable<void> client(tcp::endpoint to) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  co_await socket.async_connect(to, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  auto stream = http::ws_byte_stream(socket);
  http::WsCodec codec(*stream, http::WsRole::client, {}, {}, core::real_clock());
  Flow flow{0, asio::steady_timer(executor, asio::steady_timer::time_point::max())};
  co_await (send_all(codec, flow) && read_all(codec, flow));
}

tcp::acceptor listen(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

void BM_DirectEcho(benchmark::State& state) {
  bench::IoThread server_thread;
  bench::IoThread client_thread;
  auto acceptor = listen(server_thread.io);
  for (auto _ : state) {
    auto served = asio::co_spawn(
        server_thread.io,
        [&]() -> asio::awaitable<std::size_t> {
          tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
          socket.set_option(tcp::no_delay(true));
          co_return co_await echo(std::move(socket));
        },
        asio::use_future);
    client_thread.run(client(acceptor.local_endpoint()));
    if (served.get() != kMessages) state.SkipWithError("echo count");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}

void BM_VoiceRelay(benchmark::State& state) {
  bench::IoThread relay_thread;
  bench::IoThread owner_thread;
  bench::IoThread client_thread;
  auto acceptor = listen(relay_thread.io);
  core::Semaphore permits(1);
  for (auto _ : state) {
    local_socket relay_end(relay_thread.io);
    local_socket owner_end(owner_thread.io);
    asio::local::connect_pair(relay_end, owner_end);
    // Buffers like loopback TCP's, so the window fits the broker's socket too.
    for (auto* end : {&relay_end, &owner_end}) {
      end->set_option(asio::socket_base::send_buffer_size(1 << 20));
      end->set_option(asio::socket_base::receive_buffer_size(1 << 20));
    }
    auto owned = asio::co_spawn(owner_thread.io, echo(std::move(owner_end)), asio::use_future);
    auto relayed = asio::co_spawn(
        relay_thread.io,
        [&]() -> asio::awaitable<brokers::VoiceRelayEnd> {
          tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
          socket.set_option(tcp::no_delay(true));
          http::RawUpgradedConnection raw{socket, {}};
          brokers::AccountVoiceHandOff hand_off{std::move(relay_end), std::move(*permits.try_acquire()),
                                                "om-voice.bench", 4'000'000'000};
          co_return co_await brokers::relay_owner_voice(raw, std::move(hand_off), core::real_clock(),
                                                        brokers::VoiceRelayLimits{});
        },
        asio::use_future);
    client_thread.run(client(acceptor.local_endpoint()));
    if (relayed.get() != brokers::VoiceRelayEnd::client_closed) state.SkipWithError("relay end");
    if (owned.get() != kMessages) state.SkipWithError("echo count");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}

BENCHMARK(BM_DirectEcho)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoiceRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
