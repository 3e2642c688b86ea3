#include "records/auth/auth.hpp"

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::IdTokenClaims);

template <>
struct ombrel::json::Record<ombrel::records::Jwk> {
  using T = ombrel::records::Jwk;
  static constexpr std::string_view name = "Jwk";
  static constexpr FieldInfo fields[] = {
      field<&T::kid>("kid"), field<&T::kty>("kty"), field<&T::alg>("alg"), field<&T::n>("n"), field<&T::e>("e"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Jwk);

template <>
struct ombrel::json::Record<ombrel::records::Jwks> {
  using T = ombrel::records::Jwks;
  static constexpr std::string_view name = "Jwks";
  static constexpr FieldInfo fields[] = {field<&T::keys>("keys")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Jwks);

template <>
struct ombrel::json::Record<ombrel::records::JwtHeader> {
  using T = ombrel::records::JwtHeader;
  static constexpr std::string_view name = "JwtHeader";
  static constexpr FieldInfo fields[] = {field<&T::alg>("alg"), field<&T::kid>("kid")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::JwtHeader);

template <>
struct ombrel::json::Record<ombrel::records::TokenResponse> {
  using T = ombrel::records::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr FieldInfo fields[] = {field<&T::id_token>("id_token")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TokenResponse);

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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::OidcDiscovery);

template <>
struct ombrel::json::Record<ombrel::records::PkceState> {
  using T = ombrel::records::PkceState;
  static constexpr std::string_view name = "PkceState";
  static constexpr FieldInfo fields[] = {
      field<&T::state>("state"),   field<&T::nonce>("nonce"), field<&T::verifier>("verifier"),
      field<&T::next>("next"),     field<&T::exp>("exp"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PkceState);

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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PasswordLoginPayload);

template <>
struct ombrel::json::Record<ombrel::records::InitiatePayload> {
  using T = ombrel::records::InitiatePayload;
  static constexpr std::string_view name = "InitiatePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::client_name>("client_name").or_default(),
      field<&T::verifier>("verifier"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::InitiatePayload);

template <>
struct ombrel::json::Record<ombrel::records::PollPayload> {
  using T = ombrel::records::PollPayload;
  static constexpr std::string_view name = "PollPayload";
  static constexpr FieldInfo fields[] = {field<&T::pairing_id>("pairing_id"), field<&T::verifier>("verifier")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PollPayload);

template <>
struct ombrel::json::Record<ombrel::records::ApprovePayload> {
  using T = ombrel::records::ApprovePayload;
  static constexpr std::string_view name = "ApprovePayload";
  static constexpr FieldInfo fields[] = {field<&T::pairing_id>("pairing_id"), field<&T::user_code>("user_code")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ApprovePayload);

template <>
struct ombrel::json::Record<ombrel::records::DenyPayload> {
  using T = ombrel::records::DenyPayload;
  static constexpr std::string_view name = "DenyPayload";
  static constexpr FieldInfo fields[] = {field<&T::pairing_id>("pairing_id"), field<&T::user_code>("user_code")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::DenyPayload);

template <>
struct ombrel::json::Record<ombrel::records::RevokePayload> {
  using T = ombrel::records::RevokePayload;
  static constexpr std::string_view name = "RevokePayload";
  static constexpr FieldInfo fields[] = {field<&T::token>("token")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::RevokePayload);
