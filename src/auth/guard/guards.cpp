#include "auth/guard/guards.hpp"

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "http/head/headers.hpp"
#include "http/url/whatwg_url.hpp"

#include <fmt/format.h>

namespace ombrel::auth {

namespace {

std::unexpected<core::Error> forbidden(std::string message) {
  return core::fail(std::move(message), core::ErrorCode::forbidden);
}

}  // namespace

std::optional<std::string> normalize_host(std::string_view text) {
  std::string_view t = core::trim(text);
  if (t.empty()) return std::nullopt;
  std::string_view host = t;
  if (t.front() == '[') {
    const std::size_t close = t.find(']', 1);
    host = close == std::string_view::npos ? t : t.substr(1, close - 1);
  } else if (const std::size_t colon = t.find(':');
             colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
    const std::string_view port = t.substr(colon + 1);
    bool digits = !port.empty();
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) host = t.substr(0, colon);
  }
  return core::ascii_lower(host);
}

http::OriginSet same_origin_allowed_origins(const AuthConfig& config) {
  http::OriginSet allowed = config.trusted_origins;
  allowed.insert(config.same_origin_extra.begin(), config.same_origin_extra.end());
  return allowed;
}

GuardResult require_same_origin(const AuthConfig& config, const http::Headers& headers, std::string_view label) {
  const auto allowed = [&config](std::string_view origin) {
    return config.trusted_origins.contains(origin) || config.same_origin_extra.contains(origin);
  };
  if (auto origin = headers.get("origin"); origin && is_visible_ascii(*origin) && !core::trim(*origin).empty()) {
    const std::string_view value = core::trim(*origin);
    if (value == http::kAppOrigin) return {};
    if (core::ascii_iequals(value, "null")) return forbidden(fmt::format("{} Origin header is not allowed", label));
    auto normalized = http::normalize_origin(value);
    if (!normalized || *normalized == http::kAppOrigin) {
      return forbidden(fmt::format("{} Origin header is not allowed", label));
    }
    if (allowed(*normalized)) return {};
    return forbidden(fmt::format("{} origin host is not allowed", label));
  }
  std::optional<std::string> referer_origin;
  if (auto referer = headers.get("referer"); referer && is_visible_ascii(*referer)) {
    const std::string_view value = core::trim(*referer);
    if (!value.empty() && !core::ascii_iequals(value, "null")) {
      referer_origin = http::normalize_origin(value);
      // The app origin is a page of the desktop app, never a Referer.
      if (referer_origin && *referer_origin == http::kAppOrigin) referer_origin.reset();
    }
  }
  if (!referer_origin) {
    return forbidden(fmt::format("{} requires same-origin Origin or Referer header", label));
  }
  if (allowed(*referer_origin)) return {};
  return forbidden(fmt::format("{} origin host is not allowed", label));
}

GuardResult require_gateway_admin(const AuthConfig& config, const http::Headers& headers) {
  if (auto same = require_same_origin(config, headers, "Gateway admin request"); !same) return same;
  const auto& token = config.gateway_token;
  if (!token) return {};
  const auto presented = headers.get("x-ombrel-gateway-token");
  if (presented && is_visible_ascii(*presented) && core::constant_time_equals(core::trim(*presented), *token)) {
    return {};
  }
  return core::fail("Gateway admin request token is missing or invalid", core::ErrorCode::unauthenticated);
}

core::Result<std::string> normalize_platform_name(std::string_view text) {
  std::string name = core::ascii_lower(core::trim(text));
  bool ok = !name.empty() && name.front() != '-';
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (!ok) return core::fail("invalid platform", core::ErrorCode::invalid_input);
  return name;
}

}  // namespace ombrel::auth
