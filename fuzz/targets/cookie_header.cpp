// Header values the service parses itself: the Cookie header and both signed
// cookies (also signed with the right key, so the payload reader is reached),
// the bearer credential, HTTP dates, the JSON content type, Host entries and
// the forwarded protocol.

#include <algorithm>
#include <chrono>

#include "auth/guard/guards.hpp"
#include "auth/pairing/pairing.hpp"
#include "auth/sessions/session.hpp"
#include "core/text/encoding.hpp"
#include "fuzz_check.hpp"
#include "http/head/headers.hpp"
#include "http/head/http_date.hpp"
#include "http/client/loopback.hpp"
#include "json/body.hpp"

namespace {

constexpr std::string_view kSecret = "fuzz-secret-0123456789abcdef0123456789";
constexpr std::int64_t kNow = 1'780'000'000;

std::string signed_value(std::string_view payload) {
  std::string value = ombrel::core::base64url_encode(payload);
  const std::string signature = ombrel::auth::hmac_sha256_base64url(kSecret, value);
  return value + "." + signature;
}

}  // namespace

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view value = fuzz::as_text(data, size);

  http::Headers headers;
  headers.add("cookie", std::string(value));
  headers.add("x-forwarded-proto", std::string(value));
  for (std::string_view name : {auth::kSessionCookie, auth::kPkceCookie}) {
    if (auto cookie = auth::request_cookie(headers, name)) FUZZ_CHECK(value.find(*cookie) != std::string_view::npos);
  }
  (void)auth::is_secure_request("", headers);

  (void)auth::verify_session_cookie(kSecret, value, kNow);
  (void)auth::read_pkce_cookie(kSecret, value);
  const std::string signed_payload = signed_value(value);
  if (auto session = auth::verify_session_cookie(kSecret, signed_payload, kNow)) {
    FUZZ_CHECK(session->expires_at.seconds.time_since_epoch().count() > kNow);
  }
  if (auto state = auth::read_pkce_cookie(kSecret, signed_payload)) {
    // What was read writes and reads back the same.
    auto again = auth::sign_pkce_cookie(kSecret, *state);
    FUZZ_CHECK(again.has_value());
    auto reread = auth::read_pkce_cookie(kSecret, *again);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(json::to_text(*reread) == json::to_text(*state));
  }

  // "Bearer " alone gives an empty token, which no device holds.
  if (auto token = auth::bearer_token(value)) FUZZ_CHECK(value.find(*token) != std::string_view::npos);

  if (auto time = http::parse_http_date(value)) {
    const std::string written = http::format_http_date(*time);
    auto again = http::parse_http_date(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *time);
  }

  (void)json::is_json_content_type(value);
  // ":8080" gives an empty host, which the callers skip.
  if (auto host = auth::normalize_host(value)) {
    FUZZ_CHECK(std::none_of(host->begin(), host->end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  }
  (void)http::is_loopback_host_header(value);
  return 0;
}
