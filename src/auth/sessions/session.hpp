#pragma once

// The signed session cookie, the CSRF token derived from a session, the
// login-state (PKCE) cookie and the Set-Cookie text they share.
//
// A session is carried whole by the browser in "ombrel_session": the
// unpadded base64url of the session's JSON, ".", and the HMAC-SHA256 of that
// encoded text under the session secret. Nothing is kept on the server.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/sessions/auth_session.hpp"
#include "auth/error.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "records/auth/auth.hpp"

namespace ombrel::http {
class Headers;
}

namespace ombrel::auth {

inline constexpr std::string_view kSessionCookie = "ombrel_session";
inline constexpr std::string_view kPkceCookie = "ombrel_pkce";
inline constexpr std::string_view kCsrfHeader = "x-ombrel-csrf";

// The JSON payload of the session cookie.
struct SignedSession {
  std::string sub;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
  std::string provider;
  std::int64_t iat = 0;  // Unix seconds
  std::int64_t exp = 0;  // Unix seconds
};

// Whole Unix seconds of a wall-clock time.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// HMAC-SHA256 of `message` under `key`, unpadded base64url (43 characters).
std::string hmac_sha256_base64url(std::string_view key, std::string_view message);

// "<payload>.<signature>". Fails only when the JSON cannot be written.
core::Result<std::string> sign_session_cookie(std::string_view secret, const SignedSession& session);

// The session of a cookie value whose signature matches and whose "exp" is
// still ahead of `now` (Unix seconds); nothing otherwise. An empty secret
// verifies nothing: without a key, anyone could sign.
std::optional<AuthSession> verify_session_cookie(std::string_view secret, std::string_view value, std::int64_t now);

// "{name}={value}; Max-Age={age}; Expires={date}; Path=/; HttpOnly;
// SameSite=Lax[; Secure]", added as one set-cookie line; nothing is added
// when the text would hold a control character.
void append_set_cookie(http::Headers& headers, std::string_view name, std::string_view value,
                       std::int64_t max_age_seconds, bool secure, std::chrono::system_clock::time_point now);

// Secure cookies when the public URL is https, or when the first
// x-forwarded-proto names https before its first comma.
bool is_secure_request(std::string_view public_url, const http::Headers& headers);

// Fixed for the life of a session; the same for every development-bypass
// session.
std::string compute_csrf_token(std::string_view secret, const AuthSession& session);

// Expired (now at or after exp): SessionInvalid; a different state: IdToken
// "state mismatch". Compared without an early exit.
AuthResult<void> check_pkce_state(const records::PkceState& stored, std::string_view presented, std::int64_t now);

// The value of the first cookie of that name in the first Cookie header.
std::optional<std::string> request_cookie(const http::Headers& headers, std::string_view name);

// The signed login-state cookie value, and its reading (nothing when the
// signature does not match or the content is not a login state).
core::Result<std::string> sign_pkce_cookie(std::string_view secret, const records::PkceState& state);
std::optional<records::PkceState> read_pkce_cookie(std::string_view secret, std::string_view value);

}  // namespace ombrel::auth

OMBREL_JSON_DECLARE_CODEC(ombrel::auth::SignedSession);
