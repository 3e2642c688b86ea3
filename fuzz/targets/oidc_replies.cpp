// The OpenID Connect provider's other replies: the discovery document read
// at start-up and the token endpoint's reply to a code exchange. The first
// byte of the input picks the reader, the rest is the reply's body. Beyond
// "no crash" it checks that
// - a refused discovery document carries one of the fixed texts (an
//   endpoint's with the URL rule's own reason after it);
// - a discovery document that passes has endpoints that each pass the URL
//   rule and RS256 among its algorithms, and writes back to a document that
//   reads and passes alike;
// - a token reply that reads writes back equal, and its ID token's header
//   is read as the sign-in reads it: refused with a fixed text or in three
//   parts.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "auth/config/config.hpp"
#include "auth/login/oidc.hpp"
#include "auth/state.hpp"
#include "fuzz_check.hpp"
#include "http/server/address_settings.hpp"
#include "json/codec.hpp"
#include "records/auth/auth.hpp"

namespace {

using namespace ombrel;

constexpr std::string_view kIssuer = "https://id.example";

const auth::AuthConfig& config() {
  static const auth::AuthConfig c = [] {
    auth::AuthConfig out;
    out.mode = auth::AuthMode::SelfHosted;
    out.oidc_issuer = std::string(kIssuer);
    out.oidc_client_id = "ombrel";
    records::OidcDiscovery discovery;
    discovery.issuer = out.oidc_issuer;
    discovery.id_token_signing_alg_values_supported = {"RS256"};
    out.oidc_discovery = discovery;
    return out;
  }();
  return c;
}

// Whether `message` is the refusal of the endpoint `name` with `value`.
bool is_endpoint_refusal(std::string_view message, std::string_view name, const std::string& value) {
  const std::string prefix = std::string(name) + " is invalid in discovery document: ";
  if (!message.starts_with(prefix)) return false;
  const auto valid = http::validate_url_setting(value, name);
  return !valid && message.substr(prefix.size()) == valid.error().message;
}

void discovery(std::string_view text) {
  const auto document = json::from_text<records::OidcDiscovery>(text);
  if (!document) return;
  const auto valid = auth::validate_oidc_discovery(kIssuer, *document);
  if (!valid) {
    FUZZ_CHECK(valid.error().kind == auth::AuthError::Kind::Discovery);
    const std::string& message = valid.error().message;
    FUZZ_CHECK(message == "discovery issuer does not match configured issuer" ||
               message == "provider advertises no supported ID-token signing algorithm" ||
               is_endpoint_refusal(message, "authorization_endpoint", document->authorization_endpoint) ||
               is_endpoint_refusal(message, "token_endpoint", document->token_endpoint) ||
               is_endpoint_refusal(message, "jwks_uri", document->jwks_uri));
    return;
  }
  FUZZ_CHECK(document->issuer == kIssuer);
  for (const std::string* endpoint : {&document->authorization_endpoint, &document->token_endpoint, &document->jwks_uri}) {
    FUZZ_CHECK(http::validate_url_setting(*endpoint, "endpoint").has_value());
  }
  const auto& algs = document->id_token_signing_alg_values_supported;
  FUZZ_CHECK(std::find(algs.begin(), algs.end(), "RS256") != algs.end());
  const std::string written = json::to_text(*document);
  const auto again = json::from_text<records::OidcDiscovery>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::to_text(*again) == written);
  FUZZ_CHECK(auth::validate_oidc_discovery(kIssuer, *again).has_value());
}

void token_reply(std::string_view text) {
  const auto tokens = json::from_text<records::TokenResponse>(text);
  if (!tokens) return;
  const std::string written = json::to_text(*tokens);
  const auto again = json::from_text<records::TokenResponse>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->id_token == tokens->id_token);
  const auto jwt = auth::read_id_token_header(config(), tokens->id_token);
  if (!jwt) {
    static const std::set<std::string, std::less<>> kTexts = {"invalid compact JWT", "invalid JWT header",
                                                              "unsupported JWT algorithm",
                                                              "JWT algorithm is not advertised by the provider"};
    FUZZ_CHECK(jwt.error().kind == auth::AuthError::Kind::IdToken);
    FUZZ_CHECK(kTexts.contains(jwt.error().message));
    return;
  }
  FUZZ_CHECK(jwt->header.size() + jwt->payload.size() + jwt->signature.size() + 2 == tokens->id_token.size());
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data, size).substr(1);
  if (data[0] % 2 == 0) {
    discovery(text);
  } else {
    token_reply(text);
  }
  return 0;
}
