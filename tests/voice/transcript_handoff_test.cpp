#include "voice/session/call_inputs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker_fixture.hpp"
#include "voice/direct/direct_call_handle.hpp"
#include "voice/lifecycle_routes.hpp"

namespace ombrel::voice {
namespace {

constexpr std::string_view kDirectSessions = "/api/collection/voice/sessions/";

// A registered direct call of the phone whose queue nobody drains (a
// stalled worker): the test takes the receiver and reads what was queued.
struct DirectInputs : test::BrokerFixture {
  http::Router router;
  std::string id = core::uuid_v4();
  std::shared_ptr<DirectVoiceCall> call = new_direct_voice_call(VoiceProvider::gemini, "Kore", "i", "p", std::nullopt, clock);
  std::shared_ptr<VoiceSession> session;
  std::shared_ptr<VoiceQueue> receiver = call->take_receiver();

  DirectInputs() {
    register_voice_broker_routes(router, state);
    auto reserved = test::run_sync(io, reserve_voice_call(state, phone, {}, false));
    auto init = test::voice_call_init(phone.sub);
    init.id = id;
    init.owner = phone;
    init.expires_at = clock.mono_now() + std::chrono::minutes(15);
    session = std::make_shared<VoiceSession>(std::move(init), clock);
    test::run_sync(io, register_voice_call(state, std::move(*reserved), id, session,
                                           std::make_shared<DirectCallHandle>(call, clock)));
  }

  http::Reply post(std::string_view route, std::string body, std::optional<std::string> call_id = std::nullopt) {
    http::Request request("POST", std::string(kDirectSessions) + call_id.value_or(id) + "/" + std::string(route));
    request.headers.set("content-type", "application/json");
    request.body = std::move(body);
    request.insert_extension(phone);
    return test::run_sync(io, router.handle(request));
  }
  std::uint16_t line(std::string_view role, std::string_view text) {
    return post("transcript", nlohmann::json{{"role", role}, {"text", text}}.dump()).status;
  }
  std::uint16_t handoff(std::string_view handoff_id, std::string_view text = "book a table") {
    return post("handoff", nlohmann::json{{"handoff_id", handoff_id}, {"text", text}}.dump()).status;
  }
  std::vector<VoiceQueueItem> drain() {
    std::vector<VoiceQueueItem> out;
    while (auto item = receiver->try_receive()) out.push_back(std::move(*item));
    return out;
  }
};

TEST(DirectCallInputs, BodyRulesAfterTheLookup) {
  DirectInputs f;
  const std::string at_limit(16'000, 'x');
  const std::string padded = "  " + std::string(15'997, 'x') + " ";
  struct Case {
    const char* what;
    std::string route;
    nlohmann::json body;
    int status;
    std::optional<VoiceQueueItem> queued;
  };
  const Case cases[] = {
      {"surrounding spaces trimmed", "transcript", {{"role", "user"}, {"text", " \u00a0hello\n"}}, 204,
       VoiceTranscriptItem{"user", "hello"}},
      {"spaces only", "transcript", {{"role", "user"}, {"text", "   "}}, 400, std::nullopt},
      {"16,000 bytes", "transcript", {{"role", "assistant"}, {"text", at_limit}}, 204,
       VoiceTranscriptItem{"assistant", at_limit}},
      {"16,001 bytes, though shorter trimmed", "transcript", {{"role", "user"}, {"text", padded + " "}}, 400,
       std::nullopt},
      {"role system", "transcript", {{"role", "system"}, {"text", "hi"}}, 400, std::nullopt},
      {"role User", "transcript", {{"role", "User"}, {"text", "hi"}}, 400, std::nullopt},
      {"id of 128", "handoff", {{"handoff_id", std::string(127, 'a') + "_"}, {"text", " go "}}, 204,
       VoiceHandoffItem{std::string(127, 'a') + "_", "go"}},
      {"id of 129", "handoff", {{"handoff_id", std::string(129, 'a')}, {"text", "go"}}, 400, std::nullopt},
      {"empty id", "handoff", {{"handoff_id", ""}, {"text", "go"}}, 400, std::nullopt},
      {"id with a dot", "handoff", {{"handoff_id", "a.b"}, {"text", "go"}}, 400, std::nullopt},
      {"id with a space", "handoff", {{"handoff_id", "a b"}, {"text", "go"}}, 400, std::nullopt},
      {"blank hand-off text", "handoff", {{"handoff_id", "h-1"}, {"text", "\t"}}, 400, std::nullopt},
      {"hand-off text of 16,001 bytes", "handoff", {{"handoff_id", "h-1"}, {"text", at_limit + "x"}}, 400,
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto reply = f.post(c.route, c.body.dump());
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_TRUE(reply.buffered_body().empty()) << c.what;
    auto queued = f.drain();
    if (c.queued) {
      ASSERT_EQ(queued.size(), 1u) << c.what;
      EXPECT_EQ(queued[0], *c.queued) << c.what;
    } else {
      EXPECT_TRUE(queued.empty()) << c.what;
    }
  }
  // Only the body reader answers before the lookup; an unknown call with a
  // bad role is 404.
  const std::string unknown = core::uuid_v4();
  EXPECT_EQ(f.post("transcript", R"({"role":"system","text":"hi"})", unknown).status, 404);
  EXPECT_EQ(f.post("handoff", R"({"handoff_id":"a.b","text":""})", unknown).status, 404);
  auto extra = f.post("transcript", R"({"role":"user","text":"hi","at":1})", unknown);
  EXPECT_EQ(extra.status, 422);
  EXPECT_NE(extra.buffered_body().find("at"), std::string::npos);
  EXPECT_EQ(f.post("handoff", R"({"text":"go"})").status, 422);
}

TEST(DirectCallInputs, QueueAndCallLimits) {
  DirectInputs f;
  // A stalled worker: the 65th item waits for room.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(f.line("user", "line " + std::to_string(i)), 204) << i;
  EXPECT_EQ(f.handoff("h1"), 429);
  EXPECT_EQ(f.line("user", "one more"), 429);
  EXPECT_EQ(f.drain().size(), 64u);

  // The line the full queue refused was counted too.
  EXPECT_EQ(f.call->transcript_lines.load(), 65u);
  for (std::uint64_t i = 65; i < 1000; ++i) {
    ASSERT_EQ(f.line("assistant", "x"), 204) << i;
    f.drain();
  }
  EXPECT_EQ(f.line("user", "the 1,001st"), 429);
  EXPECT_EQ(f.handoff("h1"), 204);
  // The same id twice is queued twice: the worker runs it once.
  EXPECT_EQ(f.handoff("h1"), 204);
  EXPECT_EQ(f.drain().size(), 2u);

  // Once the worker has stopped, the queue is closed.
  f.receiver->close();
  EXPECT_EQ(f.handoff("h2"), 410);
  EXPECT_EQ(f.call->transcript_lines.load(), 1001u);
}

TEST(DirectCallInputs, NewHandoffIdBeyondWhatTheCallRemembersIsRefused) {
  DirectInputs f;
  for (std::size_t i = 0; i < kMaxHandoffIdsPerCall; ++i) f.session->state.seen_handoff_ids.insert("h" + std::to_string(i));
  EXPECT_EQ(f.handoff("h128"), 429);
  // A remembered id is still taken (the worker drops the repeat).
  EXPECT_EQ(f.handoff("h7"), 204);
  f.session->state.seen_handoff_ids.erase("h0");
  EXPECT_EQ(f.handoff("h128"), 204);
  EXPECT_EQ(f.drain().size(), 2u);
}

TEST(DirectCallInputs, OnlyTheCallersLiveDirectCall) {
  DirectInputs f;
  // Another principal, a call that went silent, and a call that is not direct.
  http::Request request("POST", std::string(kDirectSessions) + f.id + "/transcript");
  request.headers.set("content-type", "application/json");
  request.body = R"({"role":"user","text":"hi"})";
  request.insert_extension(f.other_phone);
  EXPECT_EQ(test::run_sync(f.io, f.router.handle(request)).status, 404);

  auto other = f.admit(f.other_phone);
  http::Request not_direct("POST", std::string(kDirectSessions) + other.id + "/handoff");
  not_direct.headers.set("content-type", "application/json");
  not_direct.body = R"({"handoff_id":"h","text":"go"})";
  not_direct.insert_extension(f.other_phone);
  EXPECT_EQ(test::run_sync(f.io, f.router.handle(not_direct)).status, 404);

  // Posting counts as a sign of life; a minute of silence ends the call.
  f.clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(f.line("user", "still here"), 204);
  f.clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(f.line("user", "still here"), 204);
  f.clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(f.line("user", "gone"), 404);
}

}  // namespace
}  // namespace ombrel::voice
