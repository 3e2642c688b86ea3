#pragma once

#include <nlohmann/json_fwd.hpp>

#include "http/head/headers.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel::json {
struct BodyRejection;
}

namespace ombrel::http {

class WebSocket;

// A body produced piece by piece while the reply is being sent (SSE, large
// files). `next` yields the next piece, or nothing once the body has ended.
// The transport pulls it; a layer that only looks at status and headers never
// has to wait for it.
struct StreamBody {
  std::function<boost::asio::awaitable<std::optional<std::string>>()> next;
  // With an interval, `keep_alive_text` is sent whenever the stream has been
  // quiet that long. It is never part of what `next` yields.
  std::optional<std::chrono::milliseconds> keep_alive;
  std::string keep_alive_text;
  // Known total length (files); without one the body is sent chunked.
  std::optional<std::uint64_t> length;
};

// An immutable body shared between replies (cached static files): a slice of
// one string, sent without copying.
struct SharedBody {
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  std::size_t length = 0;

  std::string_view view() const { return std::string_view(*data).substr(offset, length); }
};

// Takes over the connection after a successful WebSocket handshake. The
// session runs on the connection's executor; when it returns the socket is
// closed (politely, when still open).
using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocket&)>;

// Takes over the connection's socket itself after the 101 went out (see
// raw_upgrade.hpp): no framing is done for it, so it sees every byte.
struct RawUpgradedConnection;
using RawUpgradeSession = std::function<boost::asio::awaitable<void>(RawUpgradedConnection&)>;

// Either `session` (the handshake and framing done for the route) or `raw`.
// A reply dropped before the hand-over destroys the session unrun, so what
// it holds is released with it.
struct UpgradeBody {
  WebSocketSession session;
  RawUpgradeSession raw;
};

// What a handler answers, independent of the transport (HTTP/1.1 today, an
// h2c session or the in-process broker router as well). Framing headers
// (content-length, transfer-encoding, connection) belong to the transport and
// are ignored when set here.
class Reply {
 public:
  using Body = std::variant<std::string, SharedBody, StreamBody, UpgradeBody>;

  std::uint16_t status = 200;
  Headers headers;
  Body body;
  // Set only on the approved pairing poll that hands a fresh token to its
  // device; the redaction boundary reads and clears it (see boundary.hpp).
  bool credential_egress = false;
  // Set only on a JSON body that the display sanitiser gives back unchanged
  // (a fixed text tested to be so, or a body just compared with what the
  // sanitiser made of it): the redaction boundary then leaves it as it is
  // instead of rewriting it into the same bytes (see boundary.hpp).
  bool display_sanitized = false;

  Reply() = default;
  explicit Reply(std::uint16_t s) : status(s) {}
  Reply(std::uint16_t s, std::string content_type, std::string text);

  // The body when it is held whole in memory (text or shared); empty for
  // streams and upgrades. A layer that rewrites bodies (the redaction
  // boundary) only ever needs `std::string` bodies: shared bodies are static
  // files and streams are written by emitters that redact their own data.
  std::string_view buffered_body() const;
  std::string* text_body() { return std::get_if<std::string>(&body); }
  const std::string* text_body() const { return std::get_if<std::string>(&body); }
  StreamBody* stream_body() { return std::get_if<StreamBody>(&body); }
  UpgradeBody* upgrade_body() { return std::get_if<UpgradeBody>(&body); }

  std::optional<std::string_view> content_type() const { return headers.get("content-type"); }
};

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

Reply empty_reply(std::uint16_t status);
Reply text_reply(std::uint16_t status, std::string text);
// A JSON reply from an already serialised compact JSON text.
Reply json_reply(std::string json, std::uint16_t status = 200);
// A JSON reply from a value, written compact.
Reply json_value_reply(const nlohmann::json& value, std::uint16_t status = 200);
// A JSON reply from a serialiser's outcome: on failure, status 500 with the
// serialiser's error text as plain text; a status given by the caller still
// replaces the 500.
Reply json_result_reply(std::optional<std::string> json, std::string_view error_text,
                        std::optional<std::uint16_t> status = std::nullopt);

// A failed request as a value: what went wrong and the status to answer.
struct ApiError {
  std::uint16_t status = 500;
  std::string message;
};

// {"error": <message after redaction>} with the given status. Never fails.
Reply error_response(std::uint16_t status, std::string_view message);
inline Reply error_response(const ApiError& e) { return error_response(e.status, e.message); }

// A JSON body reader's refusal (json/body.hpp) as it is sent: its status and
// its text as plain text.
Reply body_rejection_reply(const json::BodyRejection& rejection);

// How an ApiError reads inside a diagnostic line: ApiError(500, "text"), the
// text quoted with \" \\ \n \r \t \0 and \u{..} escapes for other
// control characters.
std::string api_error_debug(const ApiError& e);

// Sets a 101 reply whose body takes over the connection as a WebSocket.
// A request that did not ask for an upgrade gets a plain-text 400 instead.
class Request;
Reply websocket_upgrade(const Request& request, WebSocketSession session);
// A 101 that completes the WebSocket handshake itself (Upgrade,
// Sec-WebSocket-Accept, and Sec-WebSocket-Protocol naming `subprotocol`) and
// then hands the raw connection to `session`. A request that is not a valid
// WebSocket upgrade gets a plain-text 400 and `session` is dropped unrun.
Reply raw_websocket_upgrade(const Request& request, std::string_view subprotocol, RawUpgradeSession session);

}  // namespace ombrel::http
