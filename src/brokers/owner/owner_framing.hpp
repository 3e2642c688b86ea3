#pragma once

// The owner's answer to one relayed request, as response frames: the start
// frame's status and content type, then the body collected, redacted and cut
// into data frames, or an event stream rewritten and redacted event by
// event, within limits of size and time. Nothing of a route's reply reaches
// the account side any other way.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brokers/contract/contract.hpp"
#include "brokers/frames.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "http/reply.hpp"

namespace ombrel::brokers {

inline constexpr std::size_t kOwnerResponseLimit = 8'388'608;
inline constexpr std::size_t kOwnerMessagesResponseLimit = 67'108'864;
inline constexpr std::size_t kOwnerStreamEventMaxBytes = 262'144;
inline constexpr std::size_t kOwnerStreamTotalBytes = 33'554'432;

// The relay's waits, multiplied by the test duration scale at start-up.
struct OwnerRelayTimings {
  // From the response head to the last frame.
  core::Clock::Duration whole_relay = std::chrono::seconds(600);
  // Collecting a buffered body.
  core::Clock::Duration body_collection = std::chrono::seconds(120);
  // A stream, from its start frame.
  core::Clock::Duration stream_lifetime = std::chrono::seconds(600);
  // The next piece of a stream.
  core::Clock::Duration stream_wait = std::chrono::seconds(30);
  // Writing one frame (WireTimings::response_write).
  core::Clock::Duration frame_write = std::chrono::seconds(30);

  // Every wait multiplied by `scale` (in (0, 1]), never below a millisecond.
  OwnerRelayTimings scaled(double scale) const;
};

// Where one response goes: the connection, the transport key, the request's
// id, and the clock and waits it runs under.
struct OwnerRelayTarget {
  BrokerSocket& socket;
  std::string_view key;
  std::string_view request_id;
  core::Clock& clock;
  OwnerRelayTimings timings;
};

// The start frame's content type for a reply of `status` on a route of
// `streaming`, from the reply's Content-Type value (nullopt when absent).
// `credential_route` holds for the voice credential route only. Compared
// byte for byte, case-sensitively.
std::string_view choose_start_content_type(std::uint16_t status, ContractStreaming streaming, bool credential_route,
                                           std::optional<std::string_view> header);

// The body parsed as one JSON value, redacted for display and written compact
// with sorted keys. Fails with "unsupported upstream content type", "invalid
// upstream JSON" or "redaction failed".
core::Result<std::string> redact_json_response_body(std::string_view start_content_type, std::string_view body);

// One event of a stream (its ending empty line included) rewritten: comment,
// event and id lines redacted, retry lines checked, the data lines joined,
// redacted as JSON and written as one data line, last.
std::string sanitize_owner_sse_event(std::string_view event);
// The same, appended to `out`.
void append_sanitized_owner_sse_event(std::string& out, std::string_view event);

// Writes every frame of the reply to a relayed request on `route`. Returns
// the failure text when the relay ends early; the caller closes the
// connection either way. A 101 to a prepared voice upgrade never comes here.
boost::asio::awaitable<core::Result<void>> frame_owner_response(const OwnerRelayTarget& target,
                                                               const AccountContractRoute& route, http::Reply reply);

}  // namespace ombrel::brokers
