#pragma once

// Requests to a peer: a GET or a POST of JSON to a path under the peer's URL
// with the peer's bearer token, and every way that can fail mapped onto the
// nine kinds of a peer error. Each call builds its own client; redirects are
// never followed (a 3xx is an answer like any other), a TLS peer is always
// verified, and a reply is read up to 1 MiB.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "fleet/peers/peer_registry.hpp"
#include "fleet/peers/peer_settings.hpp"
#include "http/client/client.hpp"
#include "json/codec.hpp"
#include "records/fleet.hpp"

namespace ombrel::fleet {

// The largest reply body a peer may send.
inline constexpr std::size_t kPeerReplyCap = 1024 * 1024;

// The client of one request: the settings' connect deadline, `timeout` for
// the whole exchange, no redirects, the reply bound, the settings' CA file.
http::ClientOptions build_peer_client(const PeerSettings& settings, std::chrono::milliseconds timeout);

// `path` (leading "/" dropped) resolved as a relative reference against the
// target's URL.
std::expected<std::string, records::PeerError> peer_endpoint_url(const PeerTarget& target, std::string_view path);

// GET with the settings' request deadline.
boost::asio::awaitable<std::expected<json::Value, records::PeerError>> peer_get_json(const PeerSettings& settings,
                                                                                   const PeerTarget& target,
                                                                                   std::string_view path);

// POST of `body` written as compact JSON, bounded by `timeout`.
boost::asio::awaitable<std::expected<json::Value, records::PeerError>> peer_post_json(
    const PeerSettings& settings, const PeerTarget& target, std::string_view path, const json::Value& body,
    std::chrono::milliseconds timeout);

// A peer's answer: the body decoded as a browser would (byte-order mark,
// Content-Type charset, else UTF-8) and read as one JSON value. A 2xx gives
// the value, whatever its type; any other status the peer's message
// ("/error/message", else a string "error", else "peer returned HTTP <n>")
// with the kind its status maps to.
std::expected<json::Value, records::PeerError> decode_peer_response(const http::ClientResponse& response);

// A request that got no usable answer: a time limit (timeout), a connection
// that could not be set up (nat_unreachable), anything else (offline). All
// retryable.
records::PeerError classify_peer_send_error(const http::FetchFailure& failure, std::string_view peer_name);

}  // namespace ombrel::fleet
