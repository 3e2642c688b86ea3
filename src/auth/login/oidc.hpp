#pragma once

// Sign-in through an outside OpenID Connect provider: the authorization-code
// flow with PKCE (S256), a state value against cross-site forgery and a nonce
// bound into the ID token. GET /auth/login starts an attempt, keeps it in
// the signed, short-lived "ombrel_pkce" cookie and redirects to the
// provider; GET /auth/callback checks the attempt, redeems the code, verifies
// the RS256 ID token and its claims, records the sign-in in the security
// audit ledger and issues the session cookie.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/sessions/session.hpp"
#include "auth/state.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace ombrel::auth {

inline constexpr std::int64_t kPkceLifetimeSeconds = 600;

// Writes the "auth.login" record of a completed sign-in; false when it could
// not be written (the sign-in is then refused).
using SignInRecorder = std::function<boost::asio::awaitable<bool>(const SignedSession&)>;

// The public URL without trailing "/", then "/auth/callback".
std::string oidc_callback_url(std::string_view public_url);

// GET /auth/login.
boost::asio::awaitable<http::Reply> start_oidc_login(std::shared_ptr<AuthState> state, http::Request& request);

// GET /auth/callback. Without a recorder every sign-in is refused (503):
// a sign-in that cannot be audited does not happen.
boost::asio::awaitable<http::Reply> complete_oidc_login(std::shared_ptr<AuthState> state, SignInRecorder recorder,
                                                        http::Request& request);

// Redeems the code at the token endpoint, fetches the key set, verifies the
// ID token and returns the new session's content.
boost::asio::awaitable<AuthResult<SignedSession>> exchange_oidc_code(std::shared_ptr<AuthState> state,
                                                                     std::string code, std::string verifier,
                                                                     std::string nonce);

// ---- ID-token verification, for exchange_oidc_code and its tests --------

struct CompactJwt {
  std::string_view header;     // the encoded parts, as received
  std::string_view payload;
  std::string_view signature;
  records::JwtHeader decoded_header;
};

// Three parts, a readable header, RS256 and advertised by the provider.
AuthResult<CompactJwt> read_id_token_header(const AuthConfig& config, std::string_view id_token);

// The key, the signature, the claims, then the session of the identity.
AuthResult<SignedSession> verify_id_token(const AuthConfig& config, const CompactJwt& jwt, const records::Jwks& jwks,
                                          std::string_view expected_nonce, std::int64_t now);

// RSASSA-PKCS1-v1_5 with SHA-256 over `message` for the big-endian modulus
// and exponent; keys outside 2048..8192 bits verify nothing.
bool rsa_sha256_verify(std::string_view modulus, std::string_view exponent, std::string_view message,
                       std::string_view signature);

}  // namespace ombrel::auth
