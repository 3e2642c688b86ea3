#pragma once

// The broker exchange, one per connection: the owner's signed challenge, the
// client's signed request bound to that challenge, then the owner's signed
// response frames. These are the pieces each end calls; the owner's accept
// loop and the account client put them together.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brokers/frames.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/crypto/hmac_stream.hpp"
#include "json/codec.hpp"
#include "records/broker.hpp"
#include "redaction/boundary.hpp"

namespace ombrel::brokers {

// Frame limits: what each reader allows and how long the handshake may take.
// The handshake and the clock window are part of the protocol and never
// scaled; the response waits are (WireTimings).
inline constexpr std::size_t kChallengeMaxBytes = 16'384;
inline constexpr std::size_t kWireRequestMaxBytes = 83'951'616;
inline constexpr std::size_t kStartFrameMaxBytes = 16'384;
inline constexpr std::size_t kResponseFrameMaxBytes = 393'216;
inline constexpr std::size_t kResponseChunkBytes = 262'144;
// The start frame's content type when the owner takes a voice transport:
// from then on the connection carries WebSocket traffic.
inline constexpr std::string_view kOwnerVoiceContentType = "application/vnd.om.owner-voice";
// A voice transport's subprotocol: this prefix and the admission ticket.
inline constexpr std::string_view kVoiceProtocolPrefix = "om-voice.";
// The voice credential's reply, the one reply relayed unsanitised.
inline constexpr std::string_view kVoiceCredentialContentType = redaction::kVoiceCredentialContentType;
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::chrono::seconds kHandshakeWindow{5};
inline constexpr std::int64_t kClockWindowSeconds = 30;

struct WireTimings {
  // Writing one response frame (owner).
  core::Clock::Duration response_write = std::chrono::seconds(30);
  // Waiting for the start frame, then for each later frame (client).
  core::Clock::Duration start_frame_wait = std::chrono::seconds(120);
  core::Clock::Duration next_frame_wait = std::chrono::seconds(30);

  // Every wait multiplied by `scale` (the test duration scale, in (0, 1]),
  // never below a millisecond.
  WireTimings scaled(double scale) const;
};

// `d` multiplied by `scale` (the test duration scale), never below a
// millisecond.
core::Clock::Duration scale_wait(core::Clock::Duration d, double scale);

// Whole seconds since the epoch on `clock`, 0 when it reads before it.
std::int64_t unix_seconds_or_zero(const core::Clock& clock);

// Whether `timestamp` lies within the clock window of `clock`, either way.
bool timestamp_is_fresh(const core::Clock& clock, std::int64_t timestamp);

// Checks `mac` (Base64) against HMAC-SHA256 under `key` over `tuple` (the
// compact text of a signed array), in constant time. Fails with "invalid MAC
// encoding" or "frame authentication failed". Signing is
// records::sign_broker_tuple.
core::Result<void> verify_mac(std::string_view key, std::string_view tuple, std::string_view mac);

// The request as it travels: compact, members in table order.
std::string encode_wire_request(const records::WireRequest& request);

// --- the owner's end ---------------------------------------------------------

// Fills a buffer with secret random bytes; core::try_random_bytes in service.
using EntropySource = core::Result<void> (*)(std::span<unsigned char>);

// Draws a nonce, signs it with the owner's clock and writes the challenge
// before `deadline` (the accept instant plus kHandshakeWindow). Returns the
// challenge text, which the request must be signed with. Fails with
// "entropy unavailable", "clock unavailable", "frame too large",
// "request deadline" or "connection closed".
boost::asio::awaitable<core::Result<std::string>> issue_challenge(BrokerSocket& socket, std::string_view key,
                                                                  core::Clock& clock, Deadline deadline,
                                                                  EntropySource entropy);

// Reads the request frame in what is left before `deadline`: "request
// deadline" when it passes, "invalid frame" for anything unreadable.
boost::asio::awaitable<core::Result<records::WireRequest>> read_wire_request(BrokerSocket& socket,
                                                                             core::Clock& clock,
                                                                             Deadline deadline);

// Version, request id, freshness and MAC (over the challenge this connection
// sent): "invalid envelope", or "clock unavailable" when the owner's clock
// reads before the epoch.
core::Result<void> check_wire_request(const records::WireRequest& request, std::string_view key,
                                      std::string_view challenge, const core::Clock& clock);

struct ResponseFrameParts {
  std::string_view request_id;
  std::uint64_t sequence = 0;
  std::string_view type;
  std::optional<std::uint16_t> status;
  std::optional<std::string_view> content_type;
  std::string_view payload;  // raw bytes
};

// The texts of a response frame and of its signed tuple between the
// sequence number and the payload, kept for the type, status and content
// type they were written for: the same for nearly every frame of a stream.
struct ResponseFrameMiddle {
  bool set = false;
  std::string type;
  std::optional<std::uint16_t> status;
  std::optional<std::string> content_type;
  // From the comma after the sequence to the comma before the payload.
  std::string tuple;
  // From the comma after the sequence to the payload's opening quote.
  std::string frame;

  // Writes the texts again unless they are already for these.
  void assign(std::string_view new_type, std::optional<std::uint16_t> new_status,
              std::optional<std::string_view> new_content_type);
};

// Encodes and signs the response frames of one connection, each with its
// length prefix, straight into a buffer: the frame's JSON is written as its
// record codec writes it, and the transport key is set up once for all of
// their MACs.
class ResponseFrameEncoder {
 public:
  explicit ResponseFrameEncoder(std::string_view key);
  ~ResponseFrameEncoder();
  ResponseFrameEncoder(const ResponseFrameEncoder&) = delete;
  ResponseFrameEncoder& operator=(const ResponseFrameEncoder&) = delete;

  // Appends the frame (length prefix and body) to `out`. False, with `out`
  // as it was, when the body would not fit a length prefix.
  bool append(std::string& out, const ResponseFrameParts& parts);

 private:
  void set_request(std::string_view request_id);

  std::unique_ptr<core::HmacSha256> mac_;
  std::string request_id_;
  std::string tuple_prefix_;
  std::string frame_prefix_;
  // One for start frames, one for data frames, one for the rest: a relay's
  // frames take turns between types, and each keeps its own texts.
  std::array<ResponseFrameMiddle, 3> middles_;
  std::string tuple_head_;
};

// Failure texts of the owner's frame writes.
inline constexpr std::string_view kResponseWriteDeadline = "response write deadline";
inline constexpr std::string_view kResponseConnectionClosed = "connection closed";

// send_available with the owner's failure text.
core::Result<std::size_t> send_encoded_frames_now(BrokerSocket& socket, std::string_view bytes);

// Waits until the socket has room for more frames, before `deadline`. Fails
// with "response write deadline" or "connection closed".
boost::asio::awaitable<core::Result<void>> wait_for_response_room(BrokerSocket& socket, Deadline deadline,
                                                                  core::Clock& clock);

// Writes `bytes`, whole frames already encoded, before `deadline`. Fails with
// "response write deadline" or "connection closed".
boost::asio::awaitable<core::Result<void>> write_encoded_frames(BrokerSocket& socket, std::string_view bytes,
                                                                Deadline deadline, core::Clock& clock);

// Encodes, signs and writes one response frame within `timeout` (the
// scaled WireTimings::response_write). Fails with "frame too large",
// "response write deadline" or "connection closed".
boost::asio::awaitable<core::Result<void>> write_response_frame(BrokerSocket& socket, std::string_view key,
                                                                const ResponseFrameParts& parts,
                                                                core::Clock::Duration timeout, core::Clock& clock);
boost::asio::awaitable<core::Result<void>> write_response_frame(BrokerSocket& socket, ResponseFrameEncoder& encoder,
                                                                const ResponseFrameParts& parts,
                                                                core::Clock::Duration timeout, core::Clock& clock);

// --- the client's end --------------------------------------------------------

// Reads and checks the owner's challenge (kChallengeMaxBytes, within
// kHandshakeWindow). Fails with the frame reader's texts, "invalid
// challenge JSON", "invalid or stale challenge", "challenge base64" or
// verify_mac's texts.
boost::asio::awaitable<core::Result<records::Challenge>> read_challenge(BrokerSocket& socket, std::string_view key,
                                                                        core::Clock& clock);
// The checks of read_challenge on a challenge frame's body read by other
// means.
core::Result<records::Challenge> check_challenge(std::string_view body, std::string_view key,
                                                 const core::Clock& clock);

// Writes the signed request within kHandshakeWindow. A body above
// kWireRequestMaxBytes is refused unwritten with "frame too large"; then
// "write timeout", "write zero" or the system's text.
boost::asio::awaitable<core::Result<void>> write_wire_request(BrokerSocket& socket,
                                                              const records::WireRequest& request,
                                                              core::Clock& clock);

// Decodes and checks one response frame's body as read_response_frame does
// after reading it: for a frame already read by other means.
core::Result<records::Frame> check_response_frame(std::string_view body, std::string_view key,
                                                  std::string_view request_id, std::uint64_t sequence);

// A checked response frame whose texts are not copied out: they lie in the
// frame's body, or in the checker, until its next check.
struct ResponseFrameView {
  std::string_view type;
  std::optional<std::uint16_t> status;
  std::optional<std::string_view> content_type;
  std::string_view payload_base64;
  std::string_view mac;
};

// The same for the many frames of one connection: the transport key is set
// up once for all of their MACs, and a frame in the form the owner writes
// (members in table order, no spaces, plain ASCII texts) is read without
// building a record; any other form is read by the record codec, with the
// same outcome.
class ResponseFrameChecker {
 public:
  explicit ResponseFrameChecker(std::string_view key);
  ~ResponseFrameChecker();
  ResponseFrameChecker(const ResponseFrameChecker&) = delete;
  ResponseFrameChecker& operator=(const ResponseFrameChecker&) = delete;

  // check_challenge under the key set up here.
  core::Result<records::Challenge> check_challenge(std::string_view body, const core::Clock& clock);

  core::Result<records::Frame> check(std::string_view body, std::string_view request_id, std::uint64_t sequence);
  core::Result<ResponseFrameView> check_view(std::string_view body, std::string_view request_id,
                                             std::uint64_t sequence);

 private:
  std::unique_ptr<core::HmacSha256> mac_;
  // A frame the codec read, for the views into it.
  records::Frame decoded_;
  // The signed tuple up to the sequence, for the request of the last check.
  std::string request_id_;
  std::string tuple_prefix_;
  std::string tuple_head_;
  std::string given_mac_;
};

// Reads the frame numbered `sequence` of the request `request_id` and checks
// its MAC; the payload stays Base64. Fails with the frame reader's texts,
// "invalid frame JSON", "response request/sequence mismatch" (checked before
// the MAC) or verify_mac's texts.
boost::asio::awaitable<core::Result<records::Frame>> read_response_frame(BrokerSocket& socket, std::string_view key,
                                                                         std::string_view request_id,
                                                                         std::uint64_t sequence, std::size_t max_len,
                                                                         core::Clock::Duration timeout,
                                                                         core::Clock& clock);

}  // namespace ombrel::brokers
