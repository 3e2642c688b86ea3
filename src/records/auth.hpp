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

template <>
struct ombrel::json::Record<ombrel::records::IdTokenClaims> {
  using T = ombrel::records::IdTokenClaims;
  static constexpr std::string_view name = "IdTokenClaims";
  static constexpr FieldInfo fields[] = {
      field<&T::iss>("iss"),
      field<&T::sub>("sub"),
      field<&T::aud>("aud"),
      field<&T::azp>("azp"),
      field<&T::exp>("exp"),
      field<&T::email>("email"),
      field<&T::email_verified>("email_verified"),
      field<&T::name>("name"),
      field<&T::picture>("picture"),
      field<&T::nonce>("nonce"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::Jwk> {
  using T = ombrel::records::Jwk;
  static constexpr std::string_view name = "Jwk";
  static constexpr FieldInfo fields[] = {
      field<&T::kid>("kid"), field<&T::kty>("kty"), field<&T::alg>("alg"), field<&T::n>("n"), field<&T::e>("e"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::Jwks> {
  using T = ombrel::records::Jwks;
  static constexpr std::string_view name = "Jwks";
  static constexpr FieldInfo fields[] = {field<&T::keys>("keys")};
};

template <>
struct ombrel::json::Record<ombrel::records::JwtHeader> {
  using T = ombrel::records::JwtHeader;
  static constexpr std::string_view name = "JwtHeader";
  static constexpr FieldInfo fields[] = {field<&T::alg>("alg"), field<&T::kid>("kid")};
};

template <>
struct ombrel::json::Record<ombrel::records::TokenResponse> {
  using T = ombrel::records::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr FieldInfo fields[] = {field<&T::id_token>("id_token")};
};

template <>
struct ombrel::json::Record<ombrel::records::OidcDiscovery> {
  using T = ombrel::records::OidcDiscovery;
  static constexpr std::string_view name = "OidcDiscovery";
  static constexpr FieldInfo fields[] = {
      field<&T::issuer>("issuer"),
      field<&T::authorization_endpoint>("authorization_endpoint"),
      field<&T::token_endpoint>("token_endpoint"),
      field<&T::jwks_uri>("jwks_uri"),
      field<&T::id_token_signing_alg_values_supported>("id_token_signing_alg_values_supported").or_default(),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::PkceState> {
  using T = ombrel::records::PkceState;
  static constexpr std::string_view name = "PkceState";
  static constexpr FieldInfo fields[] = {
      field<&T::state>("state"),   field<&T::nonce>("nonce"), field<&T::verifier>("verifier"),
      field<&T::next>("next"),     field<&T::exp>("exp"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::PasswordLoginPayload> {
  using T = ombrel::records::PasswordLoginPayload;
  static constexpr std::string_view name = "PasswordLoginPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::username>("username").or_default(),
      field<&T::password>("password").or_default(),
      field<&T::next>("next").or_default(),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::InitiatePayload> {
  using T = ombrel::records::InitiatePayload;
  static constexpr std::string_view name = "InitiatePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::client_name>("client_name").or_default(),
      field<&T::verifier>("verifier"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::PollPayload> {
  using T = ombrel::records::PollPayload;
  static constexpr std::string_view name = "PollPayload";
  static constexpr FieldInfo fields[] = {field<&T::pairing_id>("pairing_id"), field<&T::verifier>("verifier")};
};

template <>
struct ombrel::json::Record<ombrel::records::ApprovePayload> {
  using T = ombrel::records::ApprovePayload;
  static constexpr std::string_view name = "ApprovePayload";
  static constexpr FieldInfo fields[] = {field<&T::pairing_id>("pairing_id"), field<&T::user_code>("user_code")};
};

template <>
struct ombrel::json::Record<ombrel::records::DenyPayload> {
  using T = ombrel::records::DenyPayload;
  static constexpr std::string_view name = "DenyPayload";
  static constexpr FieldInfo fields[] = {field<&T::pairing_id>("pairing_id"), field<&T::user_code>("user_code")};
};

template <>
struct ombrel::json::Record<ombrel::records::RevokePayload> {
  using T = ombrel::records::RevokePayload;
  static constexpr std::string_view name = "RevokePayload";
  static constexpr FieldInfo fields[] = {field<&T::token>("token")};
};
