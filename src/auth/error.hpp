#pragma once

// The error value of authentication: start-up refusals, the OpenID Connect
// failures and a missing or invalid session, each with the text people see.

#include <expected>
#include <string>

namespace ombrel::auth {

struct AuthError {
  enum class Kind {
    Config,          // the message as it stands
    Discovery,       // "OIDC discovery failed: {}"
    TokenExchange,   // "OIDC token exchange failed"
    IdToken,         // "OIDC ID token verification failed: {}"
    SessionInvalid,  // "session is missing or invalid"
  };

  Kind kind = Kind::Config;
  std::string message;

  static AuthError config(std::string message) { return {Kind::Config, std::move(message)}; }
  static AuthError discovery(std::string message) { return {Kind::Discovery, std::move(message)}; }
  static AuthError token_exchange() { return {Kind::TokenExchange, {}}; }
  static AuthError id_token(std::string message) { return {Kind::IdToken, std::move(message)}; }
  static AuthError session_invalid() { return {Kind::SessionInvalid, {}}; }

  std::string text() const;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

inline std::unexpected<AuthError> auth_fail(AuthError e) { return std::unexpected<AuthError>(std::move(e)); }

}  // namespace ombrel::auth
