#include "support/fake_oidc.hpp"

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/runtime/runtime.hpp"
#include "http/url/percent.hpp"
#include "http/server/server.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <stdexcept>

namespace ombrel::test {

namespace asio = boost::asio;

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Key generation takes a good part of a second; every provider of a test
// run shares the same two keys.
Pkey shared_key(int which) {
  static EVP_PKEY* keys[2] = {EVP_RSA_gen(2048), EVP_RSA_gen(2048)};
  EVP_PKEY* key = keys[which];
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) throw std::runtime_error("cannot generate an RSA key");
  return Pkey(key);
}

std::string bn_param_b64(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("cannot read an RSA key parameter");
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return core::base64url_encode(bytes);
}

std::string sign_rs256(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string signature;
  if (ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
          1) {
    signature.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      signature.clear();
    }
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  if (signature.empty()) throw std::runtime_error("cannot sign");
  return signature;
}

void merge(nlohmann::json& target, const nlohmann::json& overrides) {
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
    } else {
      target[it.key()] = it.value();
    }
  }
}

std::map<std::string, std::string> decode_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (!pair.empty()) {
      out[http::form_decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : http::form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

http::Reply json_reply_of(int status, const nlohmann::json& body) {
  return http::json_reply(body.dump(), static_cast<std::uint16_t>(status));
}

}  // namespace

struct FakeOidcProvider::Impl {
  struct Grant {
    std::string nonce;
    std::string challenge;
    std::string redirect_uri;
  };

  FakeOidcProvider* owner;
  Pkey key = shared_key(0);
  Pkey other_key = shared_key(1);
  mutable std::mutex mutex;
  Behaviour behaviour;
  std::map<std::string, Grant> grants;
  std::map<std::string, std::string> last_token_form;
  std::map<std::string, std::string> last_authorize_query;
  int token_requests = 0;

  core::Runtime runtime{1};
  std::unique_ptr<http::Server> server;

  explicit Impl(FakeOidcProvider* o) : owner(o) {}

  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  nlohmann::json discovery() const {
    const std::string base = issuer();
    return {{"issuer", base},
            {"authorization_endpoint", base + "/authorize"},
            {"token_endpoint", base + "/token"},
            {"jwks_uri", base + "/jwks"},
            {"response_types_supported", {"code"}},
            {"id_token_signing_alg_values_supported", {"RS256"}}};
  }

  http::Router router() {
    http::Router r;
    r.get("/.well-known/openid-configuration", [this](http::Request&) -> asio::awaitable<http::Reply> {
      std::lock_guard guard(mutex);
      if (behaviour.discovery_body) {
        co_return http::json_reply(*behaviour.discovery_body, static_cast<std::uint16_t>(behaviour.discovery_status));
      }
      nlohmann::json doc = discovery();
      merge(doc, behaviour.discovery_overrides);
      co_return json_reply_of(behaviour.discovery_status, doc);
    });
    r.get("/authorize", [this](http::Request& request) -> asio::awaitable<http::Reply> {
      auto query = decode_form(request.query());
      std::lock_guard guard(mutex);
      last_authorize_query = query;
      const std::string code = core::random_token(16);
      grants[code] = Grant{query["nonce"], query["code_challenge"], query["redirect_uri"]};
      http::Reply reply(302);
      reply.headers.set("location", query["redirect_uri"] + "?code=" + code + "&state=" + query["state"]);
      co_return reply;
    });
    r.post("/token", [this](http::Request& request) -> asio::awaitable<http::Reply> {
      auto form = decode_form(request.body);
      std::lock_guard guard(mutex);
      ++token_requests;
      last_token_form = form;
      if (behaviour.token_body) {
        co_return http::json_reply(*behaviour.token_body, static_cast<std::uint16_t>(behaviour.token_status));
      }
      auto grant = grants.find(form["code"]);
      const bool pkce_ok =
          grant != grants.end() &&
          core::base64url_encode(core::digest_bytes(core::sha256(form["code_verifier"]))) == grant->second.challenge;
      if (!pkce_ok || form["client_id"] != owner->client_id || form["redirect_uri"] != grant->second.redirect_uri) {
        co_return json_reply_of(400, {{"error", "invalid_grant"}});
      }
      std::string id_token;
      if (behaviour.id_token) {
        id_token = *behaviour.id_token;
      } else {
        nlohmann::json header = {{"alg", "RS256"}, {"kid", "test-key"}, {"typ", "JWT"}};
        merge(header, behaviour.header_overrides);
        nlohmann::json claims = owner->default_claims(grant->second.nonce);
        merge(claims, behaviour.claim_overrides);
        id_token = sign_locked(header, claims, behaviour.sign_with_other_key);
        if (behaviour.signature_part) id_token = id_token.substr(0, id_token.rfind('.') + 1) + *behaviour.signature_part;
      }
      grants.erase(grant);
      co_return json_reply_of(behaviour.token_status,
                              {{"access_token", "access"}, {"token_type", "Bearer"}, {"id_token", id_token}});
    });
    r.get("/jwks", [this](http::Request&) -> asio::awaitable<http::Reply> {
      std::lock_guard guard(mutex);
      if (behaviour.jwks_body) {
        co_return http::json_reply(*behaviour.jwks_body, static_cast<std::uint16_t>(behaviour.jwks_status));
      }
      nlohmann::json jwk = {{"kty", "RSA"},
                            {"kid", "test-key"},
                            {"alg", "RS256"},
                            {"use", "sig"},
                            {"n", bn_param_b64(key.get(), OSSL_PKEY_PARAM_RSA_N)},
                            {"e", bn_param_b64(key.get(), OSSL_PKEY_PARAM_RSA_E)}};
      merge(jwk, behaviour.jwk_overrides);
      co_return json_reply_of(behaviour.jwks_status, {{"keys", {jwk}}});
    });
    return r;
  }

  std::string sign_locked(const nlohmann::json& header, const nlohmann::json& claims, bool other) const {
    const std::string text = core::base64url_encode(header.dump()) + "." + core::base64url_encode(claims.dump());
    return text + "." + core::base64url_encode(sign_rs256(other ? other_key.get() : key.get(), text));
  }
};

FakeOidcProvider::FakeOidcProvider() : impl_(std::make_unique<Impl>(this)) {
  impl_->server = std::make_unique<http::Server>(impl_->runtime, ombrel::core::real_clock(), impl_->router());
  if (auto bound = impl_->server->listen("127.0.0.1", 0); !bound) throw std::runtime_error(bound.error().message);
  impl_->server->start();
  impl_->runtime.start();
}

FakeOidcProvider::~FakeOidcProvider() {
  impl_->server->shutdown();
  impl_->server->wait();
  impl_->runtime.stop();
  impl_->runtime.join();
}

std::string FakeOidcProvider::issuer() const { return impl_->issuer(); }
std::uint16_t FakeOidcProvider::port() const { return impl_->server->port(); }

void FakeOidcProvider::set_behaviour(Behaviour b) {
  std::lock_guard guard(impl_->mutex);
  impl_->behaviour = std::move(b);
}

FakeOidcProvider::Behaviour FakeOidcProvider::behaviour() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->behaviour;
}

std::string FakeOidcProvider::sign_token(const nlohmann::json& header, const nlohmann::json& claims,
                                         bool other_key) const {
  return impl_->sign_locked(header, claims, other_key);
}

nlohmann::json FakeOidcProvider::default_claims(const std::string& nonce) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return {{"iss", issuer()},      {"sub", subject},          {"aud", client_id},
          {"exp", now + 3600},    {"iat", now},              {"email", email},
          {"email_verified", true}, {"nonce", nonce},        {"name", "Test Operator"}};
}

std::map<std::string, std::string> FakeOidcProvider::last_token_form() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->last_token_form;
}

int FakeOidcProvider::token_requests() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->token_requests;
}

std::map<std::string, std::string> FakeOidcProvider::last_authorize_query() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->last_authorize_query;
}

}  // namespace ombrel::test
