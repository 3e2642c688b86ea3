#pragma once

// TLS (client side) as an http::WsByteStream, so the WebSocket codec runs
// over it exactly as over a plain socket. OpenSSL works on memory buffers
// here, never on the socket itself: a write that does not fit keeps its
// encrypted bytes until the socket takes them, and counts as written only
// then, so nothing is lost to a full socket and at most one TLS record
// (16 KiB and its overhead) waits in memory.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/websocket/ws_codec.hpp"

namespace ombrel::http {

struct TlsClientSettings {
  // The host name sent as SNI and verified against the certificate (an IP
  // address is verified as one, without SNI).
  std::string host;
  // PEM authorities to trust in place of the system's.
  std::optional<std::string> ca_file;
};

// Runs the TLS handshake over the connected `socket` (which must outlive the
// stream); `received` are bytes already read from it (after a proxy's
// answer). Failure texts say why verification or the handshake failed.
boost::asio::awaitable<core::Result<std::unique_ptr<WsByteStream>>> tls_client_handshake(
    boost::asio::ip::tcp::socket& socket, const TlsClientSettings& settings, std::string_view received = {});

}  // namespace ombrel::http
