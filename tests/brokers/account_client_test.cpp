// The account broker client end to end against the fake owner: what it
// sends, how it judges the challenge and every response frame, and the
// reply it assembles or the failure text it gives the gate.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <cstdio>

#include "account_fixture.hpp"
#include "brokers/protocol.hpp"
#include "redaction/json_redaction.hpp"

namespace ombrel::brokers {
namespace {

using namespace account_test;

std::string header(const http::Reply& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : std::string("(absent)");
}

class AccountClient : public AccountFixture {};

TEST_F(AccountClient, RelaysTheSignedRequestAndSanitisesTheJsonReply) {
  start_owner({{"frames", answer(200, "application/json", {R"({"note":"hi",)", R"("password":"hunter2"})"})}});
  Call call;
  call.method = "POST";
  call.path = "/api/notes/caf\xc3\xa9?q=a/b";
  call.capability = "account.notes.control";
  call.body = std::string("{\"x\":\"\x01\"}") + std::string(70'000, 'b');
  auto result = forward(call);
  const auto* reply = buffered(result);
  ASSERT_NE(reply, nullptr) << (result ? "" : result.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(header(*reply, "cache-control"), "no-store");
  EXPECT_EQ(header(*reply, "content-type"), "application/json");
  const auto value = Json::parse(reply->buffered_body());
  EXPECT_EQ(value["note"], "hi");
  EXPECT_NE(value["password"], "hunter2");

  const Json verdict = owner_verdict();
  EXPECT_EQ(verdict["verdict"], "ok");
  EXPECT_EQ(verdict["request"]["identity"], "oidc:ana");
  EXPECT_EQ(verdict["request"]["principal"], "user:ana");
  EXPECT_EQ(verdict["request"]["capability"], "account.notes.control");
  EXPECT_EQ(verdict["request"]["method"], "POST");
  EXPECT_EQ(verdict["request"]["path"], call.path);
  EXPECT_EQ(verdict["request"]["body_base64"],
            "(" + std::to_string(core::base64_encoded_size(call.body.size())) + " characters)");
}

TEST_F(AccountClient, SignedRequestMatchesTheProtocolsOwnEncoding) {
  // The one-buffer encoding must be byte for byte what the record codec and
  // the owner's check agree on.
  const std::string body = "{\"a\":\"\xc3\xa9/\\u0001\"}";
  const SignedRequestParts parts{kAccountKey, "Q2hhbGxlbmdl", "5e9c7a64-9d1a-4a5e-8f0e-3c1d2b4a6f70", 1'700'000'000,
                                 "oidc:\"ana\"", "user:ana\n", "account.notes.read", "GET", "/api/x?y=\x01", body};
  auto encoded = encode_signed_request(parts);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), signed_request_size(parts));

  records::WireRequest r;
  r.version = 2;
  r.request_id = std::string(parts.request_id);
  r.timestamp = parts.timestamp;
  r.identity = parts.identity;
  r.principal = parts.principal;
  r.capability = parts.capability;
  r.method = parts.method;
  r.path = parts.path;
  r.body_base64 = core::base64_encode(body);
  r.mac = records::sign_broker_array(kAccountKey, records::wire_request_mac_array(r, parts.challenge));
  EXPECT_EQ(*encoded, encode_wire_request(r));
}

struct BufferedCase {
  const char* name;
  Json frames;
  std::string failure;  // empty: a reply
  int status;
  std::string body;  // exact reply body
  std::string content_type;
};

Json data_frame(const std::string& payload) { return {{"type", "data"}, {"payload", payload}}; }

BufferedCase fails(const char* name, Json frames, std::string failure) {
  return {name, std::move(frames), std::move(failure), 0, "", ""};
}

BufferedCase replies(const char* name, Json frames, int status, std::string body,
                     std::string content_type = "application/json") {
  return {name, std::move(frames), "", status, std::move(body), std::move(content_type)};
}

TEST_F(AccountClient, JudgesEveryBufferedAnswer) {
  const std::string generic = std::string(kAccountRequestFailedBody);
  ASSERT_EQ(redaction::sanitize_json_text_for_display(generic), std::optional<std::string>(generic));
  const Json start200 = {{"type", "start"}, {"status", 200}, {"content_type", "application/json"}};
  const Json end = {{"type", "end"}};
  const std::vector<BufferedCase> cases = {
      replies("owner 404 with JSON", answer(404, "application/json", {R"({"detail":"secret"})"}), 404, generic),
      replies("owner 500 with JSON", answer(500, "application/json", {"[]"}), 500, generic),
      fails("owner 404 without JSON", answer(404, "application/json", {"not found"}), "invalid JSON response"),
      fails("empty body", answer(200, "application/json", {}), "invalid JSON response"),
      replies("204 empty", answer(204, "application/json", {}), 204, "", "(absent)"),
      replies("202 empty", answer(202, "application/json", {}), 202, "", "(absent)"),
      fails("202 as text", answer(202, "text/plain", {}), "non-JSON account response refused"),
      fails("204 with one byte", answer(204, "application/json", {"x"}), "empty response status carried a body"),
      replies("mixed-case JSON type", answer(200, "Application/JSON; charset=utf-8", {"[1,", "2]"}), 200, "[1,2]"),
      replies("secret member masked", answer(200, "application/json", {R"({"token":"abc"})"}), 200,
              R"({"token":"[REDACTED]"})"),
      replies("spaces and member order", answer(201, "application/json", {R"({ "b": 1, "a": [ ] })"}), 201,
              R"({"a":[],"b":1})"),
      fails("text answer", answer(200, "text/html", {"{}"}), "non-JSON account response refused"),
      fails("status 99", answer(99, "application/json", {"{}"}), "invalid status"),
      fails("status 1000", answer(1000, "application/json", {"{}"}), "invalid status"),
      replies("status 999", answer(999, "application/json", {"{}"}), 999, "{}"),
      fails(
          "start with payload",
          Json::array({{{"type", "start"}, {"status", 200}, {"content_type", "application/json"}, {"payload", "{}"}}}),
          "invalid start frame"),
      fails("start without status",
            Json::array({{{"type", "start"}, {"content_type", "application/json"}, {"leave_out_nulls", true}}}),
            "invalid start frame"),
      fails("data first", Json::array({data_frame("{}")}), "invalid start frame"),
      fails("owner hangs up", Json::array({start200}), "unexpected end of file"),
      fails("bad MAC", Json::array({start200, {{"type", "data"}, {"payload", "{}"}, {"bad_mac", true}}, end}),
            "frame authentication failed"),
      fails("skipped sequence", Json::array({start200, {{"type", "data"}, {"payload", "{}"}, {"sequence", 2}}, end}),
            "response request/sequence mismatch"),
      fails("oversized frame", Json::array({start200, {{"oversized", 393'217}}}), "frame size"),
      fails("error frame", Json::array({start200, {{"type", "error"}, {"payload", "stream limit"}}}),
            "authenticated owner error"),
      fails("second start", Json::array({start200, start200}), "invalid frame order/type"),
      fails("data with a status", Json::array({start200, {{"type", "data"}, {"status", 200}, {"payload", "{}"}}, end}),
            "invalid data frame"),
      fails("payload not Base64", Json::array({start200, {{"type", "data"}, {"payload_base64_raw", "e30"}}, end}),
            "payload base64"),
      fails("end with payload", Json::array({start200, {{"type", "end"}, {"payload", "x"}}}), "invalid end frame"),
      fails("unsolicited 101", answer(101, "application/vnd.om.owner-voice", {}), "unsolicited owner voice upgrade"),
      fails("101 of another type", answer(101, "application/json", {}), "invalid owner voice upgrade"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catch_up();
    std::filesystem::remove(socket_path);
    start_owner({{"frames", c.frames}});
    auto result = forward({});
    if (!c.failure.empty()) {
      ASSERT_FALSE(result) << "expected " << c.failure;
      EXPECT_EQ(result.error(), c.failure);
    } else {
      const auto* reply = buffered(result);
      ASSERT_NE(reply, nullptr) << (result ? "not buffered" : result.error());
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->buffered_body(), c.body);
      EXPECT_EQ(header(*reply, "cache-control"), "no-store");
      EXPECT_EQ(header(*reply, "content-type"), c.content_type);
      // The reply boundary's pass is skipped only for a body that is its own
      // display form: the fixed failure body, or a body the sanitiser gave
      // back as the owner sent it.
      std::string sent;
      for (const auto& frame : c.frames) {
        if (frame.value("type", "") == "data") sent += frame.value("payload", "");
      }
      const bool own_form = c.body == generic || (c.status != 202 && c.status != 204 && sent == c.body);
      EXPECT_EQ(reply->display_sanitized, own_form);
      if (reply->display_sanitized) {
        EXPECT_EQ(redaction::sanitize_json_text_for_display(c.body), std::optional<std::string>(c.body));
      }
    }
    EXPECT_TRUE(test::wait_until([&] { return semaphore->available() == kPermits; }));
  }
}

TEST_F(AccountClient, OwnerFramesSplitAnywhereAcrossReadsGiveTheSameReply) {
  // The challenge and the response frames arrive in pieces that cut
  // prefixes and bodies anywhere, or several frames in one piece: the reply
  // is the same.
  const Json frames = answer(200, "application/json", {"[1,", "\"two\",", "{\"c\":3}]"});
  for (const int cut : {1, 3, 11, 4096}) {
    SCOPED_TRACE(cut);
    catch_up();
    std::filesystem::remove(socket_path);
    start_owner({{"frames", frames}, {"cut", cut}, {"challenge_cut", cut}});
    auto result = forward({});
    const auto* reply = buffered(result);
    ASSERT_NE(reply, nullptr) << (result ? "not buffered" : result.error());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->buffered_body(), R"([1,"two",{"c":3}])");
    EXPECT_TRUE(test::wait_until([&] { return semaphore->available() == kPermits; }));
  }
}

TEST_F(AccountClient, ChallengeMustBeFreshSizedAndSigned) {
  catch_up();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  const struct {
    const char* name;
    Json script;
    std::string failure;
  } cases[] = {
      {"30 s behind", {{"challenge_timestamp", now - 30}}, ""},
      {"30 s ahead", {{"challenge_timestamp", now + 30}}, ""},
      {"31 s behind", {{"challenge_timestamp", now - 31}}, "invalid or stale challenge"},
      {"31 s ahead", {{"challenge_timestamp", now + 31}}, "invalid or stale challenge"},
      {"31-byte nonce", {{"nonce_bytes", 31}}, "invalid or stale challenge"},
      {"33-byte nonce", {{"nonce_bytes", 33}}, "invalid or stale challenge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socket_path);
    Json script = c.script;
    script["frames"] = answer(204, "application/json", {});
    start_owner(script);
    auto result = forward({});
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(owner_verdict()["verdict"], "ok");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.failure);
      // Nothing was sent after a refused challenge.
      EXPECT_EQ(owner_verdict()["detail"], "unexpected end of file");
    }
    std::filesystem::remove(log_path());
  }
}

TEST_F(AccountClient, ResponseLimitsFollowTheRoute) {
  const struct {
    const char* name;
    std::string path;
    std::size_t size;
    bool fits;
  } cases[] = {
      {"8 MiB elsewhere", "/api/notes", kAccountResponseLimit, true},
      {"one byte over 8 MiB", "/api/notes", kAccountResponseLimit + 1, false},
      {"64 MiB on messages", "/api/sessions/abc/messages", kAccountMessagesResponseLimit, true},
      {"one byte over 64 MiB", "/api/sessions/abc/messages", kAccountMessagesResponseLimit + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catch_up();
    std::filesystem::remove(socket_path);
    start_owner({{"frames",
                  {{{"type", "start"}, {"status", 200}, {"content_type", "application/json"}},
                   {{"type", "data"}, {"body", {{"json_string", c.size}}}},
                   {{"type", "end"}}}}});
    Call call;
    call.path = c.path;
    call.capability = "account.sessions.read";
    auto result = forward(call);
    if (c.fits) {
      ASSERT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "response too large");
    }
  }
  EXPECT_EQ(account_response_limit("POST", "/api/sessions/abc/messages"), kAccountResponseLimit);
  EXPECT_EQ(account_response_limit("GET", "/api/sessions/a/b/messages"), kAccountResponseLimit);
  // A query the route does not take: no contract route, the smaller limit.
  EXPECT_EQ(account_response_limit("GET", "/api/sessions/abc/messages?limit=5"), kAccountResponseLimit);
}

TEST_F(AccountClient, AtMost1024FramesFollowTheStart) {
  const Json start = {{"type", "start"}, {"status", 200}, {"content_type", "application/json"}};
  const Json first = {{"type", "data"}, {"payload", "1"}};
  const Json empty = {{"type", "data"}, {"payload", ""}};
  const struct {
    const char* name;
    int data_frames;
    std::string failure;
  } cases[] = {
      {"the 1,024th is the end", 1023, ""},
      {"the 1,024th is data", 1024, "too many response frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catch_up();
    std::filesystem::remove(socket_path);
    start_owner({{"frames", {start, first, {{"repeat", c.data_frames - 1}, {"item", empty}}, {{"type", "end"}}}}});
    auto result = forward({});
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(buffered(result)->buffered_body(), "1");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.failure);
    }
  }
}

TEST_F(AccountClient, OnlyTheCredentialRoutePassesItsAnswerUnsanitised) {
  const std::string secret = R"({"client_secret":"sk-live-0123456789abcdefghij","expires_at":1})";
  const auto credential = answer(201, std::string(kVoiceCredentialContentType), {secret});

  start_owner({{"frames", credential}});
  Call call;
  call.method = "POST";
  call.path = "/api/collection/voice/sessions/7d0b1c9e-2f35-4a57-9f61-0d3c9b2e8a41/credential";
  call.capability = "account.voice.control";
  auto result = forward(call);
  const auto* reply = buffered(result);
  ASSERT_NE(reply, nullptr) << (result ? "" : result.error());
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->buffered_body(), secret);
  EXPECT_FALSE(reply->display_sanitized);
  EXPECT_EQ(header(*reply, "content-type"), kVoiceCredentialContentType);
  EXPECT_EQ(header(*reply, "cache-control"), "no-store");

  // The same type on any other route, or in another letter case, is no JSON.
  const struct {
    const char* name;
    std::string path;
    std::string content_type;
  } refused[] = {
      {"other route", "/api/collection/voice/sessions/7d0b/other", std::string(kVoiceCredentialContentType)},
      {"letter case", call.path, "application/vnd.om.Voice-credential+json"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    catch_up();
    std::filesystem::remove(socket_path);
    start_owner({{"frames", answer(201, c.content_type, {secret})}});
    Call other = call;
    other.path = c.path;
    auto r = forward(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "non-JSON account response refused");
  }
}

TEST_F(AccountClient, VoiceUpgradeHandsOverTheConnectionAndPermit) {
  // The bytes behind the start frame are the voice relay's to read, also
  // when they come in the same piece as the start frame, or cut anywhere.
  for (const int cut : {0, 3, 4096}) {
    SCOPED_TRACE(cut);
    catch_up();
    std::filesystem::remove(socket_path);
    Json script = {{"frames",
                    {{{"type", "start"}, {"status", 101}, {"content_type", std::string(kOwnerVoiceContentType)}},
                     {{"raw", "after"}}}}};
    if (cut > 0) script["cut"] = script["challenge_cut"] = cut;
    start_owner(script);
    Call call;
    call.path = "/api/collection/voice/sessions/7d0b1c9e-2f35-4a57-9f61-0d3c9b2e8a41/transport";
    call.capability = "account.voice.control";
    call.voice = AccountVoiceUpgrade{"om-voice.v1", 1'900'000'000};
    auto result = forward(call);
    ASSERT_TRUE(result) << result.error();
    auto* hand_off = std::get_if<AccountVoiceHandOff>(&*result);
    ASSERT_NE(hand_off, nullptr);
    EXPECT_EQ(hand_off->subprotocol, "om-voice.v1");
    EXPECT_EQ(hand_off->expires_at, 1'900'000'000);
    EXPECT_EQ(semaphore->available(), kPermits - 1);
    std::string after(5, '\0');
    ctx.call([&] { boost::asio::read(hand_off->connection, boost::asio::buffer(after)); });
    EXPECT_EQ(after, "after");
    ctx.call([&] { hand_off->connection.close(); });
    hand_off->permit.release();
  }
}

TEST_F(AccountClient, StreamingRouteAnswersThatAreNoEventStream) {
  const struct {
    const char* name;
    Json frames;
    std::string failure;
    int status;
  } cases[] = {
      {"200 with JSON", answer(200, "application/json", {"{}"}), "SSE route returned unsupported content type", 0},
      {"404 with JSON", answer(404, "application/json", {"{}"}), "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catch_up();
    std::filesystem::remove(socket_path);
    start_owner({{"frames", c.frames}});
    Call call;
    call.path = "/api/tovrin/approvals/events";
    call.capability = "account.approvals.read";
    call.streaming = true;
    auto result = forward(call);
    if (!c.failure.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.failure);
    } else {
      const auto* reply = buffered(result);
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->buffered_body(), kAccountRequestFailedBody);
    }
  }
}

TEST_F(AccountClient, RequestOfTheLargestSizeIsWrittenAndOneByteMoreIsNot) {
  Call probe;
  probe.method = "POST";
  probe.capability = "account.notes.control";
  // The size without its body; the path then takes up what Base64's steps
  // of four leave over.
  const auto size_with = [&](const std::string& path, std::size_t body) {
    return signed_request_size(SignedRequestParts{kAccountKey, "", "00000000-0000-4000-8000-000000000000", 0, "oidc:ana",
                                                  "user:ana", probe.capability, probe.method, path, std::string(body, 'x')});
  };
  // The timestamp's digits differ between the probe and the call.
  const std::int64_t stamp =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  const std::size_t stamp_digits = std::to_string(stamp).size() - 1;
  const std::size_t bare = size_with("/api/notes", 0) + stamp_digits;
  const std::size_t body_bytes = (kWireRequestMaxBytes - bare) / 4 * 3;
  const std::size_t pad = kWireRequestMaxBytes - size_with("/api/notes", body_bytes) - stamp_digits;
  const std::string exact_path = "/api/notes" + std::string(pad, 'p');

  const struct {
    const char* name;
    std::string path;
    bool written;
  } cases[] = {
      {"exactly the largest", exact_path, true},
      {"one byte more", exact_path + "p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catch_up();
    std::filesystem::remove(socket_path);
    std::filesystem::remove(log_path());
    // Reading and checking 80 MiB may take the fake longer than the clock
    // window on a busy machine; the sizes are what this case tests.
    start_owner({{"frames", answer(204, "application/json", {})}, {"clock_window", 3600}});
    Call call = probe;
    call.path = c.path;
    call.body = std::string(body_bytes, 'x');
    auto result = forward(call);
    const Json verdict = owner_verdict();
    if (c.written) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(verdict["verdict"], "ok");
      EXPECT_EQ(verdict["request_bytes"], kWireRequestMaxBytes);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "frame too large");
      EXPECT_EQ(verdict["detail"], "unexpected end of file");
    }
  }
}

TEST_F(AccountClient, StartFrameWaitRunsOnTheClock) {
  start_owner({{"frames", {{{"stall", true}}}}});
  AccountClientTimings timings;
  auto pending = forward_later({}, timings);
  test::wait_or_throw([&] { return clock.next_deadline() == clock.mono_now() + timings.start_frame; },
                      "the start frame wait");
  clock.advance(timings.start_frame);
  auto result = test::get(pending);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "frame timeout");
}

TEST_F(AccountClient, WholeBodyDeadlinePassesWhileFramesStillTrickleIn) {
  // A frame every 29 s keeps each frame's 30 s wait from passing, but not
  // the 120 s for the whole body.
  Json frames = Json::array({{{"type", "start"}, {"status", 200}, {"content_type", "application/json"}},
                             data_frame("[")});
  for (int k = 1; k <= 5; ++k) {
    frames.push_back({{"wait_for", tree.path("go-" + std::to_string(k))}});
    frames.push_back(data_frame(k < 5 ? "1," : "1]"));
  }
  frames.push_back({{"type", "end"}});
  start_owner({{"frames", frames}});
  AccountClientTimings timings;
  auto pending = forward_later({}, timings);
  const auto step = timings.body_frame - std::chrono::seconds(1);
  core::Clock::Duration elapsed{};
  const auto armed = [&] {
    test::wait_or_throw(
        [&] {
          return clock.next_deadline() == clock.mono_now() + std::min(timings.body_frame, timings.whole_body - elapsed);
        },
        "the next frame's wait");
  };
  for (int k = 1; k <= 4; ++k) {
    armed();
    clock.advance(step);
    elapsed += step;
    std::ofstream(tree.path("go-" + std::to_string(k))) << "go";
  }
  armed();
  clock.advance(step);
  auto result = test::get(pending);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "whole response deadline");
}

TEST_F(AccountClient, LongWaitsFollowTheDurationScaleAndShortOnesDoNot) {
  const auto t = AccountClientTimings{}.scaled(0.1);
  EXPECT_EQ(t.connect, std::chrono::seconds(5));
  EXPECT_EQ(t.stream.hand_off, std::chrono::seconds(5));
  EXPECT_EQ(t.start_frame, std::chrono::seconds(12));
  EXPECT_EQ(t.whole_body, std::chrono::seconds(12));
  EXPECT_EQ(t.body_frame, std::chrono::seconds(3));
  EXPECT_EQ(t.stream.lifetime, std::chrono::seconds(60));
  EXPECT_EQ(t.stream.frame_wait, std::chrono::seconds(3));
}

TEST_F(AccountClient, ConnectFailureNamesTheSystemError) {
  auto result = forward({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "connect: No such file or directory");
}

TEST(AccountClientRoutes, CredentialRequestIsNarrow) {
  const std::string cred = "/api/collection/voice/sessions/x/credential";
  EXPECT_TRUE(is_account_credential_request("account.voice.control", "POST", cred));
  EXPECT_FALSE(is_account_credential_request("account.voice.read", "POST", cred));
  EXPECT_FALSE(is_account_credential_request("account.voice.control", "GET", cred));
  EXPECT_FALSE(is_account_credential_request("account.voice.control", "POST", cred + "s"));
  EXPECT_FALSE(is_account_credential_request("account.voice.control", "POST", "/api/collection/voice/x/credential"));
}

// As root: an owner that runs under another user id is refused before any
// byte moves either way.
TEST_F(AccountClient, OwnerUnderAnotherUserIsRefusedBeforeAnyByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the credentials a client sees are
    // those of the listening call.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 1) != 0) ::_exit(2);
    (void)::write(report[1], "L", 1);
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) ::_exit(3);
    const int conn = ::accept(listener, nullptr, nullptr);
    char buf[64];
    long received = 0;
    pollfd c{conn, POLLIN, 0};
    while (::poll(&c, 1, 60'000) == 1) {
      const auto n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      received += n;
    }
    const char verdict = received == 0 ? '0' : 'X';
    (void)::write(report[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(listener);
  char mark = 0;
  ASSERT_EQ(::read(report[0], &mark, 1), 1);
  ASSERT_EQ(mark, 'L');

  auto result = forward({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "owner peer uid mismatch");
  ASSERT_EQ(::read(report[0], &mark, 1), 1);
  EXPECT_EQ(mark, '0') << "the owner received bytes";
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);
  ::close(report[1]);
}

}  // namespace
}  // namespace ombrel::brokers
