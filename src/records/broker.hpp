#pragma once

// Envelopes that carry one request across a process boundary: the signed
// request relayed to the owner's account broker (with the broker's challenge
// that precedes it, the response frames that follow it and the envelope of a
// relayed voice body), and one request of the voice tools.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace ombrel::records {

inline constexpr std::uint8_t kBrokerProtocolVersion = 2;
// Fixed texts that open the signed arrays; both sides of the broker socket
// must use the same ones, so they change only with the protocol version.
inline constexpr std::string_view kBrokerChallengeLabel = "tvo-account-broker/challenge/v2";
inline constexpr std::string_view kBrokerRequestLabel = "tvo-account-broker/request/v2";
inline constexpr std::string_view kBrokerResponseLabel = "tvo-account-broker/response/v2";

// The owner broker's first frame on a connection. Refuses unknown keys.
struct Challenge {
  std::uint8_t version = 0;
  std::string challenge;  // standard Base64 of 32 random bytes
  std::int64_t timestamp = 0;
  std::string mac;
};

// A relayed API request. Refuses unknown keys; every key is required.
struct WireRequest {
  std::uint8_t version = 0;
  std::string request_id;
  std::int64_t timestamp = 0;
  std::string identity;
  std::string principal;
  std::string capability;
  std::string method;
  std::string path;
  std::string body_base64;
  std::string mac;
};

// Every frame the owner sends after the request: the response head ("start",
// sequence 0), body pieces ("data"), then "end" or, for a cut-off stream,
// "error". Refuses unknown keys. `status` and `content_type` belong to the
// start frame only; they are written as null elsewhere and read as absent
// when null or missing.
struct Frame {
  std::uint8_t version = 0;
  std::string request_id;
  std::uint64_t sequence = 0;
  std::string type;
  std::optional<std::uint16_t> status;
  std::optional<std::string> content_type;
  std::string payload_base64;
  std::string mac;
};

inline constexpr std::string_view kFrameStart = "start";
inline constexpr std::string_view kFrameData = "data";
inline constexpr std::string_view kFrameEnd = "end";
inline constexpr std::string_view kFrameError = "error";

// The body of a relayed voice request, wrapping the caller's real body with
// the end of its authentication and, for the voice transport, its admission
// ticket. Refuses unknown keys. Its array form follows this member order;
// encode_voice_envelope writes the object with its keys in ascending order.
struct VoiceEnvelope {
  std::int64_t expires_at = 0;
  std::string body_base64;
  std::optional<std::string> ticket;
};

// The compact envelope text, keys in ascending order, an absent ticket as
// null.
std::string encode_voice_envelope(const VoiceEnvelope& e);

// The array whose compact text a challenge's `mac` signs.
json::Value challenge_mac_array(const Challenge& c);

// The array whose compact text a request's `mac` signs: bound to the
// connection by the challenge text exactly as it was received.
json::Value wire_request_mac_array(const WireRequest& r, std::string_view challenge);

// The compact text of the array a response frame's `mac` signs: the label,
// the version, request id, sequence, type, status and content type (null
// when absent) and payload. It holds no challenge: a frame is bound to its
// request by the request id and to its place by the sequence. Written
// straight from the frame, since a data frame's payload is large.
std::string frame_mac_tuple(const Frame& f);

// Standard padded Base64 of HMAC-SHA256 under `key` over `tuple`, the
// compact text of a signed array.
std::string sign_broker_tuple(std::string_view key, std::string_view tuple);
// The same over the compact text of `array`.
std::string sign_broker_array(std::string_view key, const json::Value& array);

struct WireRequestParts {
  std::string_view identity;
  std::string_view principal;
  std::string_view capability;
  std::string_view method;
  std::string_view path;
  std::string_view body;  // raw bytes
};

// A new signed envelope: a fresh request id, `unix_seconds` as its time
// stamp (the caller's clock, 0 before 1970), the body in Base64.
WireRequest build_wire_request(std::string_view transport_key, std::string_view challenge,
                               const WireRequestParts& parts, std::int64_t unix_seconds);

// One request of the voice tools. Refuses unknown keys. Placed into voice
// session events as an in-memory value (json::to_value), so its keys reach
// the wire in ascending order with every absent value as null.
struct VoiceToolRequest {
  std::string request_id;
  std::string op;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::optional<std::string> name;
  std::optional<std::string> content;
  std::optional<std::uint64_t> offset;
};

}  // namespace ombrel::records

OMBREL_JSON_DECLARE_CODEC(ombrel::records::Challenge);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::WireRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::Frame);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::VoiceEnvelope);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::VoiceToolRequest);
