#include "voice/lifecycle_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "broker_fixture.hpp"
#include "core/async/reply_slot.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "json/writer.hpp"
#include "redaction/boundary.hpp"
#include "voice/session/session_guard.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::voice {
namespace {

using test::BrokerFixture;

constexpr std::string_view kSessions = "/api/collection/voice/sessions/";

struct RoutesFixture : BrokerFixture {
  http::Router router;
  RoutesFixture() { register_voice_broker_routes(router, state); }

  http::Reply send(const http::Router& via, std::string method, std::string target,
                   const records::AuthSession& caller, std::string body = {}) {
    http::Request request(std::move(method), std::move(target));
    request.headers.set("content-type", "application/json");
    request.body = std::move(body);
    request.insert_extension(caller);
    return test::run_sync(io, via.handle(request));
  }
  http::Reply send(std::string method, std::string target, const records::AuthSession& caller, std::string body = {}) {
    return send(router, std::move(method), std::move(target), caller, std::move(body));
  }
  nlohmann::json json_of(const http::Reply& reply) { return nlohmann::json::parse(reply.buffered_body()); }

  // A confirmation waiting under `request_id`; the receiver is the waiting side.
  core::ReplySlotReceiver<bool> pending(VoiceSession& session, const std::string& request_id) {
    auto [sender, receiver] = core::make_reply_slot<bool>();
    session.pending_confirmations.insert_or_assign(request_id, std::move(sender));
    return std::move(receiver);
  }
};

std::string events_of(const std::string& id, std::string_view query = "") {
  return std::string(kSessions) + id + "/events" + std::string(query);
}

TEST(VoiceSessionGuard, RefusesWithoutRevealingOtherCalls) {
  RoutesFixture f;
  auto call = f.admit(f.phone);
  auto foreign = f.admit(f.other_phone);

  // A malformed id is refused before any lock: this guard completes while
  // the registry is held.
  auto held = f.state->try_lock_calls();
  bool done = false;
  test::detail::spawn_detached(f.io, [](RoutesFixture& fx, bool& finished) -> boost::asio::awaitable<void> {
    auto refused = co_await guard_voice_session(*fx.state, fx.phone, "not-a-uuid");
    EXPECT_EQ(refused.error(), 404);
    finished = true;
  }(f, done));
  test::poll(f.io);
  EXPECT_TRUE(done);
  held.reset();

  struct Case {
    std::string id;
    records::AuthSession caller;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {foreign.id, f.phone, 404},
      {core::uuid_v4(), f.phone, 404},
      {call.id, test::voice_caller("password", "operator"), 404},
      {call.id, f.phone, 200},
      {"{" + call.id + "}", f.phone, 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.send("GET", events_of(c.id), c.caller).status, c.status) << c.id;
  }
  // Every pass that found the caller's call, and only those, marked it seen.
  EXPECT_EQ(call.handle->seen, 1);
  EXPECT_EQ(foreign.handle->seen, 0);
}

TEST(VoiceSessionGuard, ReplacedCallAnswers410ForTheWindow) {
  RoutesFixture f;
  auto first = f.admit(f.phone);
  auto second = f.admit(f.phone, true);
  f.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(f.send("GET", events_of(first.id), f.phone).status, 410);
  EXPECT_TRUE(f.send("GET", events_of(first.id), f.phone).buffered_body().empty());
  EXPECT_EQ(f.send("GET", events_of(first.id), f.other_phone).status, 404);
  f.clock.advance(std::chrono::seconds(290));
  EXPECT_EQ(f.send("GET", events_of(first.id), f.phone).status, 404);
  // Ended by the end route: 404 at once.
  EXPECT_EQ(f.send("DELETE", std::string(kSessions) + second.id, f.phone).status, 204);
  EXPECT_EQ(f.send("GET", events_of(second.id), f.phone).status, 404);
}

TEST(VoiceActionDecision, DeliversOnceAndRecordsTheEvent) {
  RoutesFixture f;
  auto call = f.admit(f.phone);
  const std::string target = std::string(kSessions) + call.id + "/actions/req-1";
  auto waiting = f.pending(*call.session, "req-1");

  auto decided = f.send("POST", target, f.phone, "[false]");
  EXPECT_EQ(decided.status, 204);
  EXPECT_EQ(test::run_sync(f.io, waiting.receive()), std::optional<bool>(false));
  ASSERT_EQ(call.session->state.events.size(), 1u);
  EXPECT_EQ(call.session->state.events.back().get()["event"].dump(),
            R"({"approved":false,"request_id":"req-1","type":"action_resolved"})");

  auto again = f.send("POST", target, f.phone, R"({"approved":true})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(f.json_of(again)["error"], "This request is no longer awaiting confirmation");
}

TEST(VoiceActionDecision, RefusalsLeaveThePendingAction) {
  RoutesFixture f;
  auto call = f.admit(f.phone);
  const std::string target = std::string(kSessions) + call.id + "/actions/req-2";
  auto waiting = f.pending(*call.session, "req-2");
  for (const char* body : {R"({"approved":true,"extra":1})", "{}", R"({"approved":"yes"})"}) {
    EXPECT_EQ(f.send("POST", target, f.phone, body).status, 422) << body;
  }
  EXPECT_EQ(f.send("POST", target, f.other_phone, R"({"approved":true})").status, 404);
  call.session->deactivate();
  auto ended = f.send("POST", target, f.phone, R"({"approved":true})");
  EXPECT_EQ(ended.status, 410);
  EXPECT_EQ(f.json_of(ended)["error"], "Voice session has ended");
  EXPECT_TRUE(call.session->pending_confirmations.contains("req-2"));
  EXPECT_TRUE(call.session->state.events.empty());
}

TEST(VoiceActionDecision, WaiterThatGaveUpGetsNoEvent) {
  RoutesFixture f;
  auto call = f.admit(f.phone);
  { auto gave_up = f.pending(*call.session, "req-3"); }
  auto late = f.send("POST", std::string(kSessions) + call.id + "/actions/req-3", f.phone, R"({"approved":true})");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(f.json_of(late)["error"], "Confirmation expired");
  EXPECT_TRUE(call.session->state.events.empty());
}

TEST(VoiceSessionEvents, ReadsTheRingAfterACursor) {
  RoutesFixture f;
  auto call = f.admit(f.phone);
  auto empty = f.json_of(f.send("GET", events_of(call.id), f.phone));
  EXPECT_EQ(empty["cursor"], 0);
  EXPECT_EQ(empty["events"].size(), 0u);
  EXPECT_EQ(empty["reset_required"], false);
  EXPECT_EQ(empty["active"], true);
  EXPECT_EQ(empty["target"]["session_id"], "s");

  for (int i = 1; i <= 300; ++i) append_voice_event(call.session->state, {{"n", i}});
  struct Case {
    std::string query;
    std::size_t events;
    std::uint64_t first;
    bool reset_required;
  };
  const std::vector<Case> cases = {
      {"", 256, 45, true},
      {"?after=0", 256, 45, true},
      {"?after=44", 256, 45, false},
      {"?after=%2B299", 1, 300, false},
      {"?after=300", 0, 0, false},
      {"?after=5000", 0, 0, false},
      {"?after=18446744073709551615", 0, 0, false},
      {"?other=1&after=100", 200, 101, false},
  };
  for (const Case& c : cases) {
    auto reply = f.json_of(f.send("GET", events_of(call.id, c.query), f.phone));
    EXPECT_EQ(reply["cursor"], 300) << c.query;
    ASSERT_EQ(reply["events"].size(), c.events) << c.query;
    if (c.events > 0) EXPECT_EQ(reply["events"][0]["sequence"], c.first) << c.query;
    EXPECT_EQ(reply["reset_required"], c.reset_required) << c.query;
  }
  // The reply is written from the ring's own texts: byte for byte the
  // compact text of the value, keys in byte order, the ring's texts still
  // beside their entries after it wrapped.
  append_voice_event(call.session->state, {{"text", "caf\u00e9 \"q\"\n"}, {"type", "transcript"}});
  auto tail = f.send("GET", events_of(call.id, "?after=299"), f.phone);
  const nlohmann::json parsed = f.json_of(tail);
  EXPECT_EQ(tail.buffered_body(), json::dump(parsed));
  EXPECT_EQ(parsed["events"], nlohmann::json::parse(R"([{"event":{"n":300},"sequence":300},
      {"event":{"text":"caf\u00e9 \"q\"\n","type":"transcript"},"sequence":301}])"));
  for (const char* bad : {"?after=+5", "?after=-1", "?after=x", "?after=", "?after=1&after=2",
                          "?after=18446744073709551616"}) {
    auto reply = f.send("GET", events_of(call.id, bad), f.phone);
    EXPECT_EQ(reply.status, 400) << bad;
  }
  call.session->deactivate();
  EXPECT_EQ(f.json_of(f.send("GET", events_of(call.id), f.phone))["active"], false);
}

// The events route passes the reply boundary unread: what it sends must be
// what the boundary would have made of the same reply written from the raw
// events, secrets masked and credentials cut, and its failure where the
// boundary would fail.
TEST(VoiceSessionEvents, SendsWhatTheBoundaryWouldHaveSent) {
  RoutesFixture f;
  f.router.layer(http::redaction_boundary_middleware());
  auto call = f.admit(f.phone);
  const std::vector<nlohmann::json> events = {
      {{"token", "plain-value"}, {"type", "credential"}},
      {{"text", "my key is sk-abcdefgh12345678 and /home/alice/notes/plan.txt"}, {"type", "transcript"}},
      {{"result", R"({"password":"hunter2","path":"/srv/data/x.db"})"}, {"type", "tool_completed"}},
      {{"id", "run:42"}, {"status", "Bearer abcdefghijk"}, {"type", "work"}},
      "a bare string event with password=hunter2",
  };
  nlohmann::json raw_entries = nlohmann::json::array();
  for (const auto& event : events) {
    append_voice_event(call.session->state, event);
    raw_entries.push_back(call.session->state.events.back());
  }
  auto raw_reply = [&](const nlohmann::json& entries) {
    nlohmann::json raw = {{"active", true},
                          {"cursor", call.session->state.sequence},
                          {"events", entries},
                          {"reset_required", false},
                          {"target", voice_chat_binding_json(call.session->binding())}};
    return redaction::rewrite_json_reply_body(json::dump(raw));
  };
  const auto expected = raw_reply(raw_entries);
  ASSERT_TRUE(expected);
  auto reply = f.send("GET", events_of(call.id), f.phone);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.buffered_body(), *expected);
  for (const char* secret : {"plain-value", "sk-abcdefgh12345678", "hunter2", "/home/alice", "abcdefghijk"}) {
    EXPECT_EQ(reply.buffered_body().find(secret), std::string_view::npos) << secret;
  }

  // Nested beyond what the boundary reads: it would refuse the whole reply,
  // and so does the route, until a poll no longer holds that event.
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < 520; ++i) deep = nlohmann::json::array({std::move(deep)});
  append_voice_event(call.session->state, deep);
  raw_entries.push_back(call.session->state.events.back());
  ASSERT_FALSE(raw_reply(raw_entries));
  auto refused = f.send("GET", events_of(call.id), f.phone);
  EXPECT_EQ(refused.status, redaction::kBoundaryFailureStatus);
  EXPECT_EQ(refused.buffered_body(), redaction::kBoundaryFailureBody);
  append_voice_event(call.session->state, {{"type", "ack"}});
  auto after = f.json_of(f.send("GET", events_of(call.id, "?after=" + std::to_string(events.size() + 1)), f.phone));
  ASSERT_EQ(after["events"].size(), 1u);
  EXPECT_EQ(after["events"][0]["event"]["type"], "ack");
}

TEST(VoiceSessionEnd, EndsOnlyTheCallersOwnCall) {
  RoutesFixture f;
  auto call = f.admit(f.phone);
  auto foreign = f.admit(f.other_phone);
  EXPECT_EQ(f.send("DELETE", std::string(kSessions) + "not-a-uuid", f.phone).status, 404);
  EXPECT_EQ(f.send("DELETE", std::string(kSessions) + foreign.id, f.phone).status, 404);
  EXPECT_EQ(foreign.handle->closes, 0);

  EXPECT_EQ(f.send("DELETE", std::string(kSessions) + call.id, f.phone).status, 204);
  EXPECT_EQ(call.handle->closes, 1);
  EXPECT_FALSE(call.session->active());
  EXPECT_EQ(f.state->free_call_permits(), 3u);
  EXPECT_EQ(f.send("DELETE", std::string(kSessions) + call.id, f.phone).status, 404);
  auto current = f.json_of(f.send("GET", std::string(kSessions) + "current", f.phone));
  EXPECT_EQ(current.dump(), R"({"session_id":null,"status":"idle"})");

  auto first = f.admit(f.phone);
  f.admit(f.phone, true);
  f.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(f.send("DELETE", std::string(kSessions) + first.id, f.phone).status, 204);
  f.clock.advance(std::chrono::seconds(290));
  EXPECT_EQ(f.send("DELETE", std::string(kSessions) + first.id, f.phone).status, 404);
}

TEST(VoiceCurrentSession, ReportsTheCallersCallAndStartsInFlight) {
  RoutesFixture f;
  const std::string current = std::string(kSessions) + "current";
  EXPECT_EQ(f.send("GET", current, test::voice_caller("password", "operator")).status, 403);
  auto call = f.admit(f.phone);
  EXPECT_EQ(f.json_of(f.send("GET", current, f.phone)).dump(),
            R"({"session_id":")" + call.id + R"(","status":"active"})");
  // Another start running.
  std::optional<VoiceStartHold> running = f.state->try_begin_start();
  ASSERT_TRUE(running);
  EXPECT_EQ(f.json_of(f.send("GET", current, f.phone))["status"], "pending");
  EXPECT_EQ(f.json_of(f.send("GET", current, f.other_phone)).dump(), R"({"session_id":null,"status":"pending"})");

  auto refused = f.send("DELETE", current, f.phone);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.headers.get("allow").value_or(""), "GET,HEAD");
}

TEST(VoiceBrokerRoutes, OwnerRouteSetSharesTheState) {
  RoutesFixture f;
  const http::Router twin = f.router.share_marked_routes(&http::RouteTraits::in_owner_broker_set);
  // Every voice-collection route of the broker is in the set.
  EXPECT_EQ(twin.routes().size(), f.router.routes().size());
  auto call = f.admit(f.phone);
  EXPECT_EQ(f.json_of(f.send(twin, "GET", std::string(kSessions) + "current", f.phone))["session_id"], call.id);
  EXPECT_EQ(f.send(twin, "DELETE", std::string(kSessions) + call.id, f.phone).status, 204);
  EXPECT_EQ(f.json_of(f.send("GET", std::string(kSessions) + "current", f.phone))["status"], "idle");
}

}  // namespace
}  // namespace ombrel::voice
