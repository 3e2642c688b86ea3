#include "auth/login/oidc.hpp"

#include "auth/login/local_path.hpp"
#include "auth/sessions/revoked_sessions.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "http/client/client.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "json/codec.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/bn.h>

#include <nlohmann/json.hpp>

namespace ombrel::auth {

namespace asio = boost::asio;

namespace {

struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  static constexpr auto query_fields() {
    return std::tuple{http::query_field("code", &CallbackQuery::code), http::query_field("state", &CallbackQuery::state),
                      http::query_field("error", &CallbackQuery::error)};
  }
};

http::Reply plain(std::uint16_t status, std::string_view text) { return http::text_reply(status, std::string(text)); }

http::Reply html(std::uint16_t status, std::string_view text) {
  return http::Reply(status, "text/html; charset=utf-8", std::string(text));
}

http::Reply redirect(std::string location) {
  http::Reply reply(307);
  reply.headers.set("location", std::move(location));
  return reply;
}

// `byte_count` random bytes as unpadded base64url; nothing when the random
// source fails (never a shorter token).
std::optional<std::string> random_base64url_token(std::size_t byte_count) {
  std::string bytes(byte_count, '\0');
  if (!core::try_random_bytes({reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()})) return std::nullopt;
  return core::base64url_encode(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  return core::base64url_encode(core::digest_bytes(core::sha256(verifier)));
}

AuthError id_token_error(std::string_view message) { return AuthError::id_token(std::string(message)); }

template <class T>
std::optional<T> decode_json_part(std::string_view part) {
  auto bytes = core::base64url_decode(part, core::Base64Mode::kStrict);
  if (!bytes) return std::nullopt;
  auto value = json::from_text<T>(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string oidc_callback_url(std::string_view public_url) {
  while (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
  return std::string(public_url) + "/auth/callback";
}

bool rsa_sha256_verify(std::string_view modulus, std::string_view exponent, std::string_view message,
                       std::string_view signature) {
  std::unique_ptr<BIGNUM, BnDeleter> n(BN_bin2bn(bytes_of(modulus), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnDeleter> e(BN_bin2bn(bytes_of(exponent), static_cast<int>(exponent.size()), nullptr));
  if (!n || !e) return false;
  const int bits = BN_num_bits(n.get());
  if (bits < 2048 || bits > 8192) return false;
  std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
  EVP_PKEY* raw_key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(raw_key);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
}

AuthResult<CompactJwt> read_id_token_header(const AuthConfig& config, std::string_view id_token) {
  const std::size_t first = id_token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      id_token.find('.', second + 1) != std::string_view::npos) {
    return auth_fail(id_token_error("invalid compact JWT"));
  }
  CompactJwt jwt;
  jwt.header = id_token.substr(0, first);
  jwt.payload = id_token.substr(first + 1, second - first - 1);
  jwt.signature = id_token.substr(second + 1);
  auto header = decode_json_part<records::JwtHeader>(jwt.header);
  if (!header) return auth_fail(id_token_error("invalid JWT header"));
  jwt.decoded_header = std::move(*header);
  if (jwt.decoded_header.alg != "RS256") return auth_fail(id_token_error("unsupported JWT algorithm"));
  bool advertised = false;
  if (config.oidc_discovery) {
    for (const std::string& alg : config.oidc_discovery->id_token_signing_alg_values_supported) {
      advertised = advertised || alg == jwt.decoded_header.alg;
    }
  }
  if (!advertised) return auth_fail(id_token_error("JWT algorithm is not advertised by the provider"));
  return jwt;
}

AuthResult<SignedSession> verify_id_token(const AuthConfig& config, const CompactJwt& jwt, const records::Jwks& jwks,
                                          std::string_view expected_nonce, std::int64_t now) {
  const records::Jwk* key = nullptr;
  for (const records::Jwk& candidate : jwks.keys) {
    if (candidate.kty != "RSA") continue;
    if (candidate.alg && *candidate.alg != "RS256") continue;
    const bool kid_matches = jwt.decoded_header.kid ? (candidate.kid && *candidate.kid == *jwt.decoded_header.kid)
                                                    : !candidate.kid.has_value();
    if (!kid_matches) continue;
    key = &candidate;
    break;
  }
  if (key == nullptr) return auth_fail(id_token_error("matching JWKS key not found"));
  if (!key->n) return auth_fail(id_token_error("JWKS modulus is missing"));
  auto modulus = core::base64url_decode(*key->n, core::Base64Mode::kStrict);
  if (!modulus) return auth_fail(id_token_error("invalid JWKS modulus"));
  if (!key->e) return auth_fail(id_token_error("JWKS exponent is missing"));
  auto exponent = core::base64url_decode(*key->e, core::Base64Mode::kStrict);
  if (!exponent) return auth_fail(id_token_error("invalid JWKS exponent"));

  auto signature = core::base64url_decode(jwt.signature, core::Base64Mode::kStrict);
  if (!signature) return auth_fail(id_token_error("invalid JWT signature"));
  std::string signed_text;
  signed_text.reserve(jwt.header.size() + 1 + jwt.payload.size());
  signed_text.append(jwt.header).push_back('.');
  signed_text.append(jwt.payload);
  if (!rsa_sha256_verify(*modulus, *exponent, signed_text, *signature)) {
    return auth_fail(id_token_error("bad JWT signature"));
  }

  auto claims = decode_json_part<records::IdTokenClaims>(jwt.payload);
  if (!claims) return auth_fail(id_token_error("invalid JWT claims"));
  if (claims->iss != config.oidc_issuer) return auth_fail(id_token_error("issuer mismatch"));
  if (const auto* one = std::get_if<std::string>(&claims->aud)) {
    if (*one != config.oidc_client_id) return auth_fail(id_token_error("audience mismatch"));
  } else {
    const auto& list = std::get<std::vector<std::string>>(claims->aud);
    if (std::find(list.begin(), list.end(), config.oidc_client_id) == list.end()) {
      return auth_fail(id_token_error("audience mismatch"));
    }
    if (!claims->azp || *claims->azp != config.oidc_client_id) {
      return auth_fail(id_token_error("authorized party mismatch"));
    }
  }
  if (!(claims->exp > now)) return auth_fail(id_token_error("token expired"));
  if (core::trim(claims->sub).empty()) return auth_fail(id_token_error("subject is missing"));
  if (!claims->nonce || *claims->nonce != expected_nonce) return auth_fail(id_token_error("nonce mismatch"));
  std::optional<std::string> email;
  if (claims->email) email = normalize_email(*claims->email);
  if (!email) return auth_fail(id_token_error("email claim is missing"));
  if (claims->email_verified != true) return auth_fail(id_token_error("email is not verified"));
  if (!config.allowed_emails.contains(*email)) return auth_fail(id_token_error("email is not allowed"));

  SignedSession session;
  session.sub = std::move(claims->sub);
  session.email = std::move(*email);
  session.name = std::move(claims->name);
  session.picture = std::move(claims->picture);
  session.provider = std::string(auth_mode_text(config.mode));
  session.iat = now;
  session.exp = now + config.session_ttl_seconds;
  return session;
}

asio::awaitable<AuthResult<SignedSession>> exchange_oidc_code(std::shared_ptr<AuthState> state, std::string code,
                                                              std::string verifier, std::string nonce) {
  const AuthConfig& config = state->config;
  if (!config.oidc_discovery) co_return auth_fail(AuthError::config("OIDC discovery is not configured"));
  const records::OidcDiscovery& discovery = *config.oidc_discovery;

  std::string form = "grant_type=authorization_code";
  form += "&client_id=" + http::form_urlencode(config.oidc_client_id);
  form += "&code=" + http::form_urlencode(code);
  form += "&code_verifier=" + http::form_urlencode(verifier);
  form += "&redirect_uri=" + http::form_urlencode(oidc_callback_url(config.public_url));
  if (config.oidc_client_secret) form += "&client_secret=" + http::form_urlencode(*config.oidc_client_secret);

  http::ClientRequest token_request;
  token_request.method = "POST";
  token_request.url = discovery.token_endpoint;
  token_request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  token_request.headers.emplace_back("accept", "application/json");
  token_request.body = std::move(form);
  auto token_response = co_await http::fetch(std::move(token_request), state->oidc_http);
  if (!token_response || token_response->status < 200 || token_response->status > 299) {
    co_return auth_fail(AuthError::token_exchange());
  }
  auto tokens = json::from_text<records::TokenResponse>(token_response->body);
  if (!tokens) co_return auth_fail(AuthError::token_exchange());

  auto jwt = read_id_token_header(config, tokens->id_token);
  if (!jwt) co_return auth_fail(std::move(jwt.error()));

  http::ClientRequest keys_request;
  keys_request.url = discovery.jwks_uri;
  keys_request.headers.emplace_back("accept", "application/json");
  auto keys_response = co_await http::fetch(std::move(keys_request), state->oidc_http);
  if (!keys_response) co_return auth_fail(id_token_error("JWKS fetch failed"));
  auto jwks = json::from_text<records::Jwks>(keys_response->body);
  if (!jwks) co_return auth_fail(id_token_error("JWKS parse failed"));

  co_return verify_id_token(config, *jwt, *jwks, nonce, state->now_seconds());
}

asio::awaitable<http::Reply> start_oidc_login(std::shared_ptr<AuthState> state, http::Request& request) {
  auto query = http::read_query<http::LoginQuery>(request);
  if (!query) co_return std::move(query.error());
  const AuthConfig& config = state->config;
  const std::string next = safe_local_redirect_path(query->next.value_or("")).value_or("/");
  if (config.mode == AuthMode::DevBypass) co_return redirect(next);
  if (!config.oidc_discovery) co_return plain(503, "OIDC is not configured");

  auto verifier = random_base64url_token(32);
  auto state_token = verifier ? random_base64url_token(32) : std::nullopt;
  auto nonce = state_token ? random_base64url_token(32) : std::nullopt;
  if (!nonce) co_return plain(500, "random generation failed");
  records::PkceState attempt;
  attempt.verifier = std::move(*verifier);
  attempt.state = std::move(*state_token);
  attempt.nonce = std::move(*nonce);
  attempt.next = next;
  attempt.exp = state->now_seconds() + kPkceLifetimeSeconds;
  auto cookie = sign_pkce_cookie(config.session_secret, attempt);
  if (!cookie) co_return plain(500, "login state failed");

  const std::string& endpoint = config.oidc_discovery->authorization_endpoint;
  std::string url = endpoint;
  url.push_back(endpoint.find('?') != std::string::npos ? '&' : '?');
  url += "client_id=" + http::form_urlencode(config.oidc_client_id);
  url += "&redirect_uri=" + http::form_urlencode(oidc_callback_url(config.public_url));
  url += "&response_type=code";
  url += "&scope=" + http::form_urlencode(config.oidc_scopes);
  url += "&state=" + http::form_urlencode(attempt.state);
  url += "&nonce=" + http::form_urlencode(attempt.nonce);
  url += "&code_challenge=" + http::form_urlencode(pkce_challenge(attempt.verifier));
  url += "&code_challenge_method=S256";

  co_await write_auth_event(state, "login_start", {{"provider", std::string(auth_mode_text(config.mode))}});
  http::Reply reply = redirect(std::move(url));
  append_set_cookie(reply.headers, kPkceCookie, *cookie, kPkceLifetimeSeconds,
                    is_secure_request(config.public_url, request.headers), state->clock.wall_now());
  co_return reply;
}

asio::awaitable<http::Reply> complete_oidc_login(std::shared_ptr<AuthState> state, SignInRecorder recorder,
                                                 http::Request& request) {
  auto query = http::read_query<CallbackQuery>(request);
  if (!query) co_return std::move(query.error());
  const AuthConfig& config = state->config;
  if (config.mode == AuthMode::DevBypass) co_return redirect("/");

  const bool secure = is_secure_request(config.public_url, request.headers);
  const std::string provider(auth_mode_text(config.mode));
  auto finish = [&](http::Reply reply) {
    // Every answer drops the attempt: a failed one cannot be retried.
    append_set_cookie(reply.headers, kPkceCookie, "", 0, secure, state->clock.wall_now());
    return reply;
  };
  auto fail = [&](http::Reply reply, nlohmann::json fields) -> asio::awaitable<http::Reply> {
    fields["provider"] = provider;
    co_await write_auth_event(state, "login_failure", std::move(fields));
    co_return finish(std::move(reply));
  };

  if (query->error) {
    co_return co_await fail(html(401, "<p>OIDC sign-in failed.</p>"),
                            {{"reason", "provider_error"}, {"error", *query->error}});
  }
  if (!query->code || query->code->empty()) {
    co_return co_await fail(plain(400, "missing code"), {{"reason", "missing_code"}});
  }
  if (!query->state || query->state->empty()) {
    co_return co_await fail(plain(400, "missing state"), {{"reason", "missing_state"}});
  }
  auto cookie = request_cookie(request.headers, kPkceCookie);
  if (!cookie) co_return co_await fail(plain(401, "login state missing"), {{"reason", "missing_pkce_cookie"}});
  auto attempt = read_pkce_cookie(config.session_secret, *cookie);
  if (!attempt) co_return co_await fail(plain(401, "login state invalid"), {{"reason", "invalid_pkce_cookie"}});
  if (!check_pkce_state(*attempt, *query->state, state->now_seconds())) {
    co_return co_await fail(plain(401, "login state expired"), {{"reason", "pkce_state_mismatch_or_expired"}});
  }

  auto session = co_await exchange_oidc_code(state, *query->code, attempt->verifier, attempt->nonce);
  if (!session) {
    co_return co_await fail(html(403, "<p>Sign-in is not allowed.</p>"), {{"reason", session.error().text()}});
  }
  auto value = sign_new_session_cookie(*state, *session);
  if (!value) co_return co_await fail(plain(500, "session failed"), {{"reason", "session_encode_failed"}});

  const bool recorded = recorder ? co_await recorder(*session) : false;
  if (!recorded) {
    co_return co_await fail(plain(503, "security audit unavailable; login denied"),
                            {{"reason", "security_audit_unavailable"}});
  }

  co_await write_auth_event(state, "login_success",
                            {{"provider", provider}, {"email", session->email}, {"sub", session->sub}});
  http::Reply reply = finish(redirect(attempt->next));
  append_set_cookie(reply.headers, kSessionCookie, *value, config.session_ttl_seconds, secure,
                    state->clock.wall_now());
  co_return reply;
}

}  // namespace ombrel::auth
