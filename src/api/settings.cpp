#include "api/settings.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace ombrel::api {
namespace {

constexpr const char* kBindHostVar = "OMBREL_BIND_HOST";
constexpr const char* kAllowPublicBindVar = "OMBREL_ALLOW_PUBLIC_BIND";
constexpr const char* kTrustedOriginsVar = "OMBREL_TRUSTED_ORIGINS";

bool passes_https_rule(const http::WhatwgUrl& url) {
  return url.scheme == "https" || (url.scheme == "http" && is_loopback_url_host(url));
}

// Four decimal octets 0..255 with no leading zeros; nothing else (no
// shortened or hex forms, which a reader would take for something else).
std::optional<std::uint32_t> parse_dotted_decimal(std::string_view text) {
  std::uint32_t address = 0;
  int octets = 0;
  std::size_t i = 0;
  while (octets < 4) {
    if (octets > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = (address << 8) | value;
    ++octets;
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

}  // namespace

std::array<std::string, 2> desktop_webview_origins() {
  return {fmt::format("http://{}", kDesktopWebviewHost), fmt::format("https://{}", kDesktopWebviewHost)};
}

std::optional<std::string> read_env_trimmed(const char* name) {
  return core::env_text(name, {.trim = true, .empty_is_unset = true, .require_utf8 = true});
}

bool read_env_flag(const char* name) {
  auto value = core::env_text(name, {.trim = true, .empty_is_unset = false, .require_utf8 = true});
  if (!value) return false;
  return core::parse_switch(*value) != core::Switch::kOff;
}

core::Result<bool> read_security_switch(const char* name) {
  const auto raw = core::env_raw(name);
  if (!raw) return false;
  if (core::is_valid_utf8(*raw)) {
    const std::string_view value = core::trim(*raw);
    if (value.empty()) return false;
    const core::Switch word = core::parse_switch(value);
    if (word == core::Switch::kOn) return true;
    if (word == core::Switch::kOff) return false;
  }
  return core::fail(
      fmt::format("{} must be 1, true, yes or on to turn it on, or 0, false, no, off or unset to leave it off", name));
}

core::Result<std::string> require_env(const char* name) {
  if (auto value = read_env_trimmed(name)) return std::move(*value);
  return core::fail(fmt::format("{} is required", name));
}

std::optional<std::string> public_url_candidate() {
  if (auto url = read_env_trimmed("OMBREL_PUBLIC_URL")) return url;
  return read_env_trimmed("OMBREL_BASE_URL");
}

core::Result<http::WhatwgUrl> parse_public_url_setting(std::string_view text, std::string_view name) {
  auto url = http::parse_whatwg_url(text);
  if (!url) return core::fail(fmt::format("{} must be a valid URL", name));
  if (url->has_credentials()) return core::fail(fmt::format("{} must not contain URL credentials", name));
  return std::move(*url);
}


core::Result<void> validate_url_setting(std::string_view text, std::string_view name) {
  auto url = parse_public_url_setting(text, name);
  if (!url) return std::unexpected(std::move(url.error()));
  if (!passes_https_rule(*url)) {
    return core::fail(fmt::format("{} must be https, except loopback http for local development", name));
  }
  return {};
}

core::Result<void> validate_public_url(std::string_view text) {
  auto url = parse_public_url_setting(text, "OMBREL_PUBLIC_URL");
  if (!url) return std::unexpected(std::move(url.error()));
  if (!passes_https_rule(*url)) {
    return core::fail("OMBREL_PUBLIC_URL must be https, except loopback http for local development");
  }
  return {};
}

core::Result<OriginSet> build_trusted_origins(std::string_view public_url, auth::AuthMode mode) {
  OriginSet origins;
  auto own = http::normalize_origin(public_url);
  if (!own) return core::fail("OMBREL_PUBLIC_URL must have a valid origin");
  origins.insert(std::move(*own));
  for (std::string& origin : desktop_webview_origins()) origins.insert(std::move(origin));
  origins.emplace(http::kAppOrigin);
  // The development server's origin is any page on localhost:1420, which
  // outside development is whatever happens to listen there.
  if (mode == auth::AuthMode::DevBypass) origins.emplace(kDevServerOrigin);

  if (auto extra = read_env_trimmed(kTrustedOriginsVar)) {
    std::string_view rest = *extra;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = core::trim(rest.substr(0, comma));
      if (!piece.empty()) {
        if (auto valid = validate_url_setting(piece, kTrustedOriginsVar); !valid) {
          return std::unexpected(std::move(valid.error()));
        }
        auto origin = http::normalize_origin(piece);
        if (!origin) return core::fail("OMBREL_TRUSTED_ORIGINS contains an invalid origin");
        origins.insert(std::move(*origin));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return origins;
}

IpAddress IpAddress::v4(std::uint32_t address) {
  IpAddress ip;
  ip.family = Family::kV4;
  for (int i = 0; i < 4; ++i) ip.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  return ip;
}

IpAddress IpAddress::v6(const http::Ipv6Pieces& pieces) {
  IpAddress ip;
  ip.family = Family::kV6;
  for (std::size_t i = 0; i < 8; ++i) {
    ip.bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    ip.bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xFF);
  }
  return ip;
}

bool IpAddress::is_loopback() const {
  if (family == Family::kV4) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IpAddress::canonical_text() const {
  if (family == Family::kV4) {
    return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  http::Ipv6Pieces pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return http::serialize_ipv6_address(pieces);
}

core::Result<IpAddress> parse_bind_host(std::string_view text) {
  const std::string_view value = core::trim(text);
  if (value.size() == 9 && core::ascii_iequals(value, "localhost")) return IpAddress::v4(0x7F000001);
  if (auto v4 = parse_dotted_decimal(value)) return IpAddress::v4(*v4);
  if (auto v6 = http::parse_ipv6_address(value)) return IpAddress::v6(*v6);
  return core::fail(fmt::format(
      "{} must be a bare IP address such as 127.0.0.1, ::1, or 0.0.0.0; only `localhost` is accepted as a name, "
      "and ports or URLs are never accepted",
      kBindHostVar));
}

core::Result<std::string> resolve_bind_host(auth::AuthMode mode) {
  const auto value = read_env_trimmed(kBindHostVar);
  if (!value) return std::string("127.0.0.1");
  auto address = parse_bind_host(*value);
  if (!address) return std::unexpected(std::move(address.error()));
  if (address->is_loopback()) return address->canonical_text();
  if (mode == auth::AuthMode::DevBypass) {
    return core::fail(fmt::format(
        "OMBREL_AUTH_DEV_BYPASS=1 accepts every caller without a session, so it may only listen on a loopback "
        "address; refusing {}={}",
        kBindHostVar, *value));
  }
  auto allowed = read_security_switch(kAllowPublicBindVar);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (*allowed) return address->canonical_text();
  return core::fail(fmt::format(
      "{}={} is not a loopback address; set {}=1 to confirm the service must be reachable from the network, or "
      "leave {} unset to keep the loopback default",
      kBindHostVar, *value, kAllowPublicBindVar, kBindHostVar));
}

}  // namespace ombrel::api
