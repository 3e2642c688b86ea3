// The pairing routes: the device-code flow, the devices list and revocation,
// and the voice transport ticket route, driven with a manual clock.

#include "auth/pairing/pairing_routes.hpp"

#include "auth_fixture.hpp"
#include "http/client/client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <set>

namespace ombrel::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::make_request;

constexpr std::string_view kVerifier = "device-verifier-0123456789";

struct Answer {
  int status = 0;
  json body;
  http::Reply reply;
};

class PairingRoutes : public ::testing::Test {
 protected:
  void SetUp() override { reset_routes(); }

  void reset_routes() {
    router = http::Router();
    register_public_pairing_routes(router, state);
    register_pairing_routes(router, state);
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& ip = "127.0.0.1") {
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    auto request = make_request(method, target, std::move(headers), body);
    request.remote_ip = ip;
    Answer a;
    a.reply = test::handle(router, request);
    a.status = a.reply.status;
    const std::string_view text = a.reply.buffered_body();
    a.body = json::parse(text.empty() ? std::string_view("null") : text, nullptr, false);
    return a;
  }
  Answer post(const std::string& target, const json& body, const std::string& ip = "127.0.0.1") {
    return call("POST", target, body.dump(), {}, ip);
  }

  struct Started {
    std::string id;
    std::string code;
  };
  Started initiate(const std::string& name = "Phone", const std::string& ip = "127.0.0.1") {
    Answer a = post("/api/pairing/initiate", {{"client_name", name}, {"verifier", kVerifier}}, ip);
    EXPECT_EQ(a.status, 200) << a.body;
    return {a.body.value("pairing_id", ""), a.body.value("user_code", "")};
  }
  Answer poll(const Started& s, std::string_view verifier = kVerifier) {
    return post("/api/pairing/poll", {{"pairing_id", s.id}, {"verifier", verifier}});
  }
  Answer approve(const Started& s) {
    return post("/api/pairing/approve", {{"pairing_id", s.id}, {"user_code", s.code}});
  }
  Answer deny(const Started& s) { return post("/api/pairing/deny", {{"pairing_id", s.id}, {"user_code", s.code}}); }
  Answer check(const std::string& code) {
    return call("GET", "/api/pairing/check-code?code=" + http::form_urlencode(code));
  }

  test::TempDir dir;
  core::ManualClock clock;
  std::shared_ptr<AuthState> state = [this] {
    auto s = std::make_shared<AuthState>(test::password_config(dir), clock);
    s->pairing = load_mobile_tokens(dir.path() / "data", clock);
    return s;
  }();
  http::Router router;
};

TEST_F(PairingRoutes, InitiateChecksVerifierAndName) {
  const std::string e9 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 9 x "é"
  const std::string smile = "\xF0\x9F\x99\x82";
  struct Case {
    const char* name;
    std::string verifier;
    bool accepted;
  };
  const Case verifiers[] = {
      {"15 with non-ASCII", e9 + "abcdef", false},
      {"16 with non-ASCII", e9 + "abcdefg", true},
      {"16 after trimming", " \t\xE3\x80\x80" + e9 + "abcdefg\xC2\xA0 ", true},
      {"128", std::string(127, 'v') + smile, true},
      {"129", std::string(128, 'v') + smile, false},
      {"blank", "                    ", false},
  };
  for (const Case& c : verifiers) {
    SCOPED_TRACE(c.name);
    Answer a = post("/api/pairing/initiate", {{"verifier", c.verifier}});
    if (c.accepted) {
      EXPECT_EQ(a.status, 200);
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, json({{"error", "verifier must be between 16 and 128 characters"}}));
    }
  }

  // The verifier is stored trimmed: the poll must send it without blanks.
  Answer a = post("/api/pairing/initiate", {{"verifier", "  " + std::string(kVerifier) + " "}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["expires_in"], 300);
  EXPECT_EQ(a.body["interval"], 2);
  const std::string code = a.body["user_code"];
  EXPECT_TRUE(std::regex_match(code, std::regex("[BCDFGHJ-NP-TV-Z2-9]{4}-[BCDFGHJ-NP-TV-Z2-9]{4}"))) << code;
  EXPECT_EQ(a.body["verification_uri"], "/pair?code=" + code);
  EXPECT_TRUE(std::regex_match(std::string(a.body["pairing_id"]),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(std::string(a.reply.buffered_body()).find("verifier"), std::string::npos);
  const Started s{a.body["pairing_id"], code};
  EXPECT_EQ(poll(s, "  " + std::string(kVerifier) + " ").body["error"], "invalid device verifier");
  EXPECT_EQ(poll(s).status, 202);

  struct Name {
    const char* name;
    json given;
    std::string shown;
  };
  const Name names[] = {
      {"absent", nullptr, "Mobile Device"},
      {"blank", " \t ", "Mobile Device"},
      {"trimmed", "  Ann's phone ", "Ann's phone"},
      {"100 characters keep 64", std::string(63, 'n') + smile + std::string(36, 'x'), std::string(63, 'n') + smile},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    json body = {{"verifier", kVerifier}};
    if (!n.given.is_null()) body["client_name"] = n.given;
    Answer started = post("/api/pairing/initiate", body);
    ASSERT_EQ(started.status, 200);
    EXPECT_EQ(check(started.body["user_code"]).body["client_name"], n.shown);
  }
}

TEST(PairingCodes, Normalisation) {
  EXPECT_EQ(normalize_user_code("bcdf-2345"), "BCDF2345");
  EXPECT_EQ(normalize_user_code(" b c d f 2\t3-4_5 "), "BCDF2345");
  EXPECT_EQ(normalize_user_code("\xC3\xA9x\xF0\x9F\x99\x82y!"), "XY");
  EXPECT_EQ(normalize_user_code(""), "");
  for (int i = 0; i < 50; ++i) {
    const std::string code = generate_user_code();
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(normalize_user_code(code).size(), 8u);
    for (char c : normalize_user_code(code)) EXPECT_NE(kUserCodeAlphabet.find(c), std::string_view::npos) << code;
  }
}

// Every route against every state a request can be in.
TEST_F(PairingRoutes, LifecycleTable) {
  enum class From { Pending, Approved, Denied, Expired };
  enum class Action { Poll, Approve, Deny, Check };
  struct Case {
    From from;
    Action action;
    int status;
    json body;  // "$id" and "$token" stand for the request's values
  };
  const json not_pending = {{"error", "pairing request is no longer pending"}};
  const json not_found = {{"error", "pairing request not found or expired"}};
  const json invalid = {{"valid", false}};
  const Case cases[] = {
      {From::Pending, Action::Poll, 202, {{"status", "pending"}}},
      {From::Pending, Action::Approve, 200, {{"approved", true}, {"client_name", "Phone"}}},
      {From::Pending, Action::Deny, 200, {{"denied", true}}},
      {From::Pending, Action::Check, 200,
       {{"client_name", "Phone"}, {"expires_in", 299}, {"pairing_id", "$id"}, {"valid", true}}},
      {From::Approved, Action::Poll, 200, {{"status", "approved"}, {"token", "$token"}}},
      {From::Approved, Action::Approve, 400, not_pending},
      {From::Approved, Action::Deny, 400, not_pending},
      {From::Approved, Action::Check, 200, invalid},
      {From::Denied, Action::Poll, 403, {{"error", "pairing request was denied by operator"}, {"status", "error"}}},
      {From::Denied, Action::Approve, 400, not_pending},
      {From::Denied, Action::Deny, 400, not_pending},
      {From::Denied, Action::Check, 200, invalid},
      {From::Expired, Action::Poll, 410, {{"error", "pairing request not found or expired"}, {"status", "error"}}},
      {From::Expired, Action::Approve, 400, not_found},
      {From::Expired, Action::Deny, 400, not_found},
      {From::Expired, Action::Check, 200, invalid},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << static_cast<int>(c.from) << " action " << static_cast<int>(c.action));
    const Started s = initiate("Phone", "10.0.0." + std::to_string(++n));
    if (c.from == From::Approved) ASSERT_EQ(approve(s).status, 200);
    if (c.from == From::Denied) ASSERT_EQ(deny(s).status, 200);
    clock.advance(c.from == From::Expired ? kPairingLifetime : std::chrono::milliseconds(500));
    const std::size_t devices_before = state->pairing->token_count();
    Answer a;
    switch (c.action) {
      case Action::Poll:
        a = poll(s);
        break;
      case Action::Approve:
        a = approve(s);
        break;
      case Action::Deny:
        a = deny(s);
        break;
      case Action::Check:
        a = check(s.code);
        break;
    }
    EXPECT_EQ(a.status, c.status);
    json expected = c.body;
    if (expected.contains("pairing_id")) expected["pairing_id"] = s.id;
    if (expected.contains("token")) {
      ASSERT_TRUE(a.body.contains("token"));
      const std::string token = a.body["token"];
      EXPECT_TRUE(lookup_mobile_token(*state->pairing, token).has_value()) << "the delivered token is paired";
      expected["token"] = token;
      EXPECT_EQ(a.reply.headers.get("cache-control"), "no-store");
      EXPECT_TRUE(a.reply.credential_egress);
    } else {
      EXPECT_FALSE(a.reply.credential_egress);
    }
    EXPECT_EQ(a.body, expected);
    const bool approved_now = c.from == From::Pending && c.action == Action::Approve;
    EXPECT_EQ(state->pairing->token_count(), devices_before + (approved_now ? 1 : 0));
  }
}

TEST_F(PairingRoutes, OperatorCodeSpellingsAndMismatch) {
  const Started s = initiate();
  std::string lower = s.code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string spaced = " " + s.code.substr(0, 2) + " " + s.code.substr(2, 2) + s.code.substr(5) + " ";
  for (const std::string& spelling : {lower, lower.substr(0, 4) + lower.substr(5), spaced}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(check(spelling).body["valid"], true);
  }
  const std::string other = s.code == "BBBB-BBBB" ? "CCCC-CCCC" : "BBBB-BBBB";
  Answer wrong = post("/api/pairing/approve", {{"pairing_id", s.id}, {"user_code", other}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, json({{"error", "pairing code does not match"}}));
  EXPECT_EQ(post("/api/pairing/deny", {{"pairing_id", s.id}, {"user_code", other}}).body["error"],
            "pairing code does not match");
  EXPECT_EQ(post("/api/pairing/approve", {{"pairing_id", "nope"}, {"user_code", s.code}}).body["error"],
            "pairing request not found or expired");
  EXPECT_EQ(poll(s).status, 202) << "a refused approval leaves the request pending";
  EXPECT_EQ(post("/api/pairing/approve", {{"pairing_id", s.id}, {"user_code", spaced}}).status, 200);
}

TEST_F(PairingRoutes, TokenDeliveredOnceToTheRightVerifier) {
  const Started s = initiate();
  ASSERT_EQ(approve(s).status, 200);
  Answer wrong = poll(s, std::string(kVerifier) + "x");
  EXPECT_EQ(wrong.status, 410);
  EXPECT_EQ(wrong.body, json({{"error", "invalid device verifier"}, {"status", "error"}}));
  Answer right = poll(s);
  ASSERT_EQ(right.status, 200);
  Answer again = poll(s);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.body["error"], "pairing request not found or expired");
}

TEST_F(PairingRoutes, DenialAnsweredUntilExpiry) {
  const Started s = initiate();
  ASSERT_EQ(deny(s).status, 200);
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(poll(s).status, 403);
  EXPECT_EQ(poll(s).status, 403);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(poll(s).body["error"], "pairing request not found or expired");
}

TEST_F(PairingRoutes, SimultaneousPollsDeliverOnce) {
  const Started s = initiate();
  ASSERT_EQ(approve(s).status, 200);
  const std::string body = json({{"pairing_id", s.id}, {"verifier", kVerifier}}).dump();
  auto r1 = make_request("POST", "/api/pairing/poll", {{"content-type", "application/json"}}, body);
  auto r2 = make_request("POST", "/api/pairing/poll", {{"content-type", "application/json"}}, body);
  test::ContextThread t1;
  test::ContextThread t2;
  // Both polls queue behind the held tables, then run on two threads at once.
  auto held = state->pairing->pending.try_write();
  ASSERT_TRUE(held);
  auto f1 = t1.spawn(router.handle(r1));
  auto f2 = t2.spawn(router.handle(r2));
  t1.call([] {});
  t2.call([] {});
  held->unlock();
  const http::Reply a = test::get(f1);
  const http::Reply b = test::get(f2);
  std::multiset<int> statuses{a.status, b.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 410}));
}

TEST_F(PairingRoutes, InitiationIsCapped) {
  for (int i = 0; i < 10; ++i) initiate("Phone", "192.0.2.1");
  Answer over = post("/api/pairing/initiate", {{"verifier", kVerifier}}, "192.0.2.1");
  EXPECT_EQ(over.status, 429);
  EXPECT_TRUE(over.body.contains("error"));
  EXPECT_EQ(post("/api/pairing/initiate", {{"verifier", kVerifier}}, "192.0.2.2").status, 200);
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(post("/api/pairing/initiate", {{"verifier", kVerifier}}, "192.0.2.1").status, 200);

  // 12 live requests so far; fill up to 100 from other addresses.
  for (int i = 12; i < 100; ++i) initiate("Phone", "198.51.100." + std::to_string(i / 10));
  Answer full = post("/api/pairing/initiate", {{"verifier", kVerifier}}, "203.0.113.9");
  EXPECT_EQ(full.status, 429);
  clock.advance(kPairingLifetime);
  EXPECT_EQ(post("/api/pairing/initiate", {{"verifier", kVerifier}}, "203.0.113.9").status, 200)
      << "expired requests make room";
}

TEST_F(PairingRoutes, FailedSaveFailsTheApproval) {
  state->pairing = load_mobile_tokens(dir.write("not-a-folder", "x"), clock);
  reset_routes();
  const Started s = initiate();
  Answer a = approve(s);
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.contains("error"));
  EXPECT_EQ(state->pairing->token_count(), 0u);
  EXPECT_EQ(poll(s).status, 202) << "back to pending";
  EXPECT_EQ(check(s.code).body["valid"], true);

  state->pairing->insert_token("om_mob_kept", {"om_mob_kept", "Phone", 1, 1});
  Answer revoke = call("POST", "/api/pairing/revoke", "", {{"authorization", "Bearer om_mob_kept"}});
  EXPECT_EQ(revoke.status, 500);
  EXPECT_EQ(state->pairing->token_count(), 1u);
}

TEST_F(PairingRoutes, RestartKeepsTokensAndDropsPending) {
  const Started collected = initiate();
  ASSERT_EQ(approve(collected).status, 200);
  const std::string token = poll(collected).body["token"];
  const Started waiting = initiate();

  state->pairing = load_mobile_tokens(dir.path() / "data", clock);
  reset_routes();
  EXPECT_TRUE(lookup_mobile_token(*state->pairing, token).has_value());
  EXPECT_EQ(poll(waiting).status, 410);
  EXPECT_EQ(check(waiting.code).body["valid"], false);
}

TEST_F(PairingRoutes, DevicesAndRevocation) {
  EXPECT_EQ(call("GET", "/api/pairing/devices").body, json({{"devices", json::array()}}));
  const std::string a = mint_mobile_token();
  const std::string b = mint_mobile_token();
  state->pairing->insert_token(a, {a, "Pixel", 10, 11});
  state->pairing->insert_token(b, {b, "iPad", 20, 21});
  Answer list = call("GET", "/api/pairing/devices");
  ASSERT_EQ(list.body["devices"].size(), 2u);
  for (const json& d : list.body["devices"]) {
    const std::string prefix = d["token_prefix"];
    EXPECT_EQ(prefix.size(), 17u);
    EXPECT_TRUE(prefix.ends_with("..."));
  }
  const std::string raw(list.reply.buffered_body());
  EXPECT_EQ(raw.find(a), std::string::npos);
  EXPECT_EQ(raw.find(b), std::string::npos);

  const json no_token = {{"error", "no token provided"}, {"revoked", false}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    json expected;
    int status = 200;
  };
  const Case cases[] = {
      {"another scheme with a body token", {{"authorization", "Basic " + a}}, json({{"token", a}}).dump(), no_token},
      {"no header, non-JSON body", {}, "not json", nullptr, 400},
      {"no header, a token that is not text", {}, R"({"token":5})", nullptr, 422},
      {"no header, empty body", {}, "", no_token},
      {"no header, null token", {}, R"({"token":null})", no_token},
      {"device revokes itself", {{"authorization", "Bearer " + a}}, "", {{"revoked", true}}},
      {"second time", {{"authorization", "Bearer " + a}}, "", {{"revoked", false}}},
      {"operator by displayed prefix", {}, json({{"token", b.substr(0, 14) + "..."}}).dump(), {{"revoked", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer r = call("POST", "/api/pairing/revoke", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) EXPECT_EQ(r.body, c.expected);
  }
  EXPECT_EQ(call("GET", "/api/pairing/devices").body["devices"].size(), 0u);
  EXPECT_EQ(load_mobile_tokens(dir.path() / "data", clock)->token_count(), 0u) << "a revoked device stays revoked";
}

TEST_F(PairingRoutes, VoiceTransportTicketRoute) {
  const std::string phone = mint_mobile_token();
  state->pairing->insert_token(phone, {phone, "Pixel", 1, 1});
  const std::string id = "6F1C2A9E-7D3B-4C8A-9E2F-0A1B2C3D4E5F";
  const std::string route = "/api/collection/voice/sessions/" + id + "/mobile-transport-auth";
  const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + phone};

  for (const char* bad : {"not-a-uuid", "6f1c2a9e7d3b4c8a9e2f0a1b2c3d4e5", "(6f1c2a9e-7d3b-4c8a-9e2f-0a1b2c3d4e5f)"}) {
    EXPECT_EQ(call("POST", std::string("/api/collection/voice/sessions/") + bad + "/mobile-transport-auth", "",
                   {bearer})
                  .status,
              400)
        << bad;
  }
  for (const char* good : {"6f1c2a9e7d3b4c8a9e2f0a1b2c3d4e5f", "{6f1c2a9e-7d3b-4c8a-9e2f-0a1b2c3d4e5f}",
                           "urn:uuid:6f1c2a9e-7d3b-4c8a-9e2f-0a1b2c3d4e5f"}) {
    EXPECT_TRUE(is_uuid_text(good)) << good;
  }
  EXPECT_EQ(call("POST", route).status, 401);
  EXPECT_EQ(call("POST", route, "", {{"authorization", "Bearer " + mint_mobile_token()}}).status, 401);

  Answer issued = call("POST", route, "", {bearer});
  ASSERT_EQ(issued.status, 200);
  EXPECT_EQ(issued.reply.content_type(), kVoiceCredentialContentType);
  EXPECT_EQ(issued.reply.headers.get("cache-control"), "no-store");
  ASSERT_EQ(issued.body.size(), 1u);
  const std::string ticket = issued.body["ticket"];
  const std::string lower = "/api/collection/voice/sessions/6f1c2a9e-7d3b-4c8a-9e2f-0a1b2c3d4e5f/transport";
  EXPECT_FALSE(authenticate_subprotocol_token(*state->pairing, ticket, lower)) << "bound to the id as written";

  // 64 other devices fill the table; the next request is refused.
  ASSERT_EQ(call("POST", route, "", {bearer}).status, 200);
  for (int i = 0; i < 63; ++i) {
    const std::string other = mint_mobile_token();
    state->pairing->insert_token(other, {other, "x", 1, 1});
    ASSERT_EQ(call("POST", route, "", {{"authorization", "Bearer " + other}}).status, 200);
  }
  const std::string last = mint_mobile_token();
  state->pairing->insert_token(last, {last, "x", 1, 1});
  EXPECT_EQ(call("POST", route, "", {{"authorization", "Bearer " + last}}).status, 401);
  clock.advance(kVoiceTicketLifetime);
  EXPECT_EQ(call("POST", route, "", {{"authorization", "Bearer " + last}}).status, 200);
}

}  // namespace
}  // namespace ombrel::auth
