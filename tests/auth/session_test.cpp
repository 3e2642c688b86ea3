#include "auth/sessions/session.hpp"

#include "core/text/encoding.hpp"
#include "http/head/headers.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ombrel::auth {
namespace {

const std::string kSessionSecret(32, 's');
constexpr std::int64_t kNow = 1'800'000'000;

SignedSession sample(std::int64_t exp = kNow + 3600) {
  SignedSession s;
  s.sub = "password:operator";
  s.email = "operator@localhost";
  s.name = "Operator";
  s.provider = "password";
  s.iat = kNow - 10;
  s.exp = exp;
  return s;
}

std::string signed_value(const std::string& json, const std::string& secret = kSessionSecret) {
  const std::string payload = core::base64url_encode(json);
  return payload + "." + hmac_sha256_base64url(secret, payload);
}

http::Headers headers_of(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::Headers h;
  for (const auto& [k, v] : list) h.add(k, v);
  return h;
}

TEST(SessionCookie, SignedJsonShape) {
  SignedSession s = sample();
  s.name.reset();
  auto value = sign_session_cookie(kSessionSecret, s);
  ASSERT_TRUE(value);
  const std::string payload = value->substr(0, value->find('.'));
  EXPECT_EQ(*core::base64url_decode(payload),
            R"({"sub":"password:operator","email":"operator@localhost","name":null,"picture":null,)"
            R"("provider":"password","iat":1799999990,"exp":1800003600})");
  EXPECT_EQ(value->size() - payload.size() - 1, 43u);

  auto session = verify_session_cookie(kSessionSecret, *value, kNow);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->sub, "password:operator");
  EXPECT_EQ(session->email, "operator@localhost");
  EXPECT_EQ(session->provider, "password");
  EXPECT_FALSE(session->name);
  EXPECT_EQ(session->issued_at.seconds.time_since_epoch().count(), kNow - 10);
  EXPECT_EQ(session->expires_at.seconds.time_since_epoch().count(), kNow + 3600);
}

TEST(SessionCookie, TamperTable) {
  const std::string good = *sign_session_cookie(kSessionSecret, sample());
  const std::string payload = good.substr(0, good.find('.'));
  const std::string signature = good.substr(good.find('.') + 1);
  std::string flipped = signature;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  const std::string json = *core::base64url_decode(payload);
  // The same JSON in standard Base64 (with "+", "/" or "=") is another text.
  std::string standard = core::base64_encode(json);
  const std::string standard_value = standard + "." + hmac_sha256_base64url(kSessionSecret, standard);

  struct Case {
    const char* name;
    std::string value;
    std::int64_t now;
    bool valid;
  };
  const Case cases[] = {
      {"as signed", good, kNow, true},
      {"other secret", signed_value(json, std::string(32, 'o')), kNow, false},
      {"one signature character changed", payload + "." + flipped, kNow, false},
      {"signature cut short", payload + "." + signature.substr(0, 42), kNow, false},
      {"signature one longer", good + "A", kNow, false},
      {"no dot", payload + signature, kNow, false},
      {"a further dot", good + ".x", kNow, false},
      {"empty", "", kNow, false},
      {"standard base64 payload", standard_value, kNow, false},
      {"key order differs but signed", signed_value(R"({"exp":1800003600,"iat":1,"provider":"p","email":"e","sub":"s"})"),
       kNow, true},
      {"unknown key", signed_value(R"({"sub":"s","email":"e","provider":"p","iat":1,"exp":1800003600,"x":[1]})"), kNow,
       true},
      {"without provider", signed_value(R"({"sub":"s","email":"e","iat":1,"exp":1800003600})"), kNow, false},
      {"sub twice", signed_value(R"({"sub":"s","sub":"t","email":"e","provider":"p","iat":1,"exp":1800003600})"),
       kNow, false},
      {"exp is now", good, kNow + 3600, false},
      {"exp one second ahead", good, kNow + 3599, true},
      {"exp past the calendar", signed_value(R"({"sub":"s","email":"e","provider":"p","iat":1,"exp":9999999999999})"),
       kNow, false},
      {"not JSON", signed_value("sub=s"), kNow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_session_cookie(kSessionSecret, c.value, c.now).has_value(), c.valid);
  }
  // Without a key anyone could sign, so nothing verifies.
  EXPECT_FALSE(verify_session_cookie("", signed_value(json, ""), kNow));
}

TEST(SessionCookie, SetCookieText) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  http::Headers h;
  append_set_cookie(h, "ombrel_session", "abc.def", 43200, true, now);
  append_set_cookie(h, "ombrel_session", "", 0, false, now);
  append_set_cookie(h, "ombrel_pkce", "bad\nvalue", 600, false, now);
  const auto lines = h.get_all("set-cookie");
  ASSERT_EQ(lines.size(), 2u) << "a value with a control character is dropped";
  EXPECT_EQ(lines[0],
            "ombrel_session=abc.def; Max-Age=43200; Expires=Wed, 15 Nov 2023 10:13:20 GMT; Path=/; HttpOnly; "
            "SameSite=Lax; Secure");
  EXPECT_EQ(lines[1],
            "ombrel_session=; Max-Age=0; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Path=/; HttpOnly; SameSite=Lax");
}

TEST(SessionCookie, SecureFlag) {
  EXPECT_TRUE(is_secure_request("https://ombrel.example.com", {}));
  EXPECT_FALSE(is_secure_request("http://localhost:8080", {}));
  EXPECT_TRUE(is_secure_request("http://localhost:8080", headers_of({{"x-forwarded-proto", " https , http"}})));
  EXPECT_FALSE(is_secure_request("http://localhost:8080", headers_of({{"x-forwarded-proto", "HTTPS"}})));
  EXPECT_FALSE(is_secure_request("http://localhost:8080", headers_of({{"x-forwarded-proto", "http, https"}})));
}

TEST(SessionCookie, RequestCookie) {
  EXPECT_EQ(request_cookie(headers_of({{"cookie", "a=1; ombrel_session=first; ombrel_session=second"}}),
                           "ombrel_session"),
            "first");
  EXPECT_EQ(request_cookie(headers_of({{"cookie", "x=a=b=c"}}), "x"), "a=b=c");
  EXPECT_EQ(request_cookie(headers_of({{"cookie", "noequals; y=2"}}), "y"), "2");
  EXPECT_FALSE(request_cookie(headers_of({{"cookie", "Ombrel_session=1"}}), "ombrel_session"));
  // A malformed pair costs only itself.
  EXPECT_EQ(request_cookie(headers_of({{"cookie", "b=\xC3\xA9; a=1"}}), "a"), "1") << "a byte above 0x7E elsewhere";
  EXPECT_EQ(request_cookie(headers_of({{"cookie", "a=1; b=\x01x"}}), "a"), "1") << "a control byte elsewhere";
  EXPECT_FALSE(request_cookie(headers_of({{"cookie", "a=\xC3\xA9; b=2"}}), "a")) << "the pair itself";
  EXPECT_EQ(request_cookie(headers_of({{"cookie", "a=1"}, {"cookie", "b=2"}}), "b"), std::nullopt)
      << "only the first Cookie header";
}

TEST(SessionCookie, CsrfTokens) {
  AuthSession a;
  a.sub = "user";
  a.provider = "google";
  a.issued_at = core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(100)), 0};
  a.expires_at = core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(200)), 0};
  AuthSession b = a;
  b.issued_at = core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(101)), 0};
  const std::string ta = compute_csrf_token(kSessionSecret, a);
  EXPECT_EQ(ta.size(), 43u);
  EXPECT_EQ(ta, compute_csrf_token(kSessionSecret, a));
  EXPECT_NE(ta, compute_csrf_token(kSessionSecret, b));
  EXPECT_NE(ta, compute_csrf_token(std::string(32, 'x'), a));
  AuthSession dev1 = a;
  dev1.provider = "dev-bypass";
  AuthSession dev2 = b;
  dev2.provider = "dev-bypass";
  dev2.sub = "other";
  EXPECT_EQ(compute_csrf_token(kSessionSecret, dev1), compute_csrf_token(kSessionSecret, dev2));
}

TEST(SessionCookie, PkceStateCheck) {
  records::PkceState stored{"state-abc", "nonce", "verifier", "/", kNow + 600};
  EXPECT_TRUE(check_pkce_state(stored, "state-abc", kNow));
  auto mismatch = check_pkce_state(stored, "state-abd", kNow);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "OIDC ID token verification failed: state mismatch");
  auto expired = check_pkce_state(stored, "state-abc", kNow + 600);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, AuthError::Kind::SessionInvalid);
  records::PkceState empty{"", "n", "v", "/", kNow + 1};
  EXPECT_TRUE(check_pkce_state(empty, "", kNow));

  auto cookie = sign_pkce_cookie(kSessionSecret, stored);
  ASSERT_TRUE(cookie);
  auto read = read_pkce_cookie(kSessionSecret, *cookie);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, "state-abc");
  EXPECT_EQ(read->exp, kNow + 600);
  EXPECT_FALSE(read_pkce_cookie(std::string(32, 'o'), *cookie));
  EXPECT_FALSE(read_pkce_cookie(kSessionSecret, *cookie + "x"));
}

}  // namespace
}  // namespace ombrel::auth
