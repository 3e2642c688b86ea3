#include "http/server/address_settings.hpp"

#include "core/text/text.hpp"

#include <fmt/format.h>

namespace ombrel::http {
namespace {

constexpr const char* kBindHostVar = "OMBREL_BIND_HOST";
constexpr const char* kAllowPublicBindVar = "OMBREL_ALLOW_PUBLIC_BIND";
constexpr const char* kTrustedOriginsVar = "OMBREL_TRUSTED_ORIGINS";

bool passes_https_rule(const WhatwgUrl& url) {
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

core::Result<WhatwgUrl> parse_public_url_setting(std::string_view text, std::string_view name) {
  auto url = parse_whatwg_url(text);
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

core::Result<OriginSet> build_trusted_origins(std::string_view public_url, bool dev_bypass,
                                              std::optional<std::string_view> extra_origins) {
  OriginSet origins;
  auto own = normalize_origin(public_url);
  if (!own) return core::fail("OMBREL_PUBLIC_URL must have a valid origin");
  origins.insert(std::move(*own));
  for (std::string& origin : desktop_webview_origins()) origins.insert(std::move(origin));
  origins.emplace(kAppOrigin);
  // The development server's origin is any page on localhost:1420, which
  // outside development is whatever happens to listen there.
  if (dev_bypass) origins.emplace(kDevServerOrigin);

  if (extra_origins) {
    std::string_view rest = *extra_origins;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = core::trim(rest.substr(0, comma));
      if (!piece.empty()) {
        if (auto valid = validate_url_setting(piece, kTrustedOriginsVar); !valid) {
          return std::unexpected(std::move(valid.error()));
        }
        auto origin = normalize_origin(piece);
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

IpAddress IpAddress::v6(const Ipv6Pieces& pieces) {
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
  Ipv6Pieces pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return serialize_ipv6_address(pieces);
}

core::Result<IpAddress> parse_bind_host(std::string_view text) {
  const std::string_view value = core::trim(text);
  if (value.size() == 9 && core::ascii_iequals(value, "localhost")) return IpAddress::v4(0x7F000001);
  if (auto v4 = parse_dotted_decimal(value)) return IpAddress::v4(*v4);
  if (auto v6 = parse_ipv6_address(value)) return IpAddress::v6(*v6);
  return core::fail(fmt::format(
      "{} must be a bare IP address such as 127.0.0.1, ::1, or 0.0.0.0; only `localhost` is accepted as a name, "
      "and ports or URLs are never accepted",
      kBindHostVar));
}

core::Result<std::string> resolve_bind_host(std::optional<std::string_view> value,
                                            const core::Result<bool>& allow_public, bool dev_bypass) {
  if (!value) return std::string("127.0.0.1");
  auto address = parse_bind_host(*value);
  if (!address) return std::unexpected(std::move(address.error()));
  if (address->is_loopback()) return address->canonical_text();
  if (dev_bypass) {
    return core::fail(fmt::format(
        "OMBREL_AUTH_DEV_BYPASS=1 accepts every caller without a session, so it may only listen on a loopback "
        "address; refusing {}={}",
        kBindHostVar, *value));
  }
  if (!allow_public) return std::unexpected(allow_public.error());
  if (*allow_public) return address->canonical_text();
  return core::fail(fmt::format(
      "{}={} is not a loopback address; set {}=1 to confirm the service must be reachable from the network, or "
      "leave {} unset to keep the loopback default",
      kBindHostVar, *value, kAllowPublicBindVar, kBindHostVar));
}

}  // namespace ombrel::http
