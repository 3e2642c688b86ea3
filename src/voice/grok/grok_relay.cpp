#include "voice/grok/grok_relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <random>

#include "core/crypto/crypto.hpp"
#include "http/client/loopback.hpp"
#include "http/url/whatwg_url.hpp"
#include "redaction/stream_text.hpp"
#include "voice/grok/grok_codec.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kRealtimeTarget = "/v1/realtime?model=grok-voice-latest";
constexpr std::string_view kSecretProtocolPrefix = "xai-client-secret.";
constexpr auto kWatchInterval = std::chrono::milliseconds(100);

bool is_header_value(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

enum class Source : std::uint8_t { readiness, client, grok };

struct Relay {
  http::WsCodec& client;
  http::WsCodec& grok;
  core::Clock& clock;
  GrokCodecState state;
  GrokDirectionMeter up;
  GrokDirectionMeter down;
  core::Clock::MonoTime ready_deadline;
  std::minstd_rand order_rng;
};

std::uint32_t random_seed() {
  const std::string bytes = core::random_bytes(4);
  std::uint32_t seed = 0;
  std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

GrokRelayEnd read_failure(const http::WsError& error, bool client_side) {
  if (error.failure == http::WsFailure::too_large) return client_side ? GrokRelayEnd::client_limit : GrokRelayEnd::grok_limit;
  return client_side ? GrokRelayEnd::client_ended : GrokRelayEnd::grok_ended;
}

// One client message; an end when the relay must stop.
asio::awaitable<std::optional<GrokRelayEnd>> from_client(Relay& r, http::WsMessage message) {
  using K = http::WsKind;
  if (message.kind == K::binary || message.kind == K::close) co_return GrokRelayEnd::client_ended;
  if (!r.up.admit(message.payload.size())) co_return GrokRelayEnd::client_limit;
  if (message.kind == K::pong) co_return std::nullopt;
  if (message.kind == K::ping) {
    // Answered here, never passed on.
    if (!co_await r.client.send(K::pong, message.payload)) co_return GrokRelayEnd::send_failed;
    co_return std::nullopt;
  }
  auto event = encode_grok_client_event(r.state, message.payload);
  if (!event) co_return GrokRelayEnd::client_refused;
  if (!co_await r.grok.send(K::text, *event)) co_return GrokRelayEnd::send_failed;
  co_return std::nullopt;
}

asio::awaitable<std::optional<GrokRelayEnd>> from_grok(Relay& r, http::WsMessage message) {
  using K = http::WsKind;
  if (message.kind == K::binary || message.kind == K::close) co_return GrokRelayEnd::grok_ended;
  if (!r.down.admit(message.payload.size())) co_return GrokRelayEnd::grok_limit;
  if (message.kind == K::pong) co_return std::nullopt;
  if (message.kind == K::ping) {
    if (!co_await r.grok.send(K::pong, message.payload)) co_return GrokRelayEnd::send_failed;
    co_return std::nullopt;
  }
  auto decoded = decode_grok_server_event(r.state, message.payload);
  if (decoded.kind == GrokDecodeKind::reject) co_return GrokRelayEnd::grok_rejected;
  if (decoded.kind == GrokDecodeKind::ignore) co_return std::nullopt;
  const core::RedactedText frame = redaction::relayed_voice_frame(std::move(decoded.text));
  if (!co_await r.client.send(K::text, frame.text())) co_return GrokRelayEnd::send_failed;
  co_return std::nullopt;
}

// Looks at the three sources once, in a fresh random order, and serves the
// first that has something. Nothing when none had.
asio::awaitable<std::optional<std::optional<GrokRelayEnd>>> serve_one(Relay& r) {
  std::array<Source, 3> order = {Source::readiness, Source::client, Source::grok};
  std::shuffle(order.begin(), order.end(), r.order_rng);
  for (Source source : order) {
    if (source == Source::readiness) {
      if (!r.state.ready && r.clock.mono_now() >= r.ready_deadline) co_return GrokRelayEnd::not_ready;
      continue;
    }
    const bool client_side = source == Source::client;
    auto next = (client_side ? r.client : r.grok).next_buffered();
    if (!next) co_return read_failure(next.error(), client_side);
    if (!*next) continue;
    co_return client_side ? co_await from_client(r, std::move(**next)) : co_await from_grok(r, std::move(**next));
  }
  co_return std::nullopt;
}

asio::awaitable<GrokRelayEnd> relay_loop(Relay& r) {
  while (true) {
    if (auto served = co_await serve_one(r)) {
      if (*served) co_return **served;
      continue;
    }
    auto client_pulled = r.client.pull_now();
    if (!client_pulled) co_return read_failure(client_pulled.error(), true);
    auto grok_pulled = r.grok.pull_now();
    if (!grok_pulled) co_return read_failure(grok_pulled.error(), false);
    if (*client_pulled || *grok_pulled) continue;
    if (r.state.ready) {
      co_await (r.client.wait_readable() || r.grok.wait_readable());
    } else {
      co_await (r.client.wait_readable() || r.grok.wait_readable() || r.clock.sleep_until(r.ready_deadline));
    }
    // Cancelled from outside (the watch or the time limit won): stop here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return GrokRelayEnd::watch;
    }
  }
}

asio::awaitable<GrokRelayEnd> connect_and_relay(http::WsCodec& client, std::string session_update,
                                                GrokRelayUpstream upstream, core::Clock& clock,
                                                GrokRelayTimers timers) {
  if (session_update.size() > kGrokMaxFrame) co_return GrokRelayEnd::bad_setup;
  std::string protocol = std::string(kSecretProtocolPrefix) + upstream.token;
  if (!is_header_value(protocol)) co_return GrokRelayEnd::bad_setup;
  http::ProviderWsOptions options;
  options.url = std::move(upstream.url);
  options.subprotocol = std::move(protocol);
  options.ca_file = std::move(upstream.ca_file);
  options.proxy = std::move(upstream.proxy);
  options.limits = grok_socket_limits();
  options.connect_timeout = timers.setup;
  auto grok = co_await http::dial_provider_ws(std::move(options), clock);
  if (!grok) co_return GrokRelayEnd::connect_failed;
  if (!co_await grok->codec().send(http::WsKind::text, session_update)) co_return GrokRelayEnd::send_failed;
  Relay r{client,
          grok->codec(),
          clock,
          GrokCodecState(clock),
          GrokDirectionMeter(kClientToGrokLimits, clock),
          GrokDirectionMeter(kGrokToClientLimits, clock),
          clock.mono_now() + timers.readiness,
          std::minstd_rand(random_seed())};
  co_return co_await relay_loop(r);
}

asio::awaitable<GrokRelayEnd> relay_within_limit(http::WsCodec& client, std::string session_update,
                                                 GrokRelayUpstream upstream, core::Clock& clock,
                                                 GrokRelayTimers timers) {
  const auto deadline = clock.mono_now() + timers.relay;
  auto outcome = co_await (connect_and_relay(client, std::move(session_update), std::move(upstream), clock, timers) ||
                           clock.sleep_until(deadline));
  if (outcome.index() == 1) co_return GrokRelayEnd::time_limit;
  co_return std::get<0>(outcome);
}

}  // namespace

http::WsCodecLimits grok_socket_limits() {
  http::WsCodecLimits limits;
  limits.max_frame = kGrokMaxFrame;
  limits.max_message = kGrokMaxFrame;
  limits.read_buffer = 16 * 1024;
  limits.max_unwritten = 2 * kGrokMaxFrame;
  limits.send_timeout = std::chrono::seconds(5);
  return limits;
}

RelaySocket grok_client_socket(http::RawUpgradedConnection& connection, core::Clock& clock) {
  RelaySocket socket;
  socket.stream = http::ws_byte_stream(connection.socket);
  socket.codec = std::make_unique<http::WsCodec>(*socket.stream, http::WsRole::server, grok_socket_limits(),
                                                 connection.received, clock);
  return socket;
}

RelaySocket grok_client_socket(asio::local::stream_protocol::socket& stream, core::Clock& clock) {
  RelaySocket socket;
  socket.stream = http::ws_byte_stream(stream);
  socket.codec = std::make_unique<http::WsCodec>(*socket.stream, http::WsRole::server, grok_socket_limits(),
                                                 std::string_view{}, clock);
  return socket;
}

std::optional<std::string> grok_realtime_url(std::string_view api_url) {
  auto url = http::parse_whatwg_url(api_url);
  if (!url || !url->host || url->has_credentials()) return std::nullopt;
  if (url->scheme == "https") return "wss://" + url->host_and_port() + std::string(kRealtimeTarget);
  if (url->scheme == "http" && http::is_loopback_url_host(*url)) {
    return "ws://" + url->host_and_port() + std::string(kRealtimeTarget);
  }
  return std::nullopt;
}

std::string grok_session_update(const nlohmann::json& session) {
  return event_to_text(nlohmann::json{{"session", session}, {"type", "session.update"}});
}

asio::awaitable<GrokRelayEnd> relay_grok_session(http::WsCodec& client, std::string session_update,
                                                 GrokRelayUpstream upstream,
                                                 std::function<asio::awaitable<void>()> watch, core::Clock& clock,
                                                 GrokRelayTimers timers) {
  auto outcome = co_await (watch() || relay_within_limit(client, std::move(session_update), std::move(upstream), clock,
                                                         timers));
  if (outcome.index() == 0) co_return GrokRelayEnd::watch;
  co_return std::get<1>(outcome);
}

asio::awaitable<void> watch_call_end(core::WatchReceiver<bool> end_signal, CallValidity validity, core::Clock& clock) {
  while (true) {
    const bool seen = end_signal.value();
    if (seen || end_signal.is_closed()) co_return;
    auto left = co_await validity();
    if (!left || *left <= core::Clock::Duration::zero()) co_return;
    const auto wait = std::min<core::Clock::Duration>(*left, kWatchInterval);
    auto woke = co_await (end_signal.wait_until([seen](bool now) { return now != seen; }) ||
                          clock.sleep_for(wait));
    // Any change of the signal, or its sender gone, ends the watch.
    if (woke.index() == 0) co_return;
  }
}

}  // namespace ombrel::voice
