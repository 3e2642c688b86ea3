#pragma once

// The address settings of the service: the URL-valued settings (the public
// URL, an identity provider's endpoints), the trusted browser origins and the
// address the listener binds. Pure functions of the values they are given;
// start-up reads the environment once and passes them in. Refusals are
// one-line messages that start-up prints after "[FATAL] ".

#include "core/error.hpp"
#include "http/client/loopback.hpp"
#include "http/url/whatwg_url.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ombrel::http {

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

// ---- URL settings --------------------------------------------------------

// An absolute URL without credentials: "{name} must be a valid URL",
// "{name} must not contain URL credentials".
core::Result<WhatwgUrl> parse_public_url_setting(std::string_view text, std::string_view name);

// https, or http on a loopback host (is_loopback_url_host); else "{name} must
// be https, except loopback http for local development".
core::Result<void> validate_url_setting(std::string_view text, std::string_view name);

// validate_url_setting for OMBREL_PUBLIC_URL.
core::Result<void> validate_public_url(std::string_view text);

// The public URL's origin, the desktop shell's origins, the app-scheme origin,
// the development server's origin (only with `dev_bypass`) and every entry of
// `extra_origins` (OMBREL_TRUSTED_ORIGINS, comma-separated). The first bad
// entry refuses the whole set.
core::Result<OriginSet> build_trusted_origins(std::string_view public_url, bool dev_bypass,
                                              std::optional<std::string_view> extra_origins);

// ---- bind address --------------------------------------------------------

struct IpAddress {
  enum class Family { kV4, kV6 };

  Family family = Family::kV4;
  // Network order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint32_t address);
  static IpAddress v6(const Ipv6Pieces& pieces);

  // 127.0.0.0/8 and ::1 only; not ::ffff:127.0.0.1, not 0.0.0.0 or ::.
  bool is_loopback() const;
  // Dotted decimal, or RFC 5952 text for IPv6 (no brackets).
  std::string canonical_text() const;

  bool operator==(const IpAddress&) const = default;
};

// A bare address: "localhost" (any case) as 127.0.0.1, dotted-decimal IPv4
// without leading zeros, or IPv6 text without brackets, zone or port.
core::Result<IpAddress> parse_bind_host(std::string_view text);

// The host part of the listening address from OMBREL_BIND_HOST (`setting`,
// default 127.0.0.1). A non-loopback address needs the confirmation
// OMBREL_ALLOW_PUBLIC_BIND (`allow_public`, whose refusal counts only then)
// and is never allowed with `dev_bypass`.
core::Result<std::string> resolve_bind_host(std::optional<std::string_view> setting,
                                            const core::Result<bool>& allow_public, bool dev_bypass);

}  // namespace ombrel::http
