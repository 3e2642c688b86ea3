#pragma once

// A stand-in OpenID Connect provider for tests, served on 127.0.0.1 (an
// ephemeral port) from inside the test process: discovery, authorization,
// token and key-set endpoints, RS256 ID tokens signed with an RSA key
// generated at construction. Every answer can be bent through Behaviour to
// produce each failure the service must recognise.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ombrel::test {

class FakeOidcProvider {
 public:
  struct Behaviour {
    // Discovery: status, a raw body in place of the document, or members
    // merged into it (a null member removes the key).
    int discovery_status = 200;
    std::optional<std::string> discovery_body;
    nlohmann::json discovery_overrides = nlohmann::json::object();

    // Token endpoint: status, a raw body, or a raw ID token in place of the
    // signed one.
    int token_status = 200;
    std::optional<std::string> token_body;
    std::optional<std::string> id_token;
    // Merged into the JWT header and the claims (null removes the key).
    nlohmann::json header_overrides = nlohmann::json::object();
    nlohmann::json claim_overrides = nlohmann::json::object();
    // Sign with a second key that the key set does not hold.
    bool sign_with_other_key = false;
    // Replaces the third part of the token.
    std::optional<std::string> signature_part;

    // Key set: status, a raw body, or members merged into the one key.
    int jwks_status = 200;
    std::optional<std::string> jwks_body;
    nlohmann::json jwk_overrides = nlohmann::json::object();
  };

  // The client the provider knows, and the identity it signs in.
  std::string client_id = "ombrel-test-client";
  std::string subject = "user-123";
  std::string email = "operator@example.com";

  FakeOidcProvider();
  ~FakeOidcProvider();
  FakeOidcProvider(const FakeOidcProvider&) = delete;
  FakeOidcProvider& operator=(const FakeOidcProvider&) = delete;

  // "http://127.0.0.1:<port>".
  std::string issuer() const;
  std::uint16_t port() const;

  void set_behaviour(Behaviour b);
  Behaviour behaviour() const;

  // Signs header and claims with the provider's key (compact JWT).
  std::string sign_token(const nlohmann::json& header, const nlohmann::json& claims, bool other_key = false) const;
  // The claims a fresh token for `nonce` carries.
  nlohmann::json default_claims(const std::string& nonce) const;

  // The decoded form of the last token request, and how many there were.
  std::map<std::string, std::string> last_token_form() const;
  int token_requests() const;
  // The query of the last authorization request.
  std::map<std::string, std::string> last_authorize_query() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::test
