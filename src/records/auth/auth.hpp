#pragma once

// What the OpenID Connect provider sends during an operator's sign-in, the
// sign-in cookie's content, and the bodies of the password and mobile
// pairing routes.
//
// Several of these hold credentials (the password, pairing verifiers, the ID
// token, device tokens). They are only read from requests and replies; keep
// them out of log lines and diagnostics.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.hpp"

namespace ombrel::records {

// The `aud` claim: a single audience or a list of them (possibly empty).
struct Audience : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
};

struct IdTokenClaims {
  std::string iss;
  std::string sub;
  Audience aud;
  std::optional<std::string> azp;
  std::int64_t exp = 0;  // whole seconds since 1970-01-01 UTC
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> name;
  std::optional<std::string> picture;
  std::optional<std::string> nonce;
};

// One public key of the provider's key set. `n` and `e` stay base64url text;
// decoding them belongs to the signature check.
struct Jwk {
  std::optional<std::string> kid;
  std::string kty;
  std::optional<std::string> alg;
  std::optional<std::string> n;
  std::optional<std::string> e;
};

struct Jwks {
  std::vector<Jwk> keys;
};

// The decoded first part of an ID token.
struct JwtHeader {
  std::string alg;
  std::optional<std::string> kid;
};

// The token endpoint's answer; access and refresh tokens are not kept.
struct TokenResponse {
  std::string id_token;
};

// The provider's discovery document.
struct OidcDiscovery {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::vector<std::string> id_token_signing_alg_values_supported;
};

// The content of the signed sign-in cookie "ombrel_pkce".
struct PkceState {
  std::string state;
  std::string nonce;
  std::string verifier;
  std::string next;
  std::int64_t exp = 0;  // whole seconds since 1970-01-01 UTC
};

// Body of the password sign-in; every field may be left out (empty).
struct PasswordLoginPayload {
  std::string username;
  std::string password;
  std::string next;
};

// Mobile pairing bodies.
struct InitiatePayload {
  std::string client_name;
  std::string verifier;
};

struct PollPayload {
  std::string pairing_id;
  std::string verifier;
};

struct ApprovePayload {
  std::string pairing_id;
  std::string user_code;
};

struct DenyPayload {
  std::string pairing_id;
  std::string user_code;
};

// The device token to revoke; absent means "the caller's own token".
struct RevokePayload {
  std::optional<std::string> token;
};

}  // namespace ombrel::records

template <>
struct ombrel::json::Untagged<ombrel::records::Audience> {
  static constexpr std::string_view name = "Audience";
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::IdTokenClaims);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::Jwk);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::Jwks);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::JwtHeader);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TokenResponse);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::OidcDiscovery);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PkceState);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PasswordLoginPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::InitiatePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PollPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ApprovePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::DenyPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::RevokePayload);
