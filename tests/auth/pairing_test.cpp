// The token store (file form, loading, saving), the voice transport ticket
// table and the device credential checker in the authentication layer.

#include "auth/pairing/pairing.hpp"

#include "auth/guard/middleware.hpp"
#include "auth_fixture.hpp"
#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace ombrel::auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::handle;
using test::make_request;

MobileTokenRecord device(std::string token, std::string name = "Phone", std::uint64_t created = 100) {
  return MobileTokenRecord{std::move(token), std::move(name), created, created};
}

std::string token_of(char fill) { return std::string(kMobileTokenPrefix) + std::string(64, fill); }

std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("mobile-tokens.json.corrupt-")) out.push_back(entry.path());
  }
  return out;
}

TEST(MobileTokens, MintedTokensAreDistinctAndWellFormed) {
  const std::regex form("om_mob_[0-9a-f]{64}");
  const std::string a = mint_mobile_token();
  const std::string b = mint_mobile_token();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(MobileTokens, WrittenForm) {
  EXPECT_EQ(mobile_tokens_text({}), "{\n  \"tokens\": {}\n}");
  MobileTokenTable one;
  insert_mobile_token(one, "om_mob_k", device("om_mob_k", "Ann's \"phone\"", 7));
  EXPECT_EQ(mobile_tokens_text(one),
            "{\n  \"tokens\": {\n    \"om_mob_k\": {\n      \"token\": \"om_mob_k\",\n      \"client_name\": \"Ann's "
            "\\\"phone\\\"\",\n      \"created_at_unix\": 7,\n      \"last_used_unix\": 7\n    }\n  }\n}");
}

TEST(MobileTokens, DeviceSummaryHidesTheToken) {
  const auto summary = paired_device_summary(device(token_of('a'), "Pixel", 5));
  EXPECT_EQ(summary.dump(),
            R"({"client_name":"Pixel","created_at_unix":5,"last_used_unix":5,"token_prefix":"om_mob_aaaaaaa..."})");
  EXPECT_EQ(paired_device_summary(device("om_mob_short"))["token_prefix"], "om_mob_...");
}

// What start-up makes of each kind of token file.
TEST(MobileTokens, LoadTolerance) {
  const std::string good_record = R"({"token":"om_mob_rec","client_name":"P","created_at_unix":1,"last_used_unix":2})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keys;  // devices that authenticate afterwards
    bool moved_aside;
  };
  const Case cases[] = {
      {"written form", R"({"tokens":{"om_mob_rec":)" + good_record + "}}", {"om_mob_rec"}, false},
      {"extra keys at both levels",
       R"({"v":1,"tokens":{"om_mob_rec":{"token":"om_mob_rec","client_name":"P","created_at_unix":1,"last_used_unix":2,"x":[1]}}})",
       {"om_mob_rec"}, false},
      {"member name differs from token", R"({"tokens":{"om_mob_member":)" + good_record + "}}", {"om_mob_member"},
       false},
      {"repeated member: later wins", R"({"tokens":{"om_mob_a":)" + good_record + R"(,"om_mob_a":)" + good_record + "}}",
       {"om_mob_a"}, false},
      {"trailing white space", R"({"tokens":{}})" "\n\t ", {}, false},
      {"missing last_used_unix",
       R"({"tokens":{"om_mob_rec":{"token":"om_mob_rec","client_name":"P","created_at_unix":1}}})", {}, true},
      {"negative time",
       R"({"tokens":{"om_mob_rec":{"token":"om_mob_rec","client_name":"P","created_at_unix":-1,"last_used_unix":2}}})",
       {}, true},
      {"fractional time",
       R"({"tokens":{"om_mob_rec":{"token":"om_mob_rec","client_name":"P","created_at_unix":1.5,"last_used_unix":2}}})",
       {}, true},
      {"trailing text", R"({"tokens":{}} x)", {}, true},
      {"no tokens key", R"({})", {}, true},
      {"tokens twice", R"({"tokens":{},"tokens":{}})", {}, true},
      {"not JSON", "garbage", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.write("mobile-tokens.json", c.text);
    auto state = load_mobile_tokens(dir.path(), core::real_clock());
    EXPECT_EQ(state->token_count(), c.keys.size());
    for (const std::string& key : c.keys) {
      auto found = lookup_mobile_token(*state, key);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->token, "om_mob_rec");
      EXPECT_EQ(paired_device_summary(*found)["token_prefix"], "om_mob_...");
    }
    const auto copies = corrupt_copies(dir.path());
    if (c.moved_aside) {
      EXPECT_FALSE(fs::exists(file));
      ASSERT_EQ(copies.size(), 1u);
      std::ifstream in(copies.front());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << "kept byte for byte";
      // A later save cannot destroy what the unusable file held.
      ASSERT_TRUE(state->add_token_and_persist(device(token_of('b'))));
      EXPECT_EQ(corrupt_copies(dir.path()).size(), 1u);
    } else {
      EXPECT_TRUE(fs::exists(file));
      EXPECT_TRUE(copies.empty());
    }
  }
}

TEST(MobileTokens, MissingFileAndFirstSave) {
  test::TempDir dir;
  const fs::path data = dir.path() / "not" / "yet";
  core::ManualClock clock;
  auto state = load_mobile_tokens(data, clock);
  EXPECT_EQ(state->token_count(), 0u);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());

  ASSERT_TRUE(state->add_token_and_persist(device(token_of('c'), "Phone", 10)));
  struct stat st{};
  ASSERT_EQ(::stat((data / "mobile-tokens.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A lookup moves last use in memory only; a restart goes back to the file.
  clock.advance(std::chrono::hours(1));
  auto used = lookup_mobile_token(*state, token_of('c'));
  ASSERT_TRUE(used);
  EXPECT_EQ(used->last_used_unix, state->now_unix());
  auto reloaded = load_mobile_tokens(data, clock);
  auto stored = lookup_mobile_token(*reloaded, token_of('c'));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->created_at_unix, 10u);
  EXPECT_FALSE(lookup_mobile_token(*reloaded, "").has_value());
  EXPECT_FALSE(lookup_mobile_token(*reloaded, token_of('c').substr(1)).has_value());
}

TEST(MobileTokens, FailedSavesRollBack) {
  test::TempDir dir;
  // The data "folder" is a file: every save fails.
  const fs::path blocked = dir.write("blocked", "x");
  auto state = load_mobile_tokens(blocked, core::real_clock());
  EXPECT_FALSE(state->add_token_and_persist(device(token_of('d'))));
  EXPECT_EQ(state->token_count(), 0u);

  state->insert_token(token_of('e'), device(token_of('e')));
  auto revoked = state->revoke_token_and_persist(token_of('e'));
  EXPECT_FALSE(revoked);
  EXPECT_TRUE(lookup_mobile_token(*state, token_of('e')).has_value()) << "still paired after a failed save";
}

TEST(MobileTokens, FaultTableThroughTheSeam) {
  // After each fault the file holds the old table or the new one, whole,
  // and the table in memory (what the caller was told) matches the file.
  struct Case {
    std::string name;
    test::FsFault fault;
    bool new_state;
  };
  const Case cases[] = {
      {"temp create", {test::FsOp::open, 2, EACCES}, false},
      {"disk full", {test::FsOp::write, 1, ENOSPC}, false},
      {"short write, then I/O error", {test::FsOp::write, 1, EIO, true}, false},
      {"flush", {test::FsOp::flush, 1, EIO}, false},
      {"rename", {test::FsOp::rename, 1, EIO}, false},
      {"folder flush", {test::FsOp::folder_flush, 1, EIO}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto state = load_mobile_tokens(dir.path(), core::real_clock());
    ASSERT_TRUE(state->add_token_and_persist(device(token_of('a'), "Old")));
    const fs::path file = dir.path() / "mobile-tokens.json";
    std::ifstream old_in(file);
    const std::string old_text((std::istreambuf_iterator<char>(old_in)), std::istreambuf_iterator<char>());

    test::FaultyFileSystem faulty;
    faulty.add(c.fault);
    core::Result<void> added;
    {
      test::ScopedFileSystem seam(faulty);
      added = state->add_token_and_persist(device(token_of('b'), "New"));
    }
    EXPECT_TRUE(faulty.all_fired());
    EXPECT_EQ(added.has_value(), c.new_state);
    EXPECT_EQ(lookup_mobile_token(*state, token_of('b')).has_value(), c.new_state);
    auto reloaded = load_mobile_tokens(dir.path(), core::real_clock());
    EXPECT_EQ(reloaded->token_count(), c.new_state ? 2u : 1u);
    EXPECT_TRUE(lookup_mobile_token(*reloaded, token_of('a')).has_value());
    if (!c.new_state) {
      std::ifstream in(file);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), old_text);
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename(), "mobile-tokens.json");
    }
  }
}

TEST(MobileTokens, RevocationChoosesOneDevice) {
  test::TempDir dir;
  auto state = load_mobile_tokens(dir.path(), core::real_clock());
  const std::string a = "om_mob_1234567aaaa";
  const std::string b = "om_mob_1234567bbbb";
  const std::string c = "om_mob_7654321cccc";
  for (const auto& t : {a, b, c}) state->insert_token(t, device(t));
  struct Case {
    const char* name;
    std::string token;
    bool revoked;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"just the scheme prefix", "om_mob_", false},
      {"dots only", "...", false},
      {"shorter than the displayed prefix", "om_mob_765432...", false},
      {"displayed prefix shared by two devices", "om_mob_1234567...", false},
      {"displayed prefix of one device", "om_mob_7654321...", true},
      {"gone now", "om_mob_7654321...", false},
      {"longer prefix with blanks", " om_mob_1234567a ..", true},
      {"exact token", b, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = state->revoke_token_and_persist(c.token);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.revoked);
  }
  EXPECT_EQ(state->token_count(), 0u);
  auto reloaded = load_mobile_tokens(dir.path(), core::real_clock());
  EXPECT_EQ(reloaded->token_count(), 0u) << "revocations reached the file";
}

class VoiceTickets : public ::testing::Test {
 protected:
  test::TempDir dir;
  core::ManualClock clock;
  std::shared_ptr<PairingState> state = load_mobile_tokens(dir.path(), clock);
  const std::string phone = token_of('1');
  const std::string path = "/api/collection/voice/sessions/6f1c2a9e-7d3b-4c8a-9e2f-0a1b2c3d4e5f/transport";

  void SetUp() override { state->insert_token(phone, device(phone)); }
  bool admits(const std::string& ticket, std::string_view on) {
    return authenticate_subprotocol_token(*state, ticket, on).has_value();
  }
};

TEST_F(VoiceTickets, SingleUseBoundToPathAndTime) {
  auto ticket = state->issue_ticket(phone, path);
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(std::regex_match(*ticket, std::regex("om_mob_[0-9a-f]{64}")));
  EXPECT_NE(*ticket, phone);
  auto record = authenticate_subprotocol_token(*state, *ticket, path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->token, phone);
  EXPECT_FALSE(admits(*ticket, path)) << "reused";

  auto other = state->issue_ticket(phone, path);
  EXPECT_FALSE(admits(*other, "/api/collection/voice/sessions/00000000-0000-4000-8000-000000000000/transport"));
  EXPECT_FALSE(admits(*other, path)) << "spent by the failed attempt";

  auto late = state->issue_ticket(phone, path);
  clock.advance(std::chrono::seconds(30));
  EXPECT_FALSE(admits(*late, path));

  auto upper = state->issue_ticket(phone, "/api/collection/voice/sessions/6F1C2A9E-7D3B-4C8A-9E2F-0A1B2C3D4E5F/transport");
  EXPECT_FALSE(admits(*upper, path)) << "the id is bound as written";
}

TEST_F(VoiceTickets, ReplacementRevocationAndLimit) {
  auto first = state->issue_ticket(phone, path);
  auto second = state->issue_ticket(phone, path);
  EXPECT_FALSE(admits(*first, path)) << "replaced by the device's next ticket";
  ASSERT_TRUE(state->revoke_token_and_persist(phone));
  EXPECT_FALSE(admits(*second, path)) << "device revoked after issue";

  // 64 devices hold a live ticket each: the next device is refused until
  // they expire.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(state->issue_ticket("device-" + std::to_string(i), path)) << i;
  EXPECT_FALSE(state->issue_ticket("device-64", path));
  EXPECT_TRUE(state->issue_ticket("device-3", path)) << "a holder replaces its own ticket";
  clock.advance(std::chrono::seconds(31));
  EXPECT_TRUE(state->issue_ticket("device-64", path));
}

// Echoes who was admitted and what the inner layers see.
asio::awaitable<http::Reply> whoami_route(http::Request& request) {
  std::string text;
  if (const AuthSession* s = request.extension<AuthSession>()) {
    text = s->sub + " " + s->email + " " + s->provider + " " + s->name.value_or("-");
    text += " " + std::to_string((s->expires_at.seconds - s->issued_at.seconds).count());
  }
  if (request.extension<MobileBearerAuth>()) text += " +bearer";
  if (auto protocols = request.headers.get("sec-websocket-protocol")) text += " proto=[" + std::string(*protocols) + "]";
  co_return http::text_reply(200, text);
}

class DeviceCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    state->pairing = load_mobile_tokens(dir.path() / "data", clock);
    state->pairing->insert_token(phone, device(phone, "Pixel"));
    state->pairing->insert_token(tablet, device(tablet, "Tablet"));
    state->credential_checkers.push_back(mobile_credential_checker(*state));
    app.get(std::string(kVoiceTransportRoute), &whoami_route, kVoiceTransportRouteTraits);
    app.post(std::string(kVoiceTransportRoute), &whoami_route);
    app.get("/api/things", &whoami_route);
    app.post("/api/things", &whoami_route);
    app.route_layer(csrf_guard(state));
    app.route_layer(authenticate_request(state));
  }
  std::string ticket_for(const std::string& token, const std::string& on) {
    return std::string(kMobileAuthProtocolPrefix) + *state->pairing->issue_ticket(token, on);
  }
  std::string who(const std::string& token, const std::string& name) {
    return "mobile:" + core::sha256_hex(token) + " operator " + std::string(kMobileSessionProvider) + " " + name +
           " 31536000 +bearer";
  }

  test::TempDir dir;
  core::ManualClock clock;
  std::shared_ptr<AuthState> state = std::make_shared<AuthState>(test::password_config(dir), clock);
  http::Router app;
  const std::string phone = token_of('p');
  const std::string tablet = token_of('t');
  const std::string call = "/api/collection/voice/sessions/6f1c2a9e-7d3b-4c8a-9e2f-0a1b2c3d4e5f/transport";
};

TEST_F(DeviceCredentials, BearerToken) {
  struct Case {
    const char* name;
    std::string method;
    std::string authorization;
    int status;
    std::string body;
  };
  const std::string denied = R"({"error":"authentication required"})";
  const Case cases[] = {
      {"bearer", "GET", "Bearer " + phone, 200, who(phone, "Pixel")},
      {"surrounding blanks trimmed", "GET", "Bearer  " + phone + " \t", 200, who(phone, "Pixel")},
      {"unsafe method without CSRF token", "POST", "Bearer " + tablet, 200, who(tablet, "Tablet")},
      {"lower-case scheme", "GET", "bearer " + phone, 401, denied},
      {"no space", "GET", "Bearer" + phone, 401, denied},
      {"unknown token", "GET", "Bearer " + token_of('x'), 401, denied},
      {"non-ASCII byte", "GET", "Bearer " + phone + "\xC3\xA9", 401, denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = make_request(c.method, "/api/things", {{"authorization", c.authorization}});
    http::Reply reply = handle(app, request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.buffered_body(), c.body);
  }
}

TEST_F(DeviceCredentials, VoiceTransportTicket) {
  const std::string app_origin = "ombrel://app";
  {
    SCOPED_TRACE("ticket alone, with another protocol kept");
    auto request = make_request("GET", call, {{"origin", app_origin},
                                              {"sec-websocket-protocol", "om-voice.v1, " + ticket_for(tablet, call)}});
    http::Reply reply = handle(app, request);
    EXPECT_EQ(reply.buffered_body(), who(tablet, "Tablet") + " proto=[om-voice.v1]");
  }
  {
    SCOPED_TRACE("bearer and ticket: the bearer's device, the ticket spent and hidden");
    const std::string entry = ticket_for(tablet, call);
    auto request = make_request(
        "GET", call, {{"origin", app_origin}, {"authorization", "Bearer " + phone}, {"sec-websocket-protocol", entry}});
    EXPECT_EQ(handle(app, request).buffered_body(), who(phone, "Pixel") + " proto=[]");
    EXPECT_FALSE(state->pairing->take_ticket(entry.substr(kMobileAuthProtocolPrefix.size())));
  }
  struct Ignored {
    const char* name;
    std::string method;
    std::string target;
    std::string origin;
  };
  const Ignored ignored[] = {
      {"another route", "GET", "/api/things", app_origin},
      {"not GET", "POST", call, app_origin},
      {"browser origin", "GET", call, "http://localhost:8080"},
      {"no origin", "GET", call, ""},
  };
  for (const Ignored& c : ignored) {
    SCOPED_TRACE(c.name);
    const std::string entry = ticket_for(tablet, c.target == call ? call : c.target);
    auto request = make_request(c.method, c.target, {{"sec-websocket-protocol", entry}});
    if (!c.origin.empty()) request.headers.add("origin", c.origin);
    EXPECT_NE(handle(app, request).status, 200);
    EXPECT_TRUE(state->pairing->take_ticket(entry.substr(kMobileAuthProtocolPrefix.size())))
        << "an ignored ticket is not spent";
  }
  {
    SCOPED_TRACE("only the first ticket entry counts");
    const std::string good = ticket_for(tablet, call);
    auto request = make_request(
        "GET", call, {{"origin", app_origin}, {"sec-websocket-protocol", "om-mobile-auth.om_mob_bad, " + good}});
    EXPECT_EQ(handle(app, request).status, 401);
  }
}

TEST(MobileSessionEmail, DefaultWithoutAllowedEmails) {
  test::TempDir dir;
  AuthConfig config = test::password_config(dir);
  config.allowed_emails.clear();
  auto state = test::make_state(config, ombrel::core::real_clock());
  state->pairing = load_mobile_tokens(dir.path(), core::real_clock());
  state->pairing->insert_token(token_of('q'), device(token_of('q')));
  auto check = mobile_credential_checker(*state);
  auto request = make_request("GET", "/api/things", {{"authorization", "Bearer " + token_of('q')}});
  auto session = test::run_sync(check(request));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->email, kMobileSessionDefaultEmail);
}

}  // namespace
}  // namespace ombrel::auth
