#pragma once

// A relayed event stream on the account side. The owner's events arrive as
// data frames; the relay does not trust them: it cuts the bytes into events
// again, rewrites each line by line, redacts what it keeps, bounds every
// event, the whole stream and its lifetime, and ends with a fixed error
// event when anything goes wrong. A channel of 4 events is the only buffer
// between the relay task and the client.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brokers/account/account_config.hpp"
#include "brokers/frames.hpp"
#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"
#include "http/reply.hpp"

namespace ombrel::brokers {

inline constexpr std::size_t kAccountStreamQueue = 4;
inline constexpr std::size_t kAccountEventMaxBytes = 262'144;
inline constexpr std::size_t kAccountStreamTotalBytes = 33'554'432;
inline constexpr std::string_view kInvalidAccountEvent =
    "event: error\ndata: {\"error\":\"invalid account event\"}\n\n";
inline constexpr std::string_view kAccountStreamFailedEvent =
    "event: error\ndata: {\"error\":\"account stream failed\"}\n\n";

struct AccountStreamTimings {
  core::Clock::Duration lifetime = std::chrono::seconds(600);
  core::Clock::Duration frame_wait = std::chrono::seconds(30);
  // Handing one event to a client that does not read; never scaled.
  core::Clock::Duration hand_off = std::chrono::seconds(5);
};

// Between the relay task and the reply body.
struct AccountStreamLink {
  core::Channel<std::string> events{kAccountStreamQueue};
  // Never carries a value: closed when the reply body is dropped.
  core::Channel<char> body_gone{0};
  // The relay parked until the channel has room, and whether its own turn
  // to go on is queued (account_stream.cpp).
  std::mutex room_mutex;
  std::move_only_function<void()> room_waiter;
  bool relay_turn_queued = false;
};

// The cut: the earliest complete event at the front of `buffer` (its
// terminator, "\n\n" or "\r\n\r\n", included), or nullopt when none is
// complete yet.
std::optional<std::size_t> account_event_length(std::string_view buffer);

// One event rewritten: the fixed "invalid account event" when it is not
// UTF-8; else comment, event and id lines redacted, retry lines checked,
// other fields dropped, the data lines joined and passed as sanitised JSON
// on one data line, last; the event's own line ending kept.
std::string rewrite_account_event(std::string_view event);

// What the relay needs of the request whose start frame opened the stream.
struct AccountStreamStart {
  BrokerSocket connection;
  std::shared_ptr<const AccountBrokerSettings> settings;
  std::string request_id;
  std::uint16_t status = 200;
  std::string content_type;
  core::SemaphorePermit permit;
};

// Starts the relay and builds the reply: the start status, the owner's
// content type byte for byte, Cache-Control "no-store", the relayed body.
// Fails with "content type" when that is no valid header value; the relay,
// already started, then finds the body gone and ends quietly.
std::expected<http::Reply, std::string> start_account_stream(AccountStreamStart start, core::Clock& clock,
                                                             AccountStreamTimings timings);

// The reply body: each pull takes the next event from the link, in order;
// it ends once the relay has closed the link and it is drained. Dropping it
// tells the relay the client is gone.
http::StreamBody account_stream_body(std::shared_ptr<AccountStreamLink> link);

// The relay task. On every ending, in order: the error event when the
// stream failed and the body still exists, the permit, the channel, the
// connection.
boost::asio::awaitable<void> relay_account_stream(AccountStreamStart start, std::shared_ptr<AccountStreamLink> link,
                                                  core::Clock& clock, AccountStreamTimings timings);

}  // namespace ombrel::brokers
