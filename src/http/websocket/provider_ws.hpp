#pragma once

// The client side of a WebSocket to an outside provider (a realtime voice
// service): wss with TLS (SNI, certificate and host name verified against the
// system's authorities or a given CA file), through an HTTP CONNECT tunnel
// when the proxy settings say so, with an optional subprotocol credential.
// Plain ws goes to a loopback host directly; to any other host only for a
// caller that offers no subprotocol (nothing secret rides in the headers),
// through http_proxy's CONNECT tunnel when the settings say so. A caller
// with a subprotocol keeps plain ws to loopback.
//
// Once open, the socket is an http::WsCodec in the client role with the
// caller's limits: pings, pongs, close frames and every other message reach
// the caller as they came, and nothing is answered or buffered by itself.
//
// The subprotocol may carry a secret: no error text names it, nor the
// request target.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/env/env_fields.hpp"
#include "core/error.hpp"
#include "http/websocket/ws_codec.hpp"

namespace ombrel::http {

// The proxy settings a provider dial follows, as the environment gave them.
struct ProxySettings {
  // "http://[user:password@]host[:port]"; the port defaults to 1080.
  std::optional<std::string> https_proxy;
  // The same for plain ws to a host that is not loopback (curl's http_proxy,
  // which it reads in lower case only).
  std::optional<std::string> http_proxy;
  // Comma-separated hosts that are dialled directly: "*" for all, a name
  // for itself and every name under it (a leading "." is ignored), an IP
  // address for itself.
  std::optional<std::string> no_proxy;
};

// The proxy variables as start-up read them.
struct ProxyVariables {
  std::optional<std::string> https_proxy_lower;
  std::optional<std::string> https_proxy_upper;
  std::optional<std::string> no_proxy_lower;
  std::optional<std::string> no_proxy_upper;
  std::optional<std::string> http_proxy_lower;

  static constexpr auto fields() {
    using F = core::EnvField<ProxyVariables>;
    return std::array{
        F{"https_proxy", &ProxyVariables::https_proxy_lower},
        F{"HTTPS_PROXY", &ProxyVariables::https_proxy_upper},
        F{"no_proxy", &ProxyVariables::no_proxy_lower},
        F{"NO_PROXY", &ProxyVariables::no_proxy_upper},
        F{"http_proxy", &ProxyVariables::http_proxy_lower},
    };
  }
};

// https_proxy (else HTTPS_PROXY), http_proxy and no_proxy (else NO_PROXY);
// empty values read as unset.
ProxySettings proxy_settings_from(const ProxyVariables& vars);

// Whether `no_proxy` exempts `host` (a name or an IP address without
// brackets), compared without ASCII case.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

struct ProviderWsOptions {
  // "wss://host[:port]/path?query", or "ws://..." (to a loopback host only
  // when a subprotocol is offered).
  std::string url;
  // Sent as the one Sec-WebSocket-Protocol value. When the peer echoes a
  // subprotocol it must be this one; a peer that echoes none is accepted.
  std::optional<std::string> subprotocol;
  // PEM file of the authorities to trust in place of the system's.
  std::optional<std::string> ca_file;
  ProxySettings proxy;
  WsCodecLimits limits;
  // TCP connect, proxy tunnel, TLS and the WebSocket handshake together.
  core::Clock::Duration connect_timeout = std::chrono::seconds(10);
};

// An open provider WebSocket: it owns the connection; dropping it drops the
// connection without a close frame.
class ProviderWebSocket {
 public:
  class Impl;
  explicit ProviderWebSocket(std::unique_ptr<Impl> impl);
  ProviderWebSocket(ProviderWebSocket&&) noexcept;
  ProviderWebSocket& operator=(ProviderWebSocket&&) noexcept;
  ~ProviderWebSocket();

  WsCodec& codec();
  // The subprotocol the peer echoed, if any.
  const std::optional<std::string>& accepted_subprotocol() const;
  // Drops the connection at once.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Dials `options.url` from the calling coroutine's executor. `clock` times the
// connect deadline and the codec's sends; it must outlive the socket.
boost::asio::awaitable<core::Result<ProviderWebSocket>> dial_provider_ws(ProviderWsOptions options,
                                                                         core::Clock& clock);

// A dial that failed, with the status the peer refused the upgrade with (0
// when it never answered the upgrade with a status).
struct ProviderWsDialFailure {
  core::Error error;
  int refused_status = 0;
};

// dial_provider_ws with the refusal's status kept apart.
boost::asio::awaitable<std::expected<ProviderWebSocket, ProviderWsDialFailure>> dial_provider_ws_detailed(
    ProviderWsOptions options, core::Clock& clock);

}  // namespace ombrel::http
