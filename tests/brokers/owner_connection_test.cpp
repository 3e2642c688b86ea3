// One owner broker connection from the client's end: the handshake and its
// deadline, the refusals that close the connection without a frame, the
// body budgets, the request the route set's handlers see, the head wait,
// the voice hand-over and how long the connection's permits stay taken.

#include "brokers/owner/owner_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audit/ledger/ledger.hpp"
#include "audit/service.hpp"
#include "auth/sessions/auth_session.hpp"
#include "brokers/relayed_route.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "http/sse.hpp"
#include "records/auth/auth_session.hpp"
#include "records/broker.hpp"
#include "support/async.hpp"
#include "support/faulty_file_system.hpp"
#include "support/flush_gate.hpp"
#include "support/scoped_file_system.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/service_context.hpp"

namespace ombrel::brokers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kKey = "0123456789abcdef0123456789ABCDEF";
// The owner principal holds a colon: the broker actor keeps it.
constexpr std::string_view kPrincipal = "owner:acct";
constexpr std::string_view kIdentity = "google:1234";
constexpr std::string_view kTicket = "3f2b8c1e-7a4d-4e0f-9b6a-2c5d8e1f0a47";

// What the route set's handler was given.
struct Seen {
  std::mutex mutex;
  bool called = false;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<records::BrokerActor> actor;
  std::optional<records::AuthSession> session;
  bool voice_upgrade = false;
  bool voice_origin = false;
  // The transport handler's receiver: whether it got the socket.
  std::optional<bool> socket_received;
  // A copy of the broker actor a handler kept after answering.
  std::optional<records::BrokerActor> kept;

  void record(const http::Request& request) {
    std::lock_guard lock(mutex);
    called = true;
    method = request.method;
    target = request.target();
    headers = request.headers.entries();
    body = request.body;
    if (const auto* a = request.extension<records::BrokerActor>()) actor = *a;
    if (const auto* s = request.extension<records::AuthSession>()) session = *s;
    voice_upgrade = request.extension<voice::OwnerVoiceUpgrade>() != nullptr;
    voice_origin = request.extension<auth::VoiceTransportOrigin>() != nullptr;
  }
};

// What the client read after its request: the frames, and how reading ended.
struct Exchange {
  std::vector<records::Frame> frames;
  std::string ended;  // the failure that stopped the reading; empty after end or error frames

  std::string payload(std::size_t i) const { return core::base64_decode(frames.at(i).payload_base64).value(); }
};

struct ClientRequest {
  std::string identity{kIdentity};
  std::string principal{kPrincipal};
  std::string capability{};
  std::string method{};
  std::string path{};
  std::string body{};
};

class OwnerConnectionTest : public ::testing::Test {
 protected:
  OwnerConnectionTest() {
    asio::local::connect_pair(near, far);
    std::shared_ptr<OwnerBrokerState> s(new OwnerBrokerState{
        .socket_path = {}, .owner_principal = std::string(kPrincipal),
        .voice_identity = VoiceIdentity{"google", "voice-sub"}, .transport_key = TransportKey(kKey),
        .global_permits = std::make_shared<core::Semaphore>(4), .per_peer_permits = std::make_shared<core::Semaphore>(2),
        .identities = {}, .allowed_peer_uid = 0, .socket_group_gid = 0});
    s->identities[std::string(kIdentity)] = IdentityPolicy{
        std::string(kPrincipal),
        {"account.approvals.read", "account.kanban.read", "account.sessions.control", "account.sessions.read",
         "account.voice.control"}};
    state = std::move(s);
    options.clock = &clock;
    routes.post("/api/sessions", record_then(json(201, R"({"id":"s1"})")));
    routes.get("/api/sessions", record_then(json(200, "[]")));
  }

  ~OwnerConnectionTest() override {
    // The handlers' coroutines may hold the router; they end with the contexts.
    if (task.valid()) test::get(task);
  }

  // A handler that records what it was given, then answers with `inner`.
  http::Handler record_then(http::Handler inner) {
    return [this, inner = std::move(inner)](http::Request& request) {
      seen.record(request);
      return inner(request);
    };
  }

  static http::Handler json(std::uint16_t status, std::string body) {
    return [status, body](http::Request&) -> asio::awaitable<http::Reply> { co_return http::json_reply(body, status); };
  }

  void start() {
    auto global = state->global_permits->try_acquire();
    auto peer = state->per_peer_permits->try_acquire();
    ASSERT_TRUE(global && peer);
    OwnerConnection connection{std::move(near), clock.mono_now(), std::move(*global), std::move(*peer)};
    task = owner_ctx.spawn(serve_owner_broker_connection(std::move(connection), state,
                                                         std::make_shared<const http::Router>(routes), options));
  }

  // Reads the challenge and writes `request` signed for it.
  static asio::awaitable<std::string> send_request(BrokerSocket& socket, core::Clock& clock, ClientRequest request) {
    auto challenge = co_await read_challenge(socket, kKey, clock);
    if (!challenge) co_return "challenge: " + challenge.error().message;
    auto wire = records::build_wire_request(kKey, challenge->challenge,
                                            {request.identity, request.principal, request.capability, request.method,
                                             request.path, request.body},
                                            kNow);
    auto written = co_await write_wire_request(socket, wire, clock);
    if (!written) co_return "write: " + written.error().message;
    co_return wire.request_id;
  }

  // Reads frames until an end or error frame, or until reading fails.
  static asio::awaitable<Exchange> read_frames(BrokerSocket& socket, std::string request_id) {
    Exchange out;
    for (std::uint64_t sequence = 0;; ++sequence) {
      auto frame = co_await read_response_frame(socket, kKey, request_id, sequence, kResponseFrameMaxBytes, 60s,
                                                core::real_clock());
      if (!frame) {
        out.ended = frame.error().message;
        co_return out;
      }
      out.frames.push_back(std::move(*frame));
      if (out.frames.back().type == "end" || out.frames.back().type == "error") co_return out;
    }
  }

  Exchange exchange(ClientRequest request) {
    start();
    const std::string request_id = test::get(client_ctx.spawn(send_request(far, clock, std::move(request))));
    return test::get(client_ctx.spawn(read_frames(far, request_id)));
  }

  core::Result<void> outcome() { return test::get(task); }

  // Serves the approvals stream: one event, a second one `hold` later on the
  // manual clock, then the end. Starts the connection, sends the request and
  // returns the frames being read once the stream waits for its second
  // event. The relay's own waits are long, so only `hold` is under test.
  auto relay_held_stream(core::Clock::Duration hold) {
    options.relay.stream_wait = 1000s;
    options.relay.stream_lifetime = 2000s;
    options.relay.whole_relay = 2000s;
    routes.get("/api/tovrin/approvals/events", [this, hold](http::Request&) -> asio::awaitable<http::Reply> {
      co_return http::sse_reply([this, hold]() -> asio::awaitable<std::optional<http::SseEvent>> {
        const int n = produced++;
        if (n == 1) co_await clock.sleep_for(hold);
        if (n == 2) co_return std::nullopt;
        co_return http::SseEvent().event("approvals").data(core::FixedText("[]"));
      });
    });
    start();
    const std::string request_id = test::get(client_ctx.spawn(send_request(
        far, clock,
        {.capability = "account.approvals.read", .method = "GET", .path = "/api/tovrin/approvals/events"})));
    auto frames = client_ctx.spawn(read_frames(far, request_id));
    test::wait_or_throw([&] { return produced.load() >= 2 && clock.next_deadline() <= clock.mono_now() + hold; },
                        "the stream to wait for its second event");
    return frames;
  }

  // Gives the broker the security ledger of a fresh audit service in `dir`;
  // null when it cannot be opened.
  std::shared_ptr<audit::AuditService> use_ledger(const test::TempDir& dir) {
    auto audit = audit::AuditService::open(dir.path() / "audit.jsonl", dir.path() / "activity.log",
                                           test::service_context_on(core::real_clock()));
    if (!audit) return nullptr;
    options.security_audit = (*audit)->ledger();
    return *audit;
  }

  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  test::ContextThread owner_ctx;
  test::ContextThread client_ctx;
  BrokerSocket near{owner_ctx.io()};
  BrokerSocket far{client_ctx.io()};
  std::shared_ptr<const OwnerBrokerState> state;
  test::CollectedDiag diag;
  OwnerConnectionOptions options{clock, diag};
  http::Router routes;
  Seen seen;
  std::future<core::Result<void>> task;
  std::atomic<int> produced = 0;  // events the held stream has been asked for
};

// Every record the ledger holds, oldest first.
std::vector<audit::AuditRecord> ledger_records(audit::SecurityAuditLog& ledger) {
  std::vector<audit::AuditRecord> records;
  ledger.inspect([&](const audit::LedgerInspection& inspection) {
    for (const auto& generation : inspection.generations)
      records.insert(records.end(), generation.begin(), generation.end());
  });
  return records;
}

std::string failure_of(const core::Result<void>& r) { return r ? std::string() : r.error().message; }

std::string voice_envelope(std::string_view body, std::optional<std::string_view> ticket) {
  records::VoiceEnvelope e{kNow + 60, core::base64_encode(body), std::nullopt};
  if (ticket) e.ticket.emplace(*ticket);
  return records::encode_voice_envelope(e);
}

TEST_F(OwnerConnectionTest, ARelayedRequestReachesItsHandlerWithTheBrokerActorAndNothingElse) {
  const Exchange got = exchange({.capability = "account.sessions.control", .method = "POST",
                                 .path = "/api/sessions", .body = R"({"name":"x"})"});
  EXPECT_TRUE(outcome().has_value());
  ASSERT_EQ(got.frames.size(), 3U) << got.ended;
  EXPECT_EQ(got.frames[0].status, 201);
  EXPECT_EQ(got.payload(1), R"({"id":"s1"})");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/sessions");
  EXPECT_EQ(seen.body, R"({"name":"x"})");
  EXPECT_EQ(seen.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
  ASSERT_TRUE(seen.actor.has_value());
  EXPECT_EQ(seen.actor->principal, "broker:owner:acct");
  EXPECT_FALSE(seen.session.has_value());
  EXPECT_FALSE(seen.voice_upgrade || seen.voice_origin);
}

TEST_F(OwnerConnectionTest, AContractRouteTheSetDoesNotServeGetsItsFramed404) {
  const Exchange got = exchange({.capability = "account.kanban.read", .method = "GET", .path = "/api/tasks"});
  EXPECT_TRUE(outcome().has_value());
  ASSERT_EQ(got.frames.size(), 3U) << got.ended;
  EXPECT_EQ(got.frames[0].status, 404);
  EXPECT_EQ(got.payload(1), R"({"error":"account request failed"})");
}

TEST_F(OwnerConnectionTest, RefusalsCloseTheConnectionWithoutAFrame) {
  struct Case {
    const char* name;
    ClientRequest request;
    std::string failure;
  };
  const std::size_t budget = 1'048'576;
  const std::vector<Case> cases = {
      {"unknown identity", {.identity = "google:9999", .capability = "account.sessions.read", .method = "GET",
                            .path = "/api/sessions"}, "access denied"},
      {"foreign principal", {.principal = "someone", .capability = "account.sessions.read", .method = "GET",
                             .path = "/api/sessions"}, "access denied"},
      {"route outside the contract", {.capability = "account.sessions.read", .method = "GET", .path = "/api/tui/tabs"},
       "access denied"},
      {"capability not granted", {.capability = "account.cron.read", .method = "GET", .path = "/api/cron-jobs"},
       "access denied"},
      {"granted capability that is not the route's", {.capability = "account.sessions.read", .method = "POST",
                                                      .path = "/api/sessions"}, "access denied"},
      {"one byte over the budget", {.capability = "account.sessions.control", .method = "POST",
                                    .path = "/api/sessions", .body = std::string(budget + 1, 'b')},
       "invalid envelope"},
      {"two bytes over the budget", {.capability = "account.sessions.control", .method = "POST",
                                     .path = "/api/sessions", .body = std::string(budget + 2, 'b')},
       "invalid envelope"},
      {"Base64 text longer than the budget allows", {.capability = "account.sessions.control", .method = "POST",
                                                     .path = "/api/sessions", .body = std::string(budget + 3, 'b')},
       "invalid envelope"},
      {"voice transport without a ticket",
       {.capability = "account.voice.control", .method = "GET",
        .path = "/api/collection/voice/sessions/abc/transport", .body = voice_envelope("", std::nullopt)},
       "invalid voice admission ticket"},
  };
  routes.get("/api/collection/voice/sessions/:id/transport", record_then(json(200, "{}")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.request.body.size() > budget) {
      // The first two share the allowed text length; the third does not.
      EXPECT_EQ(core::base64_encode(c.request.body).size() > base64_text_allowance(budget),
                c.request.body.size() == budget + 3);
    }
    near = BrokerSocket{owner_ctx.io()};
    far = BrokerSocket{client_ctx.io()};
    asio::local::connect_pair(near, far);
    const Exchange got = exchange(c.request);
    EXPECT_EQ(failure_of(outcome()), c.failure);
    EXPECT_TRUE(got.frames.empty());
    EXPECT_EQ(got.ended, kFrameHeaderEof);
    std::lock_guard lock(seen.mutex);
    EXPECT_FALSE(seen.called);
  }
}

TEST_F(OwnerConnectionTest, ABodyOfExactlyTheBudgetIsServed) {
  const std::string body(1'048'576, 'b');
  EXPECT_EQ(core::base64_encode(body).size(), 1'398'104U);
  const Exchange got =
      exchange({.capability = "account.sessions.control", .method = "POST", .path = "/api/sessions", .body = body});
  EXPECT_TRUE(outcome().has_value());
  ASSERT_FALSE(got.frames.empty()) << got.ended;
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.body.size(), body.size());
}

TEST_F(OwnerConnectionTest, ASilentPeerIsClosedWhenTheHandshakeWindowEnds) {
  start();
  auto challenge = test::get(client_ctx.spawn(read_challenge(far, kKey, clock)));
  ASSERT_TRUE(challenge.has_value()) << challenge.error().message;
  test::wait_or_throw([&] { return clock.sleeper_count() > 0; }, "the request read to wait");
  clock.advance(kHandshakeWindow + 1ms);
  EXPECT_EQ(failure_of(outcome()), "request deadline");
  const Exchange got = test::get(client_ctx.spawn(read_frames(far, "ignored")));
  EXPECT_TRUE(got.frames.empty());
  EXPECT_EQ(got.ended, kFrameHeaderEof);
}

TEST_F(OwnerConnectionTest, AHeadLaterThanTheWaitEndsTheConnectionWithoutAFrame) {
  std::atomic<bool> entered = false;
  routes = http::Router();
  routes.get("/api/sessions", [&](http::Request&) -> asio::awaitable<http::Reply> {
    entered = true;
    co_await clock.sleep_for(121s);
    co_return http::json_reply("[]");
  });
  start();
  const std::string request_id = test::get(client_ctx.spawn(send_request(
      far, clock, {.capability = "account.sessions.read", .method = "GET", .path = "/api/sessions"})));
  test::wait_or_throw([&] { return entered.load(); }, "the handler to start");
  clock.advance(options.first_response_wait + 1ms);
  EXPECT_EQ(failure_of(outcome()), "first response deadline");
  const Exchange got = test::get(client_ctx.spawn(read_frames(far, request_id)));
  EXPECT_TRUE(got.frames.empty());
}

TEST_F(OwnerConnectionTest, AStreamThatOutlivesTheHeadWaitIsRelayedWhole) {
  // The second event comes after the 120 s head wait.
  auto frames = relay_held_stream(130s);
  clock.advance(130s);
  const Exchange got = test::get(frames);
  EXPECT_TRUE(outcome().has_value());
  ASSERT_EQ(got.frames.size(), 4U) << got.ended;
  EXPECT_EQ(got.frames[0].content_type, "text/event-stream");
  EXPECT_EQ(got.frames[3].type, "end");
}

class OwnerVoiceTransportTest : public OwnerConnectionTest {
 protected:
  // The transport handler: records the request, then answers `status`; a
  // watcher takes what the receiver yields and, given a socket, echoes what
  // arrives on it.
  void route_transport(std::uint16_t status) {
    routes.get("/api/collection/voice/sessions/:id/transport",
               [this, status](http::Request& request) -> asio::awaitable<http::Reply> {
                 seen.record(request);
                 auto receiver = request.extension<voice::OwnerVoiceUpgrade>()->receiver;
                 test::detail::spawn_detached(owner_ctx.io(), watch(receiver));
                 co_return http::Reply(status);
               });
  }

  asio::awaitable<void> watch(std::shared_ptr<core::OneShotReceiver<voice::OwnerBrokerStream>> receiver) {
    auto socket = co_await receiver->receive();
    {
      std::lock_guard lock(seen.mutex);
      seen.socket_received = socket.has_value();
    }
    if (!socket) co_return;
    char buf[4];
    co_await asio::async_read(*socket, asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(*socket, asio::buffer(buf), asio::use_awaitable);
  }

  ClientRequest transport_request() {
    return {.capability = "account.voice.control", .method = "GET",
            .path = "/api/collection/voice/sessions/abc/transport", .body = voice_envelope("", kTicket)};
  }
};

TEST_F(OwnerVoiceTransportTest, AnAcceptedUpgradeHandsTheSocketToTheHandler) {
  route_transport(101);
  start();
  const std::string request_id = test::get(client_ctx.spawn(send_request(far, clock, transport_request())));
  auto start_frame = test::get(
      client_ctx.spawn(read_response_frame(far, kKey, request_id, 0, kResponseFrameMaxBytes, 60s, core::real_clock())));
  ASSERT_TRUE(start_frame.has_value()) << start_frame.error().message;
  EXPECT_EQ(start_frame->status, 101);
  EXPECT_EQ(start_frame->content_type, kOwnerVoiceContentType);
  EXPECT_TRUE(outcome().has_value());
  // From here the socket speaks whatever the transport speaks: raw bytes.
  asio::write(far, asio::buffer(std::string_view("ping")));
  std::string echoed(4, '\0');
  asio::read(far, asio::buffer(echoed));
  EXPECT_EQ(echoed, "ping");

  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.voice_upgrade && seen.voice_origin);
  ASSERT_TRUE(seen.session.has_value());
  EXPECT_EQ(seen.session->provider, "google");
  EXPECT_EQ(seen.session->sub, "voice-sub");
  ASSERT_TRUE(seen.actor.has_value());
  EXPECT_EQ(seen.actor->principal, "broker:owner:acct");
  EXPECT_EQ(seen.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"content-type", "application/json"},
                              {"sec-websocket-protocol", "om-voice." + std::string(kTicket)}}));
}

TEST_F(OwnerVoiceTransportTest, ARefusedUpgradeIsFramedAsJsonAndTheReceiverSeesTheChannelClosed) {
  route_transport(403);
  const Exchange got = exchange(transport_request());
  EXPECT_TRUE(outcome().has_value());
  ASSERT_EQ(got.frames.size(), 3U) << got.ended;
  EXPECT_EQ(got.frames[0].status, 403);
  EXPECT_EQ(got.frames[0].content_type, "application/json");
  EXPECT_EQ(got.payload(1), R"({"error":"account request failed"})");
  test::wait_or_throw(
      [&] {
        std::lock_guard lock(seen.mutex);
        return seen.socket_received.has_value();
      },
      "the receiver to learn the outcome");
  std::lock_guard lock(seen.mutex);
  EXPECT_FALSE(*seen.socket_received);
}

TEST_F(OwnerConnectionTest, OtherVoiceRoutesRunAsTheVoiceIdentityWithoutAnUpgrade) {
  routes.post("/api/collection/voice/sessions/:id/credential", record_then(json(200, "{}")));
  const Exchange got = exchange({.capability = "account.voice.control", .method = "POST",
                                 .path = "/api/collection/voice/sessions/abc/credential",
                                 .body = voice_envelope(R"({"k":1})", std::nullopt)});
  EXPECT_TRUE(outcome().has_value()) << got.ended;
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.body, R"({"k":1})");
  ASSERT_TRUE(seen.session.has_value());
  EXPECT_EQ(seen.session->sub, "voice-sub");
  EXPECT_TRUE(seen.actor.has_value());
  EXPECT_FALSE(seen.voice_upgrade || seen.voice_origin);
  EXPECT_EQ(seen.headers.size(), 1U);
}

TEST_F(OwnerConnectionTest, PermitsStayTakenWhileAHandlerKeepsTheBrokerActor) {
  routes = http::Router();
  routes.get("/api/sessions", [this](http::Request& request) -> asio::awaitable<http::Reply> {
    std::lock_guard lock(seen.mutex);
    seen.kept = *request.extension<records::BrokerActor>();
    co_return http::json_reply("[]");
  });
  const Exchange got = exchange({.capability = "account.sessions.read", .method = "GET", .path = "/api/sessions"});
  EXPECT_TRUE(outcome().has_value()) << got.ended;
  // The task has ended; the handler's copy still holds both permits.
  owner_ctx.call([] {});
  EXPECT_EQ(state->per_peer_permits->available(), 1U);
  EXPECT_EQ(state->global_permits->available(), 3U);
  {
    std::lock_guard lock(seen.mutex);
    seen.kept.reset();
  }
  test::wait_or_throw([&] { return state->per_peer_permits->available() == 2; }, "the permits to come back");
  EXPECT_EQ(state->global_permits->available(), 4U);
}

TEST_F(OwnerConnectionTest, ARelayedRequestIsRecordedInTheSecurityLedger) {
  test::TempDir dir;
  auto audit = use_ledger(dir);
  ASSERT_NE(audit, nullptr);
  const Exchange got = exchange({.capability = "account.sessions.control", .method = "POST",
                                 .path = "/api/sessions", .body = "{}"});
  EXPECT_TRUE(outcome().has_value()) << got.ended;
  const std::vector<audit::AuditRecord> records = ledger_records(*audit->ledger());
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].actor.sub, "broker:owner:acct");
  EXPECT_EQ(records[0].actor.email, kIdentity);
  EXPECT_EQ(records[0].action, "account.sessions.control");
  EXPECT_EQ(records[0].target, "POST /api/sessions");
  EXPECT_EQ(records[0].result, "201");
  EXPECT_EQ(records[0].request_id, got.frames.at(0).request_id);
}

// The record is written once the answer is out: a ledger held at its flush
// keeps neither the answer nor the connection's two slots, and the record
// still lands when the flush goes through.
TEST_F(OwnerConnectionTest, TheAnswerAndTheSlotsDoNotWaitForTheLedgerRecord) {
  test::TempDir dir;
  auto audit = use_ledger(dir);
  ASSERT_NE(audit, nullptr);
  test::FlushGate gate;
  Exchange got;
  {
    test::ScopedFileSystem seam(gate);
    // A route the set does not serve: no handler keeps the actor, and with it
    // the slots.
    got = exchange({.capability = "account.kanban.read", .method = "GET", .path = "/api/tasks"});
    test::get(gate.entered());
    EXPECT_EQ(got.frames.size(), 3U) << got.ended;
    EXPECT_TRUE(!got.frames.empty() && got.frames.back().type == "end");
    const bool slots_back = test::wait_until(
        [&] { return state->per_peer_permits->available() == 2 && state->global_permits->available() == 4; });
    EXPECT_TRUE(slots_back) << "the connection's slots stay taken while the record waits";
    EXPECT_EQ(task.wait_for(0s), std::future_status::timeout);
    gate.release();
    EXPECT_TRUE(outcome().has_value());
  }
  const std::vector<audit::AuditRecord> records = ledger_records(*audit->ledger());
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].target, "GET /api/tasks");
  EXPECT_EQ(records[0].result, "404");
  EXPECT_EQ(records[0].request_id, got.frames.at(0).request_id);
}

// A relayed event stream may run for minutes, so its record is written
// before it starts rather than when it ends.
TEST_F(OwnerConnectionTest, ARelayedStreamIsOnRecordWhileItRuns) {
  test::TempDir dir;
  auto audit = use_ledger(dir);
  ASSERT_NE(audit, nullptr);
  auto frames = relay_held_stream(500s);
  const std::vector<audit::AuditRecord> records = ledger_records(*audit->ledger());
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].target, "GET /api/tovrin/approvals/events");
  EXPECT_EQ(records[0].result, "200");
  clock.advance(500s);
  const Exchange got = test::get(frames);
  EXPECT_TRUE(outcome().has_value());
  ASSERT_EQ(got.frames.size(), 4U) << got.ended;
  EXPECT_EQ(got.frames[3].type, "end");
}

}  // namespace
}  // namespace ombrel::brokers
