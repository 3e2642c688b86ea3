#include "auth/guards.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "http/headers.hpp"
#include "http/whatwg_url.hpp"

#include <fmt/format.h>

namespace ombrel::auth {

namespace {

// An entry of a host setting as an https origin; a full http(s) URL is taken
// as its own origin.
std::optional<std::string> origin_of_host_entry(std::string_view entry) {
  entry = core::trim(entry);
  if (entry.empty()) return std::nullopt;
  if (entry.find("://") != std::string_view::npos) return http::normalize_origin(entry);
  return http::normalize_origin("https://" + std::string(entry));
}

http::ApiError refusal(std::uint16_t status, std::string message) { return http::ApiError{status, std::move(message)}; }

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

api::OriginSet same_origin_allowed_origins(const AuthConfig& config) {
  api::OriginSet allowed = config.trusted_origins;
  if (auto public_url = api::read_env_trimmed("OMBREL_PUBLIC_URL")) {
    if (auto url = http::parse_whatwg_url(*public_url);
        url && (url->scheme == "http" || url->scheme == "https") && !url->has_credentials()) {
      if (auto origin = http::normalize_origin(*public_url)) allowed.insert(std::move(*origin));
    }
  }
  if (auto hosts = api::read_env_trimmed("OMBREL_DEPLOY_ALLOWED_HOSTS")) {
    std::string_view rest = *hosts;
    while (true) {
      const std::size_t comma = rest.find(',');
      if (auto origin = origin_of_host_entry(rest.substr(0, comma))) allowed.insert(std::move(*origin));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // A hosted deployment of this service is trusted only when the operator
  // names its host; there is no built-in one.
  if (auto hosted = api::read_env_trimmed("OMBREL_HOSTED_HOST"); hosted && !core::ascii_iequals(*hosted, "none")) {
    if (auto origin = origin_of_host_entry(*hosted)) allowed.insert(std::move(*origin));
  }
  return allowed;
}

GuardResult require_same_origin(const AuthConfig& config, const http::Headers& headers, std::string_view label) {
  const api::OriginSet allowed = same_origin_allowed_origins(config);
  if (auto origin = headers.get("origin"); origin && is_visible_ascii(*origin) && !core::trim(*origin).empty()) {
    const std::string_view value = core::trim(*origin);
    if (value == http::kAppOrigin) return {};
    if (core::ascii_iequals(value, "null")) return std::unexpected(refusal(403, fmt::format("{} Origin header is not allowed", label)));
    auto normalized = http::normalize_origin(value);
    if (!normalized || *normalized == http::kAppOrigin) {
      return std::unexpected(refusal(403, fmt::format("{} Origin header is not allowed", label)));
    }
    if (allowed.contains(*normalized)) return {};
    return std::unexpected(refusal(403, fmt::format("{} origin host is not allowed", label)));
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
    return std::unexpected(refusal(403, fmt::format("{} requires same-origin Origin or Referer header", label)));
  }
  if (allowed.contains(*referer_origin)) return {};
  return std::unexpected(refusal(403, fmt::format("{} origin host is not allowed", label)));
}

GuardResult require_gateway_admin(const AuthConfig& config, const http::Headers& headers) {
  if (auto same = require_same_origin(config, headers, "Gateway admin request"); !same) return same;
  const auto token = api::read_env_trimmed("OMBREL_GATEWAY_TOKEN");
  if (!token) return {};
  const auto presented = headers.get("x-ombrel-gateway-token");
  if (presented && is_visible_ascii(*presented) && core::constant_time_equals(core::trim(*presented), *token)) {
    return {};
  }
  return std::unexpected(refusal(401, "Gateway admin request token is missing or invalid"));
}

std::expected<std::string, http::ApiError> normalize_platform_name(std::string_view text) {
  std::string name = core::ascii_lower(core::trim(text));
  bool ok = !name.empty() && name.front() != '-';
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (!ok) return std::unexpected(refusal(400, "invalid platform"));
  return name;
}

}  // namespace ombrel::auth
