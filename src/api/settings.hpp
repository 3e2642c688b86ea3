#pragma once

// Start-up settings of the listening and authentication configuration: how a
// variable is read, URL-valued settings, the trusted browser origins and the
// address the listener binds. Every function reads the environment when it is
// called; refusals are one-line messages that start-up prints after
// "[FATAL] ".

#include "auth/auth_mode.hpp"
#include "core/error.hpp"
#include "http/loopback.hpp"
#include "http/whatwg_url.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ombrel::api {

// The desktop shell's embedded web view loads the client from this host, over
// http and https, without a port. A name under ".localhost" (RFC 6761) always
// resolves to the loopback interface, so no outside site can serve a page
// from it. Keep it equal to the host the desktop shell configures for its web
// view.
inline constexpr std::string_view kDesktopWebviewHost = "ombrel.localhost";

// The desktop app's development web server; trusted only in the development
// bypass mode, where everything already runs on one machine.
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";

// "http://<webview host>" and "https://<webview host>".
std::array<std::string, 2> desktop_webview_origins();

// Origin texts as normalize_origin writes them; membership is exact.
using OriginSet = std::set<std::string, std::less<>>;

// ---- reading variables ---------------------------------------------------

// The value with Unicode White_Space trimmed at both ends; nothing when the
// variable is unset, not valid UTF-8, or blank.
std::optional<std::string> read_env_trimmed(const char* name);

// A lenient switch: false only when unset, not UTF-8, or (trimmed, ASCII
// case ignored) "0", "no", "off" or "false"; every other value, the empty
// text included, is true. Never use it for a switch that weakens security.
bool read_env_flag(const char* name);

// A switch that weakens security: on only for an explicit "1", "true", "yes"
// or "on" (trimmed, ASCII case ignored); off when unset, blank, "0", "false",
// "no" or "off"; any other value is refused, so that a typo never decides.
core::Result<bool> read_security_switch(const char* name);

// read_env_trimmed, or "{name} is required".
core::Result<std::string> require_env(const char* name);

// OMBREL_PUBLIC_URL, else OMBREL_BASE_URL (both read_env_trimmed).
std::optional<std::string> public_url_candidate();

// ---- URL settings --------------------------------------------------------

// An absolute URL without credentials: "{name} must be a valid URL",
// "{name} must not contain URL credentials".
core::Result<http::WhatwgUrl> parse_public_url_setting(std::string_view text, std::string_view name);

// "localhost", "127.0.0.1" or "[::1]" after URL normalisation.
using http::is_loopback_url_host;

// https, or http on a loopback host; else "{name} must be https, except
// loopback http for local development".
core::Result<void> validate_url_setting(std::string_view text, std::string_view name);

// validate_url_setting for OMBREL_PUBLIC_URL.
core::Result<void> validate_public_url(std::string_view text);

// The public URL's origin, the desktop shell's origins, the app-scheme origin,
// the development server's origin (only in DevBypass) and every entry of
// OMBREL_TRUSTED_ORIGINS. The first bad entry refuses the whole set.
core::Result<OriginSet> build_trusted_origins(std::string_view public_url, auth::AuthMode mode);

// ---- bind address --------------------------------------------------------

struct IpAddress {
  enum class Family { kV4, kV6 };

  Family family = Family::kV4;
  // Network order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint32_t address);
  static IpAddress v6(const http::Ipv6Pieces& pieces);

  // 127.0.0.0/8 and ::1 only; not ::ffff:127.0.0.1, not 0.0.0.0 or ::.
  bool is_loopback() const;
  // Dotted decimal, or RFC 5952 text for IPv6 (no brackets).
  std::string canonical_text() const;

  bool operator==(const IpAddress&) const = default;
};

// A bare address: "localhost" (any case) as 127.0.0.1, dotted-decimal IPv4
// without leading zeros, or IPv6 text without brackets, zone or port.
core::Result<IpAddress> parse_bind_host(std::string_view text);

// The host part of the listening address: OMBREL_BIND_HOST (default
// 127.0.0.1). A non-loopback address needs OMBREL_ALLOW_PUBLIC_BIND and is
// never allowed in DevBypass.
core::Result<std::string> resolve_bind_host(auth::AuthMode mode);

}  // namespace ombrel::api
