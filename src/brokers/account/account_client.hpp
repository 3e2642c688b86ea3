#pragma once

// The account side of a relayed request: one new connection to the owner's
// broker socket per admitted request, the owner's user id checked before a
// byte moves, the challenge answered with the signed request, and the
// owner's start frame choosing a buffered JSON reply, a relayed event stream
// or a voice hand-over. A failure is a short text for the gate, which logs
// it and answers its own generic 502; nothing of it reaches the client.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brokers/account/account_config.hpp"
#include "brokers/account/account_stream.hpp"
#include "brokers/frames.hpp"
#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"
#include "http/reply.hpp"

namespace ombrel::brokers {

inline constexpr std::size_t kAccountResponseLimit = 8'388'608;
inline constexpr std::size_t kAccountMessagesResponseLimit = 67'108'864;
inline constexpr std::size_t kAccountMaxBodyFrames = 1'024;
inline constexpr std::string_view kAccountRequestFailedBody = R"({"error":"account request failed"})";

// The client's waits. The 5-second connect, challenge and write limits are
// the protocol's and never scaled; the long waits are (scaled()).
struct AccountClientTimings {
  core::Clock::Duration connect = std::chrono::seconds(5);
  core::Clock::Duration start_frame = std::chrono::seconds(120);
  // A buffered body: all of it, and each frame.
  core::Clock::Duration whole_body = std::chrono::seconds(120);
  core::Clock::Duration body_frame = std::chrono::seconds(30);
  AccountStreamTimings stream;

  // The waits of 30 seconds and more multiplied by `scale` (the test
  // duration scale, in (0, 1]), never below a millisecond.
  AccountClientTimings scaled(double scale) const;
};

// The gate's hold on a client's pending voice WebSocket upgrade: the voice
// subprotocol it accepted and when the caller's authentication ends (Unix
// seconds).
struct AccountVoiceUpgrade {
  std::string subprotocol;
  std::int64_t expires_at = 0;
};

// One admitted request, as the gate hands it over.
struct AccountForwardRequest {
  std::shared_ptr<const AccountBrokerSettings> settings;
  std::string identity;
  std::string principal;
  std::string capability;
  std::string method;
  std::string path;  // with its query, as received; "/" when empty
  std::string body;  // taken over, and freed once it is encoded
  bool streaming = false;
  std::optional<AccountVoiceUpgrade> voice_upgrade;
  core::SemaphorePermit permit;
};

// A 101 from the owner to a voice request: the connection, now carrying
// WebSocket traffic, with the permit and the caller's expiry, for the voice
// relay to take over.
struct AccountVoiceHandOff {
  BrokerSocket connection;
  core::SemaphorePermit permit;
  std::string subprotocol;
  std::int64_t expires_at = 0;
};

// The reply of a relayed event stream; its body is fed by the relay task,
// which holds the connection and the permit until the stream ends.
struct AccountStreamReply {
  http::Reply reply;
};

using AccountReply = std::variant<http::Reply, AccountStreamReply, AccountVoiceHandOff>;
using AccountForwardResult = std::expected<AccountReply, std::string>;

// The largest body a response may carry: more for a GET of a session's
// messages (the contract's route), whose answers are the largest.
std::size_t account_response_limit(std::string_view method, std::string_view path);

// A POST of the voice credential route under the voice control capability:
// the one reply passed on unsanitised.
bool is_account_credential_request(std::string_view capability, std::string_view method, std::string_view path);

// The signed request as its frame body, built in one buffer sized before it
// is filled: the body goes into it as Base64 directly, and the MAC is taken
// over the tuple piece by piece, so a large body exists once beside its
// encoding. Fails with "frame too large", nothing allocated for the body,
// when the result would exceed kWireRequestMaxBytes.
struct SignedRequestParts {
  std::string_view key;
  std::string_view challenge;
  std::string_view request_id;
  std::int64_t timestamp = 0;
  std::string_view identity;
  std::string_view principal;
  std::string_view capability;
  std::string_view method;
  std::string_view path;
  std::string_view body;
};
std::expected<std::string, std::string_view> encode_signed_request(const SignedRequestParts& parts);
// The same encoding appended to `out` (behind a length prefix, say).
std::expected<void, std::string_view> encode_signed_request_after(const SignedRequestParts& parts, std::string& out);
// The length encode_signed_request would produce.
std::size_t signed_request_size(const SignedRequestParts& parts);

// Carries one admitted request to the owner and turns its answer into the
// reply. Every ending releases the permit exactly once: here, or in the
// stream relay or voice relay that took it over.
boost::asio::awaitable<AccountForwardResult> forward_account_request(AccountForwardRequest request, core::Clock& clock,
                                                                     AccountClientTimings timings = {});

}  // namespace ombrel::brokers
