#include "brokers/account/account_voice_relay.hpp"

#include "http/websocket/ws_codec.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ombrel::brokers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Relayed payloads are opaque bytes, never core::RedactedText: what comes
// from the broker was written, and redacted, by the owner's voice handler,
// and what comes from the client is the client's own traffic bound for the
// owner. Rewriting either would corrupt audio frames and the voice protocol,
// so messages pass exactly as received.

namespace {

struct DirectionCount {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Counts `message` for its direction; false when it must not be forwarded.
bool admit(const http::WsMessage& message, DirectionCount& count, const VoiceRelayDirection& limits) {
  const std::uint64_t size = message.kind == http::WsKind::close ? 0 : message.payload.size();
  count.bytes = saturating_add(count.bytes, size);
  count.messages = saturating_add(count.messages, 1);
  return message.payload.size() <= limits.max_message && count.bytes <= limits.max_bytes &&
         count.messages <= limits.max_messages;
}

core::Clock::Duration relay_time_limit(std::int64_t expires_at, core::Clock& clock, core::Clock::Duration cap) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  const std::int64_t left = expires_at > now ? expires_at - now : 0;
  return std::min<core::Clock::Duration>(cap, std::chrono::seconds(left));
}

http::WsCodecLimits side_limits(const VoiceRelayLimits& limits, std::size_t max_message, std::size_t read_buffer) {
  http::WsCodecLimits side;
  side.max_frame = limits.max_frame;
  side.max_message = max_message;
  side.read_buffer = read_buffer;
  side.max_unwritten = limits.max_unwritten;
  side.send_timeout = limits.send_timeout;
  return side;
}

enum class Source { none, client, broker };

VoiceRelayEnd failure_end(const http::WsError& error, bool client_side) {
  // A message over the size limit is refused by the codec before it is whole.
  if (error.failure == http::WsFailure::too_large) return VoiceRelayEnd::over_limit;
  return client_side ? VoiceRelayEnd::client_closed : VoiceRelayEnd::broker_closed;
}

// Messages one side has complete, taken in order while each may be
// forwarded. Written out together they are the same bytes, with the same
// time allowed per message, as sent one at a time; only the number of writes
// drops.
struct Batch {
  std::vector<http::WsMessage> messages;
  std::size_t bytes = 0;
  std::optional<VoiceRelayEnd> end;
};

constexpr std::size_t kMaxBatch = 16;
constexpr std::size_t kMaxFrameHeader = 14;

struct Side {
  http::WsCodec& codec;
  bool is_client;
  DirectionCount& count;
  const VoiceRelayDirection& limits;
};

void take_ready(Side from, Batch& batch, core::Clock& clock, core::Clock::MonoTime deadline,
                const VoiceRelayLimits& limits) {
  // Another message only while the largest one would still fit what may wait
  // unwritten.
  while (batch.messages.size() < kMaxBatch &&
         (batch.messages.empty() || batch.bytes + from.limits.max_message + kMaxFrameHeader <= limits.max_unwritten)) {
    // The timer wins over ready messages, between any two of them too.
    if (!batch.messages.empty() && clock.mono_now() >= deadline) {
      batch.end = VoiceRelayEnd::time_limit;
      return;
    }
    auto next = from.codec.next_buffered();
    if (!next) {
      batch.end = failure_end(next.error(), from.is_client);
      return;
    }
    if (!*next) return;
    if (!admit(**next, from.count, from.limits)) {
      batch.end = VoiceRelayEnd::over_limit;
      return;
    }
    batch.bytes += (*next)->payload.size() + kMaxFrameHeader;
    const bool close = (*next)->kind == http::WsKind::close;
    batch.messages.push_back(std::move(**next));
    if (close) {
      batch.end = VoiceRelayEnd::close_forwarded;
      return;
    }
  }
}

asio::awaitable<VoiceRelayEnd> relay_loop(http::WsCodec& client, http::WsCodec& broker, core::Clock& clock,
                                          core::Clock::MonoTime deadline, const VoiceRelayLimits& limits) {
  DirectionCount up;    // client to broker
  DirectionCount down;  // broker to client
  const Side sides[] = {{client, true, up, limits.client_to_broker}, {broker, false, down, limits.broker_to_client}};
  while (true) {
    if (clock.mono_now() >= deadline) co_return VoiceRelayEnd::time_limit;
    bool served = false;
    for (const Side& side : sides) {
      Batch batch;
      take_ready(side, batch, clock, deadline, limits);
      if (batch.messages.empty() && !batch.end) continue;
      if (!batch.messages.empty()) {
        auto sent = co_await (side.is_client ? broker : client).send_all(batch.messages);
        // The deadline watch cuts a waiting send short.
        if (!sent) co_return clock.mono_now() >= deadline ? VoiceRelayEnd::time_limit : VoiceRelayEnd::send_failed;
      }
      if (batch.end) co_return *batch.end;
      served = true;
      break;
    }
    if (served) continue;
    auto client_pulled = client.pull_now();
    if (!client_pulled) co_return failure_end(client_pulled.error(), true);
    auto broker_pulled = broker.pull_now();
    if (!broker_pulled) co_return failure_end(broker_pulled.error(), false);
    if (!*client_pulled && !*broker_pulled) co_await (client.wait_readable() || broker.wait_readable());
  }
}

// Ends the relay's waits once its deadline has passed, so the loop finds the
// time up. One sleeper for the whole relay: racing the clock against every
// wait would cost a cancelled sleep each time the relay goes idle.
struct DeadlineWatch {
  bool relay_done = false;
  asio::cancellation_signal stop;
};

asio::awaitable<void> watch_deadline(std::shared_ptr<DeadlineWatch> watch, core::Clock& clock,
                                     core::Clock::MonoTime deadline, http::WsByteStream& client,
                                     http::WsByteStream& broker) {
  try {
    co_await clock.sleep_until(deadline);
  } catch (const boost::system::system_error&) {
    co_return;  // the relay ended first
  }
  if (watch->relay_done) co_return;
  client.cancel();
  broker.cancel();
}

asio::awaitable<void> run_voice_relay(http::RawUpgradedConnection& client, std::shared_ptr<AccountVoiceHandOff> held,
                                      core::Clock& clock, VoiceRelayLimits limits) {
  co_await relay_owner_voice(client, std::move(*held), clock, limits);
}

}  // namespace

VoiceRelayLimits VoiceRelayLimits::scaled(double duration_scale) const {
  VoiceRelayLimits limits = *this;
  if (duration_scale > 0.0 && duration_scale < 1.0) {
    auto shorter = std::chrono::duration_cast<core::Clock::Duration>(max_duration * duration_scale);
    limits.max_duration = std::max<core::Clock::Duration>(shorter, std::chrono::milliseconds(1));
  }
  return limits;
}

asio::awaitable<VoiceRelayEnd> relay_owner_voice(http::RawUpgradedConnection& client, AccountVoiceHandOff hand_off,
                                                 core::Clock& clock, VoiceRelayLimits limits) {
  const auto deadline = clock.mono_now() + relay_time_limit(hand_off.expires_at, clock, limits.max_duration);
  auto client_stream = http::ws_byte_stream(client.socket);
  auto broker_stream = http::ws_byte_stream(hand_off.connection);
  auto watch = std::make_shared<DeadlineWatch>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watch_deadline(watch, clock, deadline, *client_stream, *broker_stream),
                 asio::bind_cancellation_slot(watch->stop.slot(), asio::detached));
  VoiceRelayEnd end;
  {
    http::WsCodec client_ws(*client_stream, http::WsRole::server,
                            side_limits(limits, limits.client_to_broker.max_message, limits.client_read_buffer),
                            client.received, clock);
    http::WsCodec broker_ws(*broker_stream, http::WsRole::client,
                            side_limits(limits, limits.broker_to_client.max_message, limits.broker_read_buffer), {},
                            clock);
    end = co_await relay_loop(client_ws, broker_ws, clock, deadline, limits);
  }
  watch->relay_done = true;
  watch->stop.emit(asio::cancellation_type::terminal);
  client_stream->close();
  broker_stream->close();
  hand_off.permit.release();
  co_return end;
}

http::Reply account_voice_upgrade_reply(const http::Request& request, AccountVoiceHandOff hand_off, core::Clock& clock,
                                        VoiceRelayLimits limits) {
  // Held by the session: dropping the reply unrun releases the permit and
  // closes the broker connection with it.
  auto held = std::make_shared<AccountVoiceHandOff>(std::move(hand_off));
  const std::string subprotocol = held->subprotocol;
  return http::raw_websocket_upgrade(
      request, subprotocol, [held = std::move(held), &clock, limits](http::RawUpgradedConnection& client) {
        return run_voice_relay(client, held, clock, limits);
      });
}

}  // namespace ombrel::brokers
