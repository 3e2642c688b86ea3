#include "auth/login/oidc.hpp"
#include "auth/routes.hpp"

#include "api/routes/sign_in_recorder.hpp"

#include "audit/ledger/ledger.hpp"
#include "audit/ledger/record.hpp"
#include "auth_fixture.hpp"
#include "core/text/encoding.hpp"
#include "http/url/percent.hpp"
#include "support/fake_oidc.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <map>

namespace ombrel::auth {
namespace {

namespace asio = boost::asio;
using Behaviour = test::FakeOidcProvider::Behaviour;
using test::make_request;

std::map<std::string, std::string> query_of(std::string_view url) {
  std::map<std::string, std::string> out;
  std::string_view q = url.substr(url.find('?') + 1);
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out[http::form_decode(pair.substr(0, eq))] = http::form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// The value of a Set-Cookie line.
std::string cookie_value(std::string_view line) {
  const std::size_t eq = line.find('=');
  return std::string(line.substr(eq + 1, line.find(';') - eq - 1));
}

class OidcFlow : public ::testing::Test {
 protected:
  // The service's time stands still at the start of the test; the provider
  // stamps its tokens with the real time, a moment earlier.
  core::ManualClock clock{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  void SetUp() override {
    AuthConfig c = test::password_config(dir);
    c.mode = AuthMode::Google;
    c.oidc_issuer = provider.issuer();
    c.oidc_client_id = provider.client_id;
    c.oidc_client_secret = "client-secret";
    c.oidc_scopes = "openid email profile";
    c.operator_password.reset();
    c.allowed_emails = {"operator@example.com"};
    state = test::make_state(c, clock);
    auto discovery = test::run_sync(fetch_oidc_discovery(c.oidc_issuer, state->oidc_http));
    ASSERT_TRUE(discovery) << discovery.error().text();
    state->config.oidc_discovery = *discovery;
    ledger = audit::SecurityAuditLog::create(dir.path() / "audit.jsonl", std::string(audit::kAuditGenesisHash),
                                             core::real_clock());
    recorder = api::ledger_sign_in_recorder(ledger);
  }

  http::Router routes() {
    http::Router r;
    register_public_auth_routes(r, state, recorder);
    return r;
  }

  struct Started {
    std::string cookie;  // ombrel_pkce=...
    std::map<std::string, std::string> authorize;
    std::string authorize_url;
  };

  Started start(const std::string& target = "/auth/login?next=%2Ftasks") {
    http::Router r = routes();
    auto request = make_request("GET", target);
    http::Reply reply = test::handle(r, request);
    EXPECT_EQ(reply.status, 307);
    Started s;
    s.authorize_url = std::string(reply.headers.get("location").value_or(""));
    s.authorize = query_of(s.authorize_url);
    auto cookies = reply.headers.get_all("set-cookie");
    EXPECT_EQ(cookies.size(), 1u);
    if (!cookies.empty()) s.cookie = "ombrel_pkce=" + cookie_value(cookies[0]);
    return s;
  }

  // Lets the provider approve the attempt; the callback query it redirects to.
  std::string approve(const Started& s) {
    test::HttpClient client("127.0.0.1", provider.port());
    const std::string path = s.authorize_url.substr(s.authorize_url.find("/authorize"));
    auto reply = client.get(path);
    EXPECT_EQ(reply.status, 302);
    const std::string location = reply.header("location").value_or("");
    return location.substr(location.find("/auth/callback"));
  }

  http::Reply callback(const std::string& target, const std::string& cookie) {
    http::Router r = routes();
    auto request = make_request("GET", target, {{"cookie", cookie}});
    return test::handle(r, request);
  }

  http::Reply full_flow() {
    Started s = start();
    return callback(approve(s), s.cookie);
  }

  nlohmann::json last_log() {
    auto lines = test::read_lines(state->config.auth_log_path);
    return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.back());
  }

  test::FakeOidcProvider provider;
  test::TempDir dir;
  std::shared_ptr<AuthState> state;
  std::shared_ptr<audit::SecurityAuditLog> ledger;
  SignInRecorder recorder;
};

TEST_F(OidcFlow, SignsInEndToEnd) {
  Started s = start();
  EXPECT_TRUE(s.authorize_url.starts_with(provider.issuer() + "/authorize?client_id="));
  EXPECT_EQ(s.authorize["client_id"], provider.client_id);
  EXPECT_EQ(s.authorize["redirect_uri"], "http://localhost:8080/auth/callback");
  EXPECT_EQ(s.authorize["response_type"], "code");
  EXPECT_EQ(s.authorize["code_challenge_method"], "S256");
  EXPECT_EQ(s.authorize["state"].size(), 43u);
  EXPECT_EQ(s.authorize["nonce"].size(), 43u);
  EXPECT_NE(s.authorize_url.find("&scope=openid+email+profile&"), std::string::npos);

  const std::string callback_target = approve(s);
  http::Reply reply = callback(callback_target, s.cookie);
  ASSERT_EQ(reply.status, 307) << reply.buffered_body();
  EXPECT_EQ(reply.headers.get("location"), "/tasks");
  auto cookies = reply.headers.get_all("set-cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("ombrel_pkce=; Max-Age=0;"));
  EXPECT_TRUE(cookies[1].starts_with("ombrel_session="));
  auto session = verify_session_cookie(test::kTestSecret, cookie_value(cookies[1]), state->now_seconds());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->sub, "user-123");
  EXPECT_EQ(session->email, "operator@example.com");
  EXPECT_EQ(session->provider, "google");
  EXPECT_EQ(session->name, "Test Operator");

  // The token request: five parameters and the secret last.
  auto form = provider.last_token_form();
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["client_secret"], "client-secret");
  EXPECT_EQ(form["redirect_uri"], "http://localhost:8080/auth/callback");
  EXPECT_EQ(form.size(), 6u);

  // One ledger record, and the two log lines.
  std::vector<audit::AuditRecord> records;
  ASSERT_TRUE(audit::read_audit_generation(ledger->path(), 1 << 20, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action, "auth.login");
  EXPECT_EQ(records[0].source, "oidc");
  EXPECT_EQ(records[0].target, "session");
  EXPECT_EQ(records[0].result, "succeeded");
  EXPECT_EQ(records[0].actor.email, "operator@example.com");
  auto lines = test::read_lines(state->config.auth_log_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["event"], "login_start");
  EXPECT_EQ(nlohmann::json::parse(lines[0])["fields"]["provider"], "google");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["event"], "login_success");

  // The same callback again: the provider has spent the code.
  EXPECT_EQ(callback(callback_target, s.cookie).status, 403);
}

TEST_F(OidcFlow, PublicClientSendsNoSecret) {
  state->config.mode = AuthMode::SelfHosted;
  state->config.oidc_client_secret.reset();
  http::Reply reply = full_flow();
  EXPECT_EQ(reply.status, 307);
  auto form = provider.last_token_form();
  EXPECT_EQ(form.size(), 5u);
  EXPECT_FALSE(form.contains("client_secret"));
}

TEST_F(OidcFlow, VerificationFailures) {
  const auto now = state->now_seconds();
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string reason;  // empty: the sign-in succeeds
  };
  auto b = [](auto fill) {
    Behaviour out;
    fill(out);
    return out;
  };
  const std::string id = provider.client_id;
  const Case cases[] = {
      {"token endpoint 400", b([](Behaviour& x) { x.token_status = 400; }), "OIDC token exchange failed"},
      {"no id_token", b([](Behaviour& x) { x.token_body = R"({"access_token":"a"})"; }), "OIDC token exchange failed"},
      {"four parts", b([](Behaviour& x) { x.id_token = "a.b.c.d"; }), "invalid compact JWT"},
      {"unreadable header", b([](Behaviour& x) { x.id_token = "!!.b.c"; }), "invalid JWT header"},
      {"HMAC algorithm", b([](Behaviour& x) { x.header_overrides = {{"alg", "HS256"}}; }), "unsupported JWT algorithm"},
      {"unsigned token", b([](Behaviour& x) { x.header_overrides = {{"alg", "none"}}; }), "unsupported JWT algorithm"},
      {"key set unreadable", b([](Behaviour& x) { x.jwks_body = "<html>"; }), "JWKS parse failed"},
      {"key set with status 500 still used", b([](Behaviour& x) { x.jwks_status = 500; }), ""},
      {"header without kid", b([](Behaviour& x) { x.header_overrides = {{"kid", nullptr}}; }),
       "matching JWKS key not found"},
      {"key for another algorithm", b([](Behaviour& x) { x.jwk_overrides = {{"alg", "RS512"}}; }),
       "matching JWKS key not found"},
      {"key of another type", b([](Behaviour& x) { x.jwk_overrides = {{"kty", "EC"}}; }), "matching JWKS key not found"},
      {"modulus missing", b([](Behaviour& x) { x.jwk_overrides = {{"n", nullptr}}; }), "JWKS modulus is missing"},
      {"modulus not base64url", b([](Behaviour& x) { x.jwk_overrides = {{"n", "a+b/"}}; }), "invalid JWKS modulus"},
      {"exponent missing", b([](Behaviour& x) { x.jwk_overrides = {{"e", nullptr}}; }), "JWKS exponent is missing"},
      {"exponent padded", b([](Behaviour& x) { x.jwk_overrides = {{"e", "AQAB="}}; }), "invalid JWKS exponent"},
      {"signature not base64url", b([](Behaviour& x) { x.signature_part = "!!!"; }), "invalid JWT signature"},
      {"signed by another key", b([](Behaviour& x) { x.sign_with_other_key = true; }), "bad JWT signature"},
      {"email_verified as text", b([](Behaviour& x) { x.claim_overrides = {{"email_verified", "true"}}; }),
       "invalid JWT claims"},
      {"another issuer", b([](Behaviour& x) { x.claim_overrides = {{"iss", "https://evil.example"}}; }),
       "issuer mismatch"},
      {"another audience", b([](Behaviour& x) { x.claim_overrides = {{"aud", "other"}}; }), "audience mismatch"},
      {"empty audience list", b([](Behaviour& x) { x.claim_overrides = {{"aud", nlohmann::json::array()}}; }),
       "audience mismatch"},
      {"audience list without azp", b([&](Behaviour& x) { x.claim_overrides = {{"aud", {id}}}; }),
       "authorized party mismatch"},
      {"audience list with azp", b([&](Behaviour& x) { x.claim_overrides = {{"aud", {"x", id}}, {"azp", id}}; }), ""},
      {"single audience, unrelated azp", b([](Behaviour& x) { x.claim_overrides = {{"azp", "unrelated"}}; }), ""},
      {"expired", b([&](Behaviour& x) { x.claim_overrides = {{"exp", now - 5}}; }), "token expired"},
      {"blank subject", b([](Behaviour& x) { x.claim_overrides = {{"sub", "   "}}; }), "subject is missing"},
      {"another nonce", b([](Behaviour& x) { x.claim_overrides = {{"nonce", "other"}}; }), "nonce mismatch"},
      {"no nonce", b([](Behaviour& x) { x.claim_overrides = {{"nonce", nullptr}}; }), "nonce mismatch"},
      {"no email", b([](Behaviour& x) { x.claim_overrides = {{"email", nullptr}}; }), "email claim is missing"},
      {"email with a space", b([](Behaviour& x) { x.claim_overrides = {{"email", "op erator@example.com"}}; }),
       "email claim is missing"},
      {"email not verified", b([](Behaviour& x) { x.claim_overrides = {{"email_verified", false}}; }),
       "email is not verified"},
      {"email_verified absent", b([](Behaviour& x) { x.claim_overrides = {{"email_verified", nullptr}}; }),
       "email is not verified"},
      {"email not allowed", b([](Behaviour& x) { x.claim_overrides = {{"email", "someone@example.com"}}; }),
       "email is not allowed"},
      {"email in other case with blanks", b([](Behaviour& x) { x.claim_overrides = {{"email", " Operator@Example.COM "}}; }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider.set_behaviour(c.behaviour);
    http::Reply reply = full_flow();
    if (c.reason.empty()) {
      EXPECT_EQ(reply.status, 307) << reply.buffered_body();
      continue;
    }
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.buffered_body(), "<p>Sign-in is not allowed.</p>");
    EXPECT_EQ(reply.content_type(), "text/html; charset=utf-8");
    auto cookies = reply.headers.get_all("set-cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_TRUE(cookies[0].starts_with("ombrel_pkce=;"));
    auto line = last_log();
    EXPECT_EQ(line["event"], "login_failure");
    const std::string expected = c.reason.starts_with("OIDC") ? c.reason : "OIDC ID token verification failed: " + c.reason;
    EXPECT_EQ(line["fields"]["reason"], expected);
    EXPECT_EQ(line["fields"]["provider"], "google");
  }
}

TEST_F(OidcFlow, ProviderSideFailures) {
  // The provider stopped advertising RS256 after start-up.
  state->config.oidc_discovery->id_token_signing_alg_values_supported = {"ES256"};
  EXPECT_EQ(full_flow().status, 403);
  EXPECT_EQ(last_log()["fields"]["reason"],
            "OIDC ID token verification failed: JWT algorithm is not advertised by the provider");
  state->config.oidc_discovery->id_token_signing_alg_values_supported = {"RS256"};
  // The key set cannot be reached at all.
  state->config.oidc_discovery->jwks_uri = "http://127.0.0.1:1/jwks";
  EXPECT_EQ(full_flow().status, 403);
  EXPECT_EQ(last_log()["fields"]["reason"], "OIDC ID token verification failed: JWKS fetch failed");
}

TEST_F(OidcFlow, CallbackRefusals) {
  Started s = start();
  const std::string target = approve(s);
  const auto q = query_of(target);
  struct Case {
    const char* name;
    std::string target;
    std::string cookie;
    int status;
    std::string body;
    std::string reason;
  };
  const std::string forged = "ombrel_pkce=" + *sign_pkce_cookie(std::string(32, 'z'),
                                                                records::PkceState{q.at("state"), "n", "v", "/", 1});
  const Case cases[] = {
      {"provider error", "/auth/callback?error=access_denied&code=x&state=y", s.cookie, 401,
       "<p>OIDC sign-in failed.</p>", "provider_error"},
      {"empty code", "/auth/callback?code=&state=y", "", 400, "missing code", "missing_code"},
      {"no state", "/auth/callback?code=x", s.cookie, 400, "missing state", "missing_state"},
      {"no cookie", target, "", 401, "login state missing", "missing_pkce_cookie"},
      {"forged cookie", target, forged, 401, "login state invalid", "invalid_pkce_cookie"},
      {"cookie without a dot", target, "ombrel_pkce=abc", 401, "login state invalid", "invalid_pkce_cookie"},
      {"other state", "/auth/callback?code=" + q.at("code") + "&state=other", s.cookie, 401, "login state expired",
       "pkce_state_mismatch_or_expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Reply reply = callback(c.target, c.cookie);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.buffered_body(), c.body);
    EXPECT_EQ(reply.headers.get_all("set-cookie").size(), 1u);
    EXPECT_EQ(last_log()["fields"]["reason"], c.reason);
  }
  EXPECT_EQ(last_log()["fields"]["provider"], "google");
  EXPECT_EQ(provider.token_requests(), 0) << "no refused callback reaches the provider";

  // Two starts in one browser: the first attempt's return fails.
  Started first = start();
  Started second = start();
  http::Reply stale = callback(approve(first), second.cookie);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.buffered_body(), "login state expired");
}

TEST_F(OidcFlow, ExpiredAttempt) {
  Started s = start();
  const std::string target = approve(s);
  auto payload = core::base64url_decode(cookie_value(s.cookie).substr(0, cookie_value(s.cookie).find('.')));
  auto attempt = json::from_text<records::PkceState>(*payload);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->next, "/tasks");
  EXPECT_EQ(attempt->exp, state->now_seconds() + 600);
  // Exactly at exp it is expired.
  attempt->exp = state->now_seconds();
  http::Reply reply = callback(target, "ombrel_pkce=" + *sign_pkce_cookie(test::kTestSecret, *attempt));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.buffered_body(), "login state expired");
}

TEST_F(OidcFlow, UnauditableSignInIsRefused) {
  recorder = [](const SignedSession&) -> asio::awaitable<bool> { co_return false; };
  http::Reply refused = full_flow();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.buffered_body(), "security audit unavailable; login denied");
  EXPECT_EQ(refused.headers.get_all("set-cookie").size(), 1u) << "no session cookie";
  EXPECT_EQ(last_log()["fields"]["reason"], "security_audit_unavailable");

  // The real ledger refuses an actor it cannot hold (an address over 256 bytes).
  recorder = api::ledger_sign_in_recorder(ledger);
  const std::string long_email = std::string(300, 'a') + "@example.com";
  state->config.allowed_emails.insert(long_email);
  Behaviour b;
  b.claim_overrides = {{"email", long_email}};
  provider.set_behaviour(b);
  EXPECT_EQ(full_flow().status, 503);

  recorder = nullptr;
  provider.set_behaviour({});
  EXPECT_EQ(full_flow().status, 503) << "without a ledger no sign-in can be audited";
}

TEST_F(OidcFlow, StartVariants) {
  state->config.oidc_discovery->authorization_endpoint = provider.issuer() + "/authorize?tenant=t1";
  Started s = start("/auth/login?next=%2F%2Fevil.example");
  EXPECT_TRUE(s.authorize_url.starts_with(provider.issuer() + "/authorize?tenant=t1&client_id="));
  auto payload = core::base64url_decode(cookie_value(s.cookie).substr(0, cookie_value(s.cookie).find('.')));
  EXPECT_EQ(json::from_text<records::PkceState>(*payload)->next, "/");

  state->config.oidc_discovery.reset();
  http::Router r = routes();
  auto request = make_request("GET", "/auth/login");
  http::Reply unconfigured = test::handle(r, request);
  EXPECT_EQ(unconfigured.status, 503);
  EXPECT_EQ(unconfigured.buffered_body(), "OIDC is not configured");

  state->config.mode = AuthMode::DevBypass;
  auto login = make_request("GET", "/auth/login?next=/x");
  EXPECT_EQ(test::handle(r, login).headers.get("location"), "/x");
  auto back = make_request("GET", "/auth/callback");
  http::Reply home = test::handle(r, back);
  EXPECT_EQ(home.status, 307);
  EXPECT_EQ(home.headers.get("location"), "/");
  EXPECT_TRUE(home.headers.get_all("set-cookie").empty());
}

TEST(OidcDiscovery, ValidationTable) {
  const std::string issuer = "https://idp.example.com";
  auto doc = [&](std::function<void(records::OidcDiscovery&)> spoil) {
    records::OidcDiscovery d{issuer, issuer + "/auth", issuer + "/token", issuer + "/jwks", {"ES256", "RS256"}};
    spoil(d);
    auto r = validate_oidc_discovery(issuer, d);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(doc([](auto&) {}), "ok");
  EXPECT_EQ(doc([&](auto& d) { d.issuer = issuer + "/"; }),
            "OIDC discovery failed: discovery issuer does not match configured issuer");
  EXPECT_EQ(doc([&](auto& d) { d.token_endpoint = "http://idp.example.com/token"; }),
            "OIDC discovery failed: token_endpoint is invalid in discovery document: token_endpoint must be https, "
            "except loopback http for local development");
  EXPECT_EQ(doc([&](auto& d) { d.authorization_endpoint = "/auth"; }),
            "OIDC discovery failed: authorization_endpoint is invalid in discovery document: authorization_endpoint "
            "must be a valid URL");
  EXPECT_EQ(doc([&](auto& d) { d.jwks_uri = "http://localhost:9/jwks"; }), "ok");
  EXPECT_EQ(doc([&](auto& d) { d.id_token_signing_alg_values_supported = {"ES256"}; }),
            "OIDC discovery failed: provider advertises no supported ID-token signing algorithm");
}

TEST(OidcDiscovery, FetchFailures) {
  test::FakeOidcProvider provider;
  http::ClientOptions options;
  auto fetch = [&](const std::string& issuer) {
    auto r = test::run_sync(fetch_oidc_discovery(issuer, options));
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(fetch(provider.issuer()), "ok");
  // Fetched without the trailing slashes, but the document must then name
  // the issuer exactly as configured.
  EXPECT_EQ(fetch(provider.issuer() + "//"),
            "OIDC discovery failed: discovery issuer does not match configured issuer");
  Behaviour b;
  b.discovery_overrides = {{"issuer", provider.issuer() + "//"}};
  provider.set_behaviour(b);
  EXPECT_EQ(fetch(provider.issuer() + "//"), "ok");

  b = {};
  b.discovery_status = 404;
  provider.set_behaviour(b);
  EXPECT_EQ(fetch(provider.issuer()), "OIDC discovery failed: HTTP status 404");
  b = {};
  b.discovery_overrides = {{"jwks_uri", nullptr}};
  provider.set_behaviour(b);
  EXPECT_TRUE(fetch(provider.issuer()).starts_with("OIDC discovery failed: missing field `jwks_uri`"));
  b = {};
  b.discovery_overrides = {{"id_token_signing_alg_values_supported", {"HS256"}}};
  provider.set_behaviour(b);
  EXPECT_EQ(fetch(provider.issuer()), "OIDC discovery failed: provider advertises no supported ID-token signing algorithm");
  b = {};
  b.discovery_body = std::string(2 * 1024 * 1024, ' ');
  provider.set_behaviour(b);
  EXPECT_EQ(fetch(provider.issuer()), "OIDC discovery failed: response body is larger than 1048576 bytes");
  EXPECT_TRUE(fetch("http://127.0.0.1:1").starts_with("OIDC discovery failed: "));
}

TEST(IdToken, ExpiryHasNoLeeway) {
  test::FakeOidcProvider provider;
  test::TempDir dir;
  AuthConfig c = test::password_config(dir);
  c.mode = AuthMode::Google;
  c.oidc_issuer = provider.issuer();
  c.oidc_client_id = provider.client_id;
  c.allowed_emails = {"operator@example.com"};
  c.oidc_discovery = records::OidcDiscovery{c.oidc_issuer, "", "", "", {"RS256"}};
  const std::int64_t now = 1'800'000'000;
  nlohmann::json claims = provider.default_claims("n1");
  claims["exp"] = now;
  const std::string token = provider.sign_token({{"alg", "RS256"}, {"kid", "test-key"}}, claims);
  auto jwt = read_id_token_header(c, token);
  ASSERT_TRUE(jwt);
  // The provider's key set, as served.
  test::HttpClient client("127.0.0.1", provider.port());
  auto jwks = json::from_text<records::Jwks>(client.get("/jwks").body);
  ASSERT_TRUE(jwks);
  EXPECT_EQ(verify_id_token(c, *jwt, *jwks, "n1", now).error().text(),
            "OIDC ID token verification failed: token expired");
  auto session = verify_id_token(c, *jwt, *jwks, "n1", now - 1);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->exp, now - 1 + c.session_ttl_seconds);
}

TEST(IdToken, SmallKeysVerifyNothing) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  const std::string message = "header.payload";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()),
            1);
  std::string signature(length, '\0');
  ASSERT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  EVP_MD_CTX_free(ctx);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  EVP_PKEY_get_bn_param(key, "e", &e);
  std::string nb(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  std::string eb(static_cast<std::size_t>(BN_num_bytes(e)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
  BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(key);
  EXPECT_FALSE(rsa_sha256_verify(nb, eb, message, signature)) << "a 1024-bit key is refused";
}

}  // namespace
}  // namespace ombrel::auth
