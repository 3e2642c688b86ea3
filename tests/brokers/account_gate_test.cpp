// The account-mode gate with a stub in place of the broker client: which
// requests stay local, which it answers, which it relays and in what form,
// and the order in which its refusals come.

#include "brokers/account/account_gate.hpp"

#include "auth/sessions/auth_session.hpp"
#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"
#include "redaction/json_redaction.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"
#include "support/service_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::brokers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::size_t kGatePermits = 2;
constexpr std::int64_t kNow = 1'700'000'000;  // the manual clock's wall start
const std::string kTicketId = "0f8fad5b-d9cb-469f-a165-70867728950e";

records::AuthSession session_of(std::string provider, std::string sub, std::int64_t expires_at = kNow + 3600) {
  records::AuthSession s;
  s.sub = std::move(sub);
  s.provider = std::move(provider);
  s.issued_at = core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(kNow - 60)), 0};
  s.expires_at = core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(expires_at)), 0};
  return s;
}

// Who calls: nobody signed in, or a session of one of these identities.
enum class Caller { none, ana, bo, unbound, device, browser_star };

std::optional<records::AuthSession> session_for(Caller caller) {
  switch (caller) {
    case Caller::none:
      return std::nullopt;
    case Caller::ana:
      return session_of("oidc", "ana");
    case Caller::bo:
      return session_of("oidc", "bo");
    case Caller::unbound:
      return session_of("oidc", "zed");
    case Caller::device:
      return session_of("mobile-pairing", "device-7");
    case Caller::browser_star:
      return session_of("oidc", "*");
  }
  return std::nullopt;
}

// What the stub saw of one hand-off (all but the permit).
struct Forwarded {
  std::string identity;
  std::string principal;
  std::string capability;
  std::string method;
  std::string path;
  std::string body;
  bool streaming = false;
  std::optional<AccountVoiceUpgrade> voice;
};

asio::awaitable<http::Reply> local_handler(http::Request&) { co_return http::text_reply(200, "local"); }

// One pass through the gate, the request owned by the coroutine.
asio::awaitable<http::Reply> through_gate(const AccountGateState* state, http::Request request) {
  static const http::Handler local = &local_handler;
  co_return co_await account_gate_middleware(*state, request, http::Next(local));
}

class AccountGateTest : public ::testing::Test {
 protected:
  AccountGateTest() {
    std::map<std::string, Binding> identities;
    identities["oidc:ana"] = Binding{"user:ana",
                                     {"account.agents.control", "account.approvals.read", "account.interface.read",
                                      "account.sessions.control", "account.sessions.read", "account.voice.control"},
                                     "Ana"};
    identities["oidc:bo"] = Binding{"user:bo", {"account.sessions.read"}, "Bo"};
    identities["mobile-pairing:*"] = Binding{"user:phones", {"account.voice.read"}, "Phones"};
    settings = std::shared_ptr<AccountBrokerSettings>(new AccountBrokerSettings{
        "/nonexistent/owner.sock", TransportKey(std::string(32, 'k')), std::move(identities), semaphore, ::getuid()});
    state.settings = settings;
    state.clock = &clock;
    state.diag = &diag;
    state.forward = [this](AccountForwardRequest request) { return stub_forward(std::move(request)); };
  }

  ~AccountGateTest() override {
    // Parked forwards wake and finish before anything they use goes.
    clock.advance(48h);
    for (auto& f : pending) test::get(f);
  }

  // Records the hand-off, then answers as told: parked (an in-flight relay
  // holding its permit) until the clock passes a day, failing, or a reply.
  asio::awaitable<AccountForwardResult> stub_forward(AccountForwardRequest request) {
    forwarded.push_back(Forwarded{request.identity, request.principal, request.capability, request.method, request.path,
                                  request.body, request.streaming, request.voice_upgrade});
    if (park) co_await clock.sleep_for(24h);
    if (failure) co_return std::unexpected(*failure);
    if (answer) co_return answer(std::move(request));
    co_return AccountReply(http::json_reply(R"({"relayed":true})"));
  }

  http::Request request(std::string method, std::string target, Caller caller = Caller::ana, std::string body = {}) {
    http::Request r(std::move(method), std::move(target));
    if (auto s = session_for(caller)) r.insert_extension(*s);
    r.body = std::move(body);
    return r;
  }

  http::Reply pass(http::Request r) { return test::get(ctx.spawn(through_gate(&state, std::move(r)))); }

  static std::string error_of(const http::Reply& reply) {
    auto body = Json::parse(reply.buffered_body(), nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
  }

  // A voice transport request that passes every check of the gate.
  http::Request transport_request(bool trusted = true) {
    http::Request r = request("GET", "/api/collection/voice/sessions/s1/transport");
    if (trusted) r.insert_extension(auth::VoiceTransportOrigin{});
    r.headers.add("connection", "keep-alive, Upgrade");
    r.headers.add("upgrade", "websocket");
    r.headers.add("sec-websocket-version", "13");
    r.headers.add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
    r.headers.add("sec-websocket-protocol", "om-voice." + kTicketId);
    r.websocket_upgrade_requested = true;
    return r;
  }

  std::shared_ptr<core::Semaphore> semaphore = std::make_shared<core::Semaphore>(kGatePermits);
  std::shared_ptr<AccountBrokerSettings> settings;
  core::ManualClock clock;
  test::CollectedDiag diag;
  AccountGateState state;
  std::vector<Forwarded> forwarded;
  bool park = false;
  std::optional<std::string> failure;
  std::function<AccountForwardResult(AccountForwardRequest)> answer;
  std::vector<std::future<http::Reply>> pending;
  test::ContextThread ctx;
};

const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kTransportAuth = "/mobile-transport-auth";
const std::string kVoiceSessions = "/api/collection/voice/sessions/";

struct GateCase {
  const char* name;
  std::string method;
  std::string target;
  Caller caller;
  int status;
  std::string error;  // empty: the local handler answered, or the stub relayed
  bool relayed = false;
};

TEST_F(AccountGateTest, DecidesEachRequestInItsOrder) {
  const std::vector<GateCase> cases = {
      {"me needs no identity", "GET", "/api/auth/me", Caller::none, 200, ""},
      {"exposure needs no identity", "GET", "/api/auth/exposure", Caller::unbound, 200, ""},
      {"logout needs no identity", "POST", "/auth/logout", Caller::none, 200, ""},
      {"a page of the web client", "GET", "/sessions/abc", Caller::none, 200, ""},
      {"a short path", "GET", "/", Caller::none, 200, ""},
      {"a page ending like the voice authorisation", "GET", "/x/mobile-transport-auth", Caller::none, 403,
       "identity is not configured for account mode"},
      {"pairing without a session", "POST", "/api/pairing/approve", Caller::none, 403,
       "identity is not configured for account mode"},
      {"pairing by an unbound identity", "GET", "/api/pairing/devices", Caller::unbound, 403,
       "identity is not configured for account mode"},
      {"pairing by a bound identity", "POST", "/api/pairing/revoke", Caller::ana, 200, ""},
      {"pairing check by the device wildcard", "GET", "/api/pairing/check-code", Caller::device, 200, ""},
      {"HEAD is never local", "HEAD", "/api/auth/me", Caller::ana, 404, "route is unavailable in account mode"},
      {"another method on a local path", "PUT", "/api/auth/me", Caller::ana, 404,
       "route is unavailable in account mode"},
      {"the bare /api", "GET", "/api", Caller::ana, 404, "route is unavailable in account mode"},
      {"a path no route serves", "GET", "/api/nothing-here", Caller::none, 404, "route is unavailable in account mode"},
      {"a prefix of /api is not outside it", "GET", "/apix", Caller::none, 404, "route is unavailable in account mode"},
      {"POST of the account-mode path", "POST", "/api/account-mode", Caller::ana, 404,
       "route is unavailable in account mode"},
      {"voice authorisation, hyphenated id", "POST", kVoiceSessions + kUuid + kTransportAuth, Caller::ana, 200, ""},
      {"voice authorisation, 32 digits", "POST", kVoiceSessions + "6BA7B8109DAD11D180B400C04FD430C8" + kTransportAuth,
       Caller::ana, 200, ""},
      {"voice authorisation, braces", "POST", kVoiceSessions + "{" + kUuid + "}" + kTransportAuth, Caller::ana, 200,
       ""},
      {"voice authorisation, URN", "POST", kVoiceSessions + "urn:uuid:" + kUuid + kTransportAuth, Caller::ana, 200, ""},
      {"voice authorisation without a binding", "POST", kVoiceSessions + kUuid + kTransportAuth, Caller::unbound, 403,
       "identity is not configured for account mode"},
      {"voice authorisation, id not a UUID", "POST", kVoiceSessions + "not-a-uuid" + kTransportAuth, Caller::ana, 404,
       "route is unavailable in account mode"},
      {"voice authorisation, an extra piece", "POST", kVoiceSessions + kUuid + "/x" + kTransportAuth, Caller::ana, 404,
       "route is unavailable in account mode"},
      {"contract route, nobody signed in", "GET", "/api/notes", Caller::none, 401, "authentication required"},
      {"contract route, unbound identity", "GET", "/api/notes", Caller::unbound, 403,
       "identity is not configured for account mode"},
      {"contract route, capability missing", "GET", "/api/notes", Caller::bo, 403, "account capability is not granted"},
      {"contract route, query key outside the contract", "GET", "/api/sessions?secret=1", Caller::ana, 404,
       "route is unavailable in account mode"},
      {"contract route, bound and granted", "GET", "/api/notes", Caller::ana, 200, "", true},
      {"a paired device through the wildcard", "GET", "/api/collection/voice/capability", Caller::device, 200, "",
       true},
      {"a browser never uses the wildcard", "GET", "/api/collection/voice/capability", Caller::browser_star, 403,
       "identity is not configured for account mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forwarded.clear();
    const http::Reply reply = pass(request(c.method, c.target, c.caller));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(forwarded.size(), c.relayed ? 1u : 0u);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(reply), c.error);
      EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
    } else if (!c.relayed) {
      EXPECT_EQ(reply.buffered_body(), "local");
    }
    EXPECT_EQ(semaphore->available(), kGatePermits);
  }
}

TEST_F(AccountGateTest, HandsOnTheAdmittedRequestAndItsReplyUnchanged) {
  answer = [](AccountForwardRequest) -> AccountForwardResult {
    http::Reply reply = http::json_reply(R"({"owner":"says"})", 201);
    reply.headers.set("x-from", "owner");
    return AccountReply(std::move(reply));
  };
  http::Request post = request("POST", "/api/sessions", Caller::ana, R"({"name":"n"})");
  post.headers.add("authorization", "Bearer caller-secret");
  const http::Reply reply = pass(std::move(post));
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.buffered_body(), R"({"owner":"says"})");
  EXPECT_EQ(reply.headers.get("x-from"), "owner");

  answer = [](AccountForwardRequest) -> AccountForwardResult {
    http::Reply reply(200);
    reply.headers.set("content-type", "text/event-stream");
    return AccountReply(AccountStreamReply{std::move(reply)});
  };
  EXPECT_EQ(pass(request("GET", "/api/tovrin/approvals/events?session_id=s1")).headers.get("content-type"),
            "text/event-stream");

  ASSERT_EQ(forwarded.size(), 2u);
  const Forwarded& created = forwarded[0];
  EXPECT_EQ(created.identity, "oidc:ana");
  EXPECT_EQ(created.principal, "user:ana");
  EXPECT_EQ(created.capability, "account.sessions.control");
  EXPECT_EQ(created.method, "POST");
  EXPECT_EQ(created.path, "/api/sessions");
  EXPECT_EQ(created.body, R"({"name":"n"})");
  EXPECT_FALSE(created.streaming);
  EXPECT_FALSE(created.voice.has_value());
  const Forwarded& events = forwarded[1];
  EXPECT_EQ(events.path, "/api/tovrin/approvals/events?session_id=s1");
  EXPECT_EQ(events.capability, "account.approvals.read");
  EXPECT_TRUE(events.streaming);
}

TEST_F(AccountGateTest, TheAccountModeAnswer) {
  const http::Reply ana = pass(request("GET", "/api/account-mode"));
  EXPECT_EQ(ana.status, 200);
  EXPECT_EQ(ana.headers.get("cache-control"), "no-store");
  const Json body = Json::parse(ana.buffered_body());
  EXPECT_EQ(body["mode"], "owner_account");
  EXPECT_EQ(body["label"], "Ana");
  EXPECT_EQ(body["desired_capabilities"].size(), 6u);
  EXPECT_TRUE(ana.buffered_body().starts_with(R"({"desired_capabilities":[)"));

  const Json device = Json::parse(pass(request("GET", "/api/account-mode", Caller::device)).buffered_body());
  EXPECT_EQ(device, Json::parse(R"({"desired_capabilities":["account.voice.read"],"label":"Phones",
                                    "mode":"owner_account"})"));

  EXPECT_EQ(pass(request("GET", "/api/account-mode", Caller::none)).status, 401);
  const http::Reply unbound = pass(request("GET", "/api/account-mode", Caller::unbound));
  EXPECT_EQ(unbound.status, 403);
  EXPECT_EQ(error_of(unbound), "identity is not configured for account mode");
  EXPECT_TRUE(forwarded.empty());
  EXPECT_EQ(semaphore->available(), kGatePermits);
}

TEST_F(AccountGateTest, AtTheLimitTheNextRelayIsRefusedAtOnce) {
  park = true;
  for (std::size_t i = 0; i < kGatePermits; ++i)
    pending.push_back(ctx.spawn(through_gate(&state, request("GET", "/api/notes"))));
  ASSERT_TRUE(test::wait_until([&] { return clock.sleeper_count() == kGatePermits; }));
  EXPECT_EQ(semaphore->available(), 0u);

  // Nothing waits: the refusal comes while the held relays still park.
  const http::Reply refused = pass(request("GET", "/api/sessions"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_of(refused), "account broker concurrency limit reached");
  EXPECT_EQ(pass(request("GET", "/api/auth/me")).status, 200);
  EXPECT_EQ(pass(request("GET", "/api/notes", Caller::bo)).status, 403);
  EXPECT_EQ(pass(request("GET", "/api/account-mode")).status, 200);
  EXPECT_EQ(forwarded.size(), kGatePermits);

  clock.advance(25h);
  for (auto& f : pending) EXPECT_EQ(test::get(f).status, 200);
  pending.clear();
  ASSERT_TRUE(test::wait_until([&] { return semaphore->available() == kGatePermits; }));
  park = false;
  EXPECT_EQ(pass(request("GET", "/api/sessions")).status, 200);
}

TEST_F(AccountGateTest, BodyBoundsByRoute) {
  const std::string two_mib(2 * 1024 * 1024, 'm');
  EXPECT_EQ(pass(request("POST", "/api/messages", Caller::ana, two_mib)).status, 200);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].body.size(), two_mib.size());

  const http::Reply agents = pass(request("POST", "/api/agents", Caller::ana, two_mib));
  EXPECT_EQ(agents.status, 413);
  EXPECT_EQ(error_of(agents), "account request exceeds limit or deadline");
  EXPECT_EQ(pass(request("POST", "/api/agents", Caller::ana, std::string(1'048'576, 'a'))).status, 200);
  EXPECT_EQ(pass(request("POST", "/api/agents", Caller::ana, std::string(1'048'577, 'a'))).status, 413);

  // The transport already found the body longer than the route takes.
  http::Request over = request("POST", "/api/messages", Caller::ana, "x");
  over.mark_body_limit_exceeded();
  EXPECT_EQ(pass(std::move(over)).status, 413);
  EXPECT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(semaphore->available(), kGatePermits);
}

// A body the transport delivers `delay` after it is asked for it.
http::Request::BodyLoader slow_body(core::ManualClock& clock, core::Clock::Duration delay, std::string body) {
  return [&clock, delay, body](http::Request& r) -> asio::awaitable<std::optional<http::Reply>> {
    co_await clock.sleep_for(delay);
    r.body = body;
    co_return std::nullopt;
  };
}

TEST_F(AccountGateTest, ABodyMustArriveWithinItsWindow) {
  struct Slow {
    const char* route;
    core::Clock::Duration delay;
    core::Clock::Duration advance;
    int status;
  };
  const std::vector<Slow> cases = {
      {"/api/agents", 6s, 5s, 413},
      {"/api/agents", 4s, 4s, 200},
      {"/api/messages", 6s, 6s, 200},
      {"/api/messages", 121s, 120s, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.delay).count()) + " s");
    http::Request r = request("POST", c.route);
    r.defer_body(slow_body(clock, c.delay, "{}"));
    auto reply = ctx.spawn(through_gate(&state, std::move(r)));
    // The body's delivery and the gate's deadline both wait on the clock.
    ASSERT_TRUE(test::wait_until([&] { return clock.sleeper_count() == 2; }));
    clock.advance(c.advance);
    const http::Reply answered = test::get(reply);
    EXPECT_EQ(answered.status, c.status);
    ASSERT_TRUE(test::wait_until([&] { return clock.sleeper_count() == 0; }));
    EXPECT_EQ(semaphore->available(), kGatePermits);
  }

  // A body that cannot be read is refused the same way.
  http::Request broken = request("POST", "/api/agents");
  broken.defer_body([](http::Request&) -> asio::awaitable<std::optional<http::Reply>> {
    co_return http::text_reply(400, "Bad Request");
  });
  EXPECT_EQ(pass(std::move(broken)).status, 413);
}

TEST_F(AccountGateTest, VoiceRoutesCarryTheEnvelope) {
  const std::string context = kVoiceSessions + "s1/context";
  EXPECT_EQ(pass(request("POST", context, Caller::ana, "hi")).status, 200);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].body,
            R"({"body_base64":"aGk=","expires_at":)" + std::to_string(kNow + 900) + R"(,"ticket":null})");

  // A session ending sooner bounds the envelope; an ended one is refused.
  struct Expiry {
    std::int64_t expires_at;
    int status;
  };
  for (const Expiry& e : {Expiry{kNow + 100, 200}, Expiry{kNow, 403}, Expiry{kNow - 5, 403}}) {
    SCOPED_TRACE(e.expires_at - kNow);
    forwarded.clear();
    http::Request r(std::string("POST"), context);
    r.insert_extension(session_of("oidc", "ana", e.expires_at));
    const http::Reply reply = pass(std::move(r));
    EXPECT_EQ(reply.status, e.status);
    if (e.status == 200) {
      ASSERT_EQ(forwarded.size(), 1u);
      EXPECT_EQ(forwarded[0].body,
                R"({"body_base64":"","expires_at":)" + std::to_string(kNow + 100) + R"(,"ticket":null})");
    } else {
      EXPECT_EQ(error_of(reply), "voice authentication or body outside bounds");
      EXPECT_TRUE(forwarded.empty());
    }
  }
  EXPECT_EQ(semaphore->available(), kGatePermits);
}

TEST_F(AccountGateTest, TheVoiceTransportChecks) {
  struct TransportCase {
    const char* name;
    std::function<void(http::Request&)> change;
    int status;
    std::string error;
    bool trusted = true;
  };
  const std::vector<TransportCase> cases = {
      {"no trusted origin", [](http::Request&) {}, 403, "trusted voice Origin required", false},
      {"two protocols listed",
       [](http::Request& r) { r.headers.set("sec-websocket-protocol", "om-voice." + kTicketId + ", chat"); }, 403,
       "voice admission ticket required"},
      {"no protocol", [](http::Request& r) { r.headers.remove("sec-websocket-protocol"); }, 403,
       "voice admission ticket required"},
      {"a second protocol line", [](http::Request& r) { r.headers.add("sec-websocket-protocol", "x"); }, 403,
       "voice admission ticket required"},
      {"a control character",
       [](http::Request& r) {
         r.headers.set("sec-websocket-protocol", "om-voice." + kTicketId.substr(0, 35) + "\x01");
       },
       403, "voice admission ticket required"},
      {"not a UUID",
       [](http::Request& r) { r.headers.set("sec-websocket-protocol", "om-voice." + std::string(36, 'z')); }, 403,
       "invalid voice ticket"},
      {"another prefix", [](http::Request& r) { r.headers.set("sec-websocket-protocol", "om-voicE." + kTicketId); },
       403, "invalid voice ticket"},
      {"no upgrade in Connection", [](http::Request& r) { r.headers.set("connection", "keep-alive"); }, 400, ""},
      {"another WebSocket version", [](http::Request& r) { r.headers.set("sec-websocket-version", "8"); }, 400, ""},
      {"no key", [](http::Request& r) { r.headers.remove("sec-websocket-key"); }, 400, ""},
      {"a connection that cannot be handed over", [](http::Request& r) { r.websocket_upgrade_requested = false; }, 426,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = transport_request(c.trusted);
    c.change(r);
    const http::Reply reply = pass(std::move(r));
    EXPECT_EQ(reply.status, c.status);
    if (!c.error.empty()) EXPECT_EQ(error_of(reply), c.error);
    EXPECT_TRUE(forwarded.empty());
    EXPECT_EQ(semaphore->available(), kGatePermits);
  }
  // Without a session the caller is asked to sign in before anything else.
  http::Request anonymous("GET", "/api/collection/voice/sessions/s1/transport");
  EXPECT_EQ(pass(std::move(anonymous)).status, 401);
}

TEST_F(AccountGateTest, AnAcceptedTransportGoesToTheVoiceResponder) {
  answer = [this](AccountForwardRequest request) -> AccountForwardResult {
    return AccountReply(AccountVoiceHandOff{BrokerSocket(ctx.io()), std::move(request.permit),
                                            request.voice_upgrade->subprotocol, request.voice_upgrade->expires_at});
  };
  std::optional<AccountVoiceHandOff> handed;
  state.voice_responder = [&](const http::Request& r, AccountVoiceHandOff hand_off) {
    EXPECT_EQ(r.path(), "/api/collection/voice/sessions/s1/transport");
    handed.emplace(std::move(hand_off));
    return http::empty_reply(101);
  };
  EXPECT_EQ(pass(transport_request()).status, 101);
  ASSERT_EQ(forwarded.size(), 1u);
  ASSERT_TRUE(forwarded[0].voice.has_value());
  EXPECT_EQ(forwarded[0].voice->subprotocol, "om-voice." + kTicketId);
  EXPECT_EQ(forwarded[0].voice->expires_at, kNow + 3600);
  EXPECT_EQ(forwarded[0].body,
            R"({"body_base64":"","expires_at":)" + std::to_string(kNow + 900) + R"(,"ticket":")" + kTicketId + R"("})");
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->subprotocol, "om-voice." + kTicketId);
  EXPECT_EQ(semaphore->available(), kGatePermits - 1) << "the relay holds its permit";
  ctx.call([&] { handed.reset(); });
  EXPECT_EQ(semaphore->available(), kGatePermits);

  // With no responder the hand-over is undone: 502 and the permit back.
  state.voice_responder = nullptr;
  const http::Reply unanswered = pass(transport_request());
  EXPECT_EQ(unanswered.status, 502);
  EXPECT_EQ(semaphore->available(), kGatePermits);
}

TEST_F(AccountGateTest, AFailedRelayIsA502AndAWarningWithoutTheCallersData) {
  failure = "owner refused the connection: token=abc123supersecretvalue";
  http::Request r = request("POST", "/api/sessions", Caller::ana, "caller-body-text");
  r.headers.add("authorization", "Bearer caller-header-token");
  const http::Reply reply = pass(std::move(r));
  std::string logged;
  for (const auto& line : diag.lines()) logged += line + "\n";
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(error_of(reply), "account broker unavailable or returned an invalid response");
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
  EXPECT_EQ(reply.buffered_body().find("owner refused"), std::string_view::npos);
  EXPECT_NE(logged.find("[WARN] account broker request failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("owner refused the connection"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("abc123supersecretvalue"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("caller-body-text"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("caller-header-token"), std::string::npos) << logged;
  EXPECT_EQ(semaphore->available(), kGatePermits);
}

TEST(AccountGateParts, FindIdentityBinding) {
  std::map<std::string, Binding> identities;
  identities["oidc:ana"] = Binding{"user:ana", {}, "Ana"};
  identities["mobile-pairing:*"] = Binding{"user:phones", {}, "Phones"};
  identities["mobile-pairing:known"] = Binding{"user:known", {}, "Known"};
  struct Lookup {
    std::string provider;
    std::string sub;
    std::optional<std::string> key;
  };
  for (const Lookup& l : {Lookup{"oidc", "ana", "oidc:ana"}, Lookup{"mobile-pairing", "known", "mobile-pairing:known"},
                          Lookup{"mobile-pairing", "other", "mobile-pairing:*"}, Lookup{"oidc", "other", std::nullopt},
                          Lookup{"mobile-pairing-x", "other", std::nullopt}, Lookup{"oidc", "*", std::nullopt}}) {
    SCOPED_TRACE(l.provider + ":" + l.sub);
    auto found = find_identity_binding(identities, session_of(l.provider, l.sub));
    ASSERT_EQ(found.has_value(), l.key.has_value());
    if (found) EXPECT_EQ(found->key, *l.key);
  }
  identities.erase("mobile-pairing:*");
  EXPECT_FALSE(find_identity_binding(identities, session_of("mobile-pairing", "other")).has_value());
}

TEST(AccountGateParts, ErrorReplyAndTimings) {
  const http::Reply reply = account_error_reply(429, "account broker concurrency limit reached");
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.buffered_body(), R"({"error":"account broker concurrency limit reached"})");
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
  EXPECT_EQ(reply.content_type(), "application/json");

  // Every refusal text of the gate is its own display form, so the reply
  // boundary may leave the refusal as it is; any other text takes the
  // boundary's rewrite.
  for (std::string_view text :
       {kGateIdentityNotConfigured, kGateRouteUnavailable, kGateAuthenticationRequired, kGateCapabilityNotGranted,
        kGateConcurrencyLimit, kGateVoiceOriginRequired, kGateVoiceTicketRequired, kGateInvalidVoiceTicket,
        kGateBodyRefused, kGateVoiceOutOfBounds, kGateBrokerFailed, kGateUnavailable}) {
    const http::Reply refusal = account_error_reply(403, text);
    EXPECT_TRUE(refusal.display_sanitized) << text;
    EXPECT_EQ(Json::parse(refusal.buffered_body()), Json({{"error", std::string(text)}}));
    EXPECT_EQ(redaction::sanitize_json_text_for_display(refusal.buffered_body()),
              std::optional<std::string>(std::string(refusal.buffered_body())))
        << text;
  }
  const http::Reply other = account_error_reply(502, "owner said token=abc");
  EXPECT_FALSE(other.display_sanitized);
  EXPECT_EQ(Json::parse(other.buffered_body()), Json({{"error", "owner said token=abc"}}));

  const AccountGateTimings scaled = AccountGateTimings{}.scaled(0.1);
  EXPECT_EQ(scaled.message_body, std::chrono::seconds(12));
  EXPECT_EQ(scaled.other_body, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ombrel::brokers
