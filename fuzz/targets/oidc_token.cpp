// The OpenID Connect sign-in's reading of what the provider sends: the ID
// token's header and the key set fetched from the provider, then the
// token's verification against that set. The first line of the input is the
// ID token, the rest the key set's JSON. Beyond "no crash" it checks that
// - every refusal carries one of the fixed texts;
// - a token whose header reads has three parts and is RS256, and its header
//   writes back as the same header; a key set that reads writes back equal;
// - a token that verifies gives a session of an allowed, non-blank identity
//   for the configured lifetime.

#include <set>
#include <string>
#include <string_view>

#include "auth/config/config.hpp"
#include "auth/login/oidc.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "records/auth/auth.hpp"

namespace {

using namespace ombrel;

constexpr std::int64_t kNow = 1'700'000'000;

const auth::AuthConfig& config() {
  static const auth::AuthConfig c = [] {
    auth::AuthConfig out;
    out.mode = auth::AuthMode::SelfHosted;
    out.oidc_issuer = "https://id.example";
    out.oidc_client_id = "ombrel";
    records::OidcDiscovery discovery;
    discovery.issuer = out.oidc_issuer;
    discovery.id_token_signing_alg_values_supported = {"RS256"};
    out.oidc_discovery = discovery;
    out.allowed_emails = {"op@example.com"};
    return out;
  }();
  return c;
}

bool is_header_refusal(std::string_view text) {
  static const std::set<std::string, std::less<>> kTexts = {
      "invalid compact JWT", "invalid JWT header", "unsupported JWT algorithm",
      "JWT algorithm is not advertised by the provider"};
  return kTexts.contains(text);
}

bool is_verify_refusal(std::string_view text) {
  static const std::set<std::string, std::less<>> kTexts = {
      "matching JWKS key not found", "JWKS modulus is missing", "invalid JWKS modulus",
      "JWKS exponent is missing",    "invalid JWKS exponent",   "invalid JWT signature",
      "bad JWT signature",           "invalid JWT claims",      "issuer mismatch",
      "audience mismatch",           "authorized party mismatch", "token expired",
      "subject is missing",          "nonce mismatch",          "email claim is missing",
      "email is not verified",       "email is not allowed"};
  return kTexts.contains(text);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const auto [token, keys_text] = fuzz::split_first_line(fuzz::as_text(data, size));

  const auto jwks = json::from_text<records::Jwks>(keys_text);
  if (jwks) {
    const std::string written = json::to_text(*jwks);
    const auto again = json::from_text<records::Jwks>(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::to_text(*again) == written);
  }

  const auto jwt = auth::read_id_token_header(config(), token);
  if (!jwt) {
    FUZZ_CHECK(jwt.error().kind == auth::AuthError::Kind::IdToken);
    FUZZ_CHECK(is_header_refusal(jwt.error().message));
    return 0;
  }
  FUZZ_CHECK(jwt->header.size() + jwt->payload.size() + jwt->signature.size() + 2 == token.size());
  FUZZ_CHECK(jwt->decoded_header.alg == "RS256");
  const auto header = json::from_text<records::JwtHeader>(json::to_text(jwt->decoded_header));
  FUZZ_CHECK(header.has_value() && header->alg == jwt->decoded_header.alg && header->kid == jwt->decoded_header.kid);

  if (!jwks) return 0;
  const auto session = auth::verify_id_token(config(), *jwt, *jwks, "n-1", kNow);
  if (!session) {
    FUZZ_CHECK(session.error().kind == auth::AuthError::Kind::IdToken);
    FUZZ_CHECK(is_verify_refusal(session.error().message));
    return 0;
  }
  FUZZ_CHECK(config().allowed_emails.contains(session->email));
  FUZZ_CHECK(session->sub.find_first_not_of(" \t\r\n") != std::string::npos);
  FUZZ_CHECK(session->iat == kNow && session->exp == kNow + config().session_ttl_seconds);
  return 0;
}
