#include "auth/sessions/session.hpp"

#include "auth/config/config.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "http/head/headers.hpp"
#include "http/head/http_date.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/record.hpp"

#include <fmt/format.h>

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::auth::SignedSession> {
  using T = ombrel::auth::SignedSession;
  static constexpr std::string_view name = "SignedSession";
  static constexpr FieldInfo fields[] = {
      field<&T::sub>("sub"),           field<&T::email>("email"),       field<&T::name>("name"),
      field<&T::picture>("picture"),   field<&T::provider>("provider"), field<&T::iat>("iat"),
      field<&T::exp>("exp"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::auth::SignedSession);

namespace ombrel::auth {

namespace {

// Tags of the CSRF token's signed text; the version lets the form change
// without ever accepting an old token as a new one.
constexpr std::string_view kCsrfTag = "ombrel-csrf-v1";
constexpr std::string_view kDevBypassCsrfTag = "ombrel-csrf-dev-bypass-v1";

// Unix seconds that a calendar date can hold (years 1 to 9999).
constexpr std::int64_t kEarliestInstant = -62135596800;
constexpr std::int64_t kLatestInstant = 253402300799;

core::DateTime date_time_of(std::int64_t seconds) {
  return core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(seconds)), 0};
}

// "<payload>.<signature>" split and checked; the payload text on success.
std::optional<std::string_view> verified_payload(std::string_view secret, std::string_view value) {
  const std::size_t dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = value.substr(0, dot);
  const std::string_view signature = value.substr(dot + 1);
  const std::string expected = hmac_sha256_base64url(secret, payload);
  if (!core::constant_time_equals(signature, expected)) return std::nullopt;
  return payload;
}

// "<base64url(JSON)>.<signature>": the one form of every cookie the service
// signs.
template <class Record>
core::Result<std::string> sign_record(std::string_view secret, const Record& record) {
  std::string json;
  try {
    json = json::to_text(record);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  std::string value = core::base64url_encode(json);
  const std::string signature = hmac_sha256_base64url(secret, value);
  value.push_back('.');
  value += signature;
  return value;
}

// The record of a value that sign_record wrote with the same secret.
template <class Record>
std::optional<Record> verified_record(std::string_view secret, std::string_view value) {
  if (secret.empty()) return std::nullopt;
  const auto payload = verified_payload(secret, value);
  if (!payload) return std::nullopt;
  auto json = core::base64url_decode(*payload, core::Base64Mode::kStrict);
  if (!json) return std::nullopt;
  auto record = json::from_text<Record>(*json);
  if (!record) return std::nullopt;
  return std::move(*record);
}

bool is_control_byte(unsigned char b) { return (b <= 8) || (b >= 10 && b <= 31) || b == 127; }

}  // namespace

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::string hmac_sha256_base64url(std::string_view key, std::string_view message) {
  return core::base64url_encode(core::digest_bytes(core::hmac_sha256(key, message)));
}

core::Result<std::string> sign_session_cookie(std::string_view secret, const SignedSession& session) {
  return sign_record(secret, session);
}

std::optional<AuthSession> verify_session_cookie(std::string_view secret, std::string_view value, std::int64_t now) {
  auto session = verified_record<SignedSession>(secret, value);
  if (!session) return std::nullopt;
  if (!(now < session->exp)) return std::nullopt;
  if (session->iat < kEarliestInstant || session->iat > kLatestInstant || session->exp < kEarliestInstant ||
      session->exp > kLatestInstant) {
    return std::nullopt;
  }
  AuthSession out;
  out.sub = std::move(session->sub);
  out.email = std::move(session->email);
  out.provider = std::move(session->provider);
  out.name = std::move(session->name);
  out.picture = std::move(session->picture);
  out.issued_at = date_time_of(session->iat);
  out.expires_at = date_time_of(session->exp);
  return out;
}

void append_set_cookie(http::Headers& headers, std::string_view name, std::string_view value,
                       std::int64_t max_age_seconds, bool secure, std::chrono::system_clock::time_point now) {
  const std::int64_t expires = unix_seconds(now) + max_age_seconds;
  std::string text = fmt::format("{}={}; Max-Age={}; Expires={}; Path=/; HttpOnly; SameSite=Lax{}", name, value,
                                 max_age_seconds, http::format_http_date(static_cast<std::time_t>(expires)),
                                 secure ? "; Secure" : "");
  for (char c : text) {
    if (is_control_byte(static_cast<unsigned char>(c))) return;
  }
  headers.add("set-cookie", std::move(text));
}

bool is_secure_request(std::string_view public_url, const http::Headers& headers) {
  if (auto url = http::parse_whatwg_url(public_url); url && url->scheme == "https") return true;
  const auto proto = headers.get("x-forwarded-proto");
  if (!proto || !is_visible_ascii(*proto)) return false;
  const std::string_view first = core::trim(proto->substr(0, proto->find(',')));
  return first == "https";
}

std::string compute_csrf_token(std::string_view secret, const AuthSession& session) {
  if (session.provider == "dev-bypass") return hmac_sha256_base64url(secret, kDevBypassCsrfTag);
  const std::string text =
      fmt::format("{}:{}:{}:{}", kCsrfTag, session.sub, session.issued_at.seconds.time_since_epoch().count(),
                  session.expires_at.seconds.time_since_epoch().count());
  return hmac_sha256_base64url(secret, text);
}

AuthResult<void> check_pkce_state(const records::PkceState& stored, std::string_view presented, std::int64_t now) {
  if (now >= stored.exp) return auth_fail(AuthError::session_invalid());
  if (core::constant_time_equals(presented, stored.state)) return {};
  return auth_fail(AuthError::id_token("state mismatch"));
}

std::optional<std::string> request_cookie(const http::Headers& headers, std::string_view name) {
  const auto header = headers.get("cookie");
  if (!header) return std::nullopt;
  // Each pair stands on its own: another application's cookie on the same
  // host may hold any bytes, and must not cost the operator the session.
  std::string_view rest = *header;
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = core::trim(rest.substr(0, semi));
    if (const std::size_t eq = piece.find('=');
        eq != std::string_view::npos && piece.substr(0, eq) == name && is_visible_ascii(piece)) {
      return std::string(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

core::Result<std::string> sign_pkce_cookie(std::string_view secret, const records::PkceState& state) {
  return sign_record(secret, state);
}

std::optional<records::PkceState> read_pkce_cookie(std::string_view secret, std::string_view value) {
  return verified_record<records::PkceState>(secret, value);
}

}  // namespace ombrel::auth
