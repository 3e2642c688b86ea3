#include "voice/session/call_inputs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../voice/broker_fixture.hpp"
#include "calls/chat/voice_chat.hpp"
#include "core/runtime/blocking.hpp"
#include "voice_calls_fixture.hpp"

namespace ombrel::calls {
namespace {

constexpr std::string_view kContextSessions = "/api/collection/voice/sessions/";

class VoiceContext : public ::testing::Test, public test::VoiceCallsFixture {
 protected:
  VoiceContext() {
    add_chat("s1", "work");
    voice::register_voice_context_route(
        router, broker.state,
        {voice_app_view_check(ctx),
         std::make_shared<voice::VoicePlaces>(std::nullopt, io.get_executor(),
                                              voice::VoicePlaces::fetch_on(core::default_blocking_pool()))});
  }

  // A call of the broker's phone (replacing its earlier one), bound to chat
  // s1 or global.
  std::shared_ptr<voice::VoiceSession> open_call(bool global) {
    auto reserved = run(voice::reserve_voice_call(broker.state, broker.phone, {}, true));
    EXPECT_TRUE(reserved.has_value());
    auto init = test::voice_call_init(broker.phone.sub, "s1", "work");
    init.id = core::uuid_v4();
    init.owner = broker.phone;
    if (global) init.scope = voice::VoiceScope{};
    auto session = std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
    run(voice::register_voice_call(broker.state, std::move(*reserved), session->id(), session,
                                   std::make_shared<test::FakeVoiceCallHandle>()));
    return session;
  }

  http::Reply post(const voice::VoiceSession& call, std::string body) {
    http::Request request("POST", std::string(kContextSessions) + call.id() + "/context");
    request.headers.set("content-type", "application/json");
    request.body = std::move(body);
    request.insert_extension(broker.phone);
    return run(router.handle(request));
  }

  static std::size_t app_context_events(const voice::VoiceSession& call) {
    std::size_t count = 0;
    for (const auto& entry : call.state.events) count += entry.get()["event"]["type"] == "app_context";
    return count;
  }

  test::BrokerFixture broker;
  http::Router router;
};

std::string error_text(const http::Reply& reply) {
  auto body = nlohmann::json::parse(reply.buffered_body(), nullptr, false);
  return body.is_object() ? body.value("error", std::string()) : std::string(reply.buffered_body());
}

TEST_F(VoiceContext, ViewRulesAndWhatEachOutcomeChanges) {
  const std::string invalid = "Invalid app view";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;  // the JSON error, or the start of a plain-text refusal
    bool view_replaced;
  };
  const Case cases[] = {
      {"page only", R"({"page":"chat-list_2"})", 204, "", true},
      {"empty page", R"({"page":""})", 204, "", true},
      {"64 letters", R"({"page":")" + std::string(64, 'p') + R"("})", 204, "", true},
      {"65 letters", R"({"page":")" + std::string(65, 'p') + R"("})", 400, invalid, false},
      {"a slash", R"({"page":"settings/agents"})", 400, invalid, false},
      {"a letter beyond ASCII", R"({"page":"caf\u00e9"})", 400, invalid, false},
      {"only a session", R"({"page":"chat","session_id":"s1"})", 400, "App view requires both session and agent",
       false},
      {"a chat of the store", R"({"page":"chat","session_id":"s1","agent_id":"work","location":null})", 204, "",
       true},
      {"an agent the store does not know", R"({"page":"chat","session_id":"s1","agent_id":"ghost"})", 404,
       "Unknown voice target", false},
      {"the array form", R"(["chat",null,null,null])", 204, "", true},
      {"a fifth key", R"({"page":"chat","mode":"x"})", 422, "Failed to deserialize", false},
      {"no page", R"({"session_id":null})", 422, "Failed to deserialize", false},
      {"a location with a third key", R"({"page":"x","location":{"lat":1,"lon":2,"alt":3}})", 422,
       "Failed to deserialize", false},
  };
  for (const Case& c : cases) {
    auto call = open_call(false);
    {
      auto guard = run(call->app_view_lock.lock());
      call->app_view.page = "before";
    }
    auto reply = post(*call, c.body);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 204) {
      EXPECT_TRUE(reply.buffered_body().empty()) << c.what;
    } else {
      EXPECT_TRUE(error_text(reply).starts_with(c.error)) << c.what << ": " << reply.buffered_body();
    }
    EXPECT_EQ(call->app_view.page != "before", c.view_replaced) << c.what;
    // A call bound to one chat announces nothing.
    EXPECT_EQ(app_context_events(*call), 0u) << c.what;
  }
}

TEST_F(VoiceContext, GlobalCallAnnouncesEveryView) {
  auto call = open_call(true);
  EXPECT_EQ(post(*call, R"({"page":"home"})").status, 204);
  EXPECT_EQ(post(*call, R"({"page":"chat","session_id":"s1","agent_id":"work"})").status, 204);
  EXPECT_EQ(post(*call, R"({"page":"chat","session_id":"s1","agent_id":"work"})").status, 204);
  EXPECT_EQ(post(*call, R"({"page":"a/b"})").status, 400);
  ASSERT_EQ(call->state.events.size(), 3u);
  EXPECT_EQ(call->state.events[0].get()["event"].dump(),
            R"({"type":"app_context","view":{"agent_id":null,"page":"home","session_id":null}})");
  EXPECT_EQ(call->state.events[2].get()["event"].dump(),
            R"({"type":"app_context","view":{"agent_id":"work","page":"chat","session_id":"s1"}})");
  EXPECT_EQ(call->app_view, (voice::AppView{"chat", "s1", "work", std::nullopt}));
}

TEST_F(VoiceContext, LocationIsKeptEvenWhenTheViewIsRefused) {
  auto call = open_call(false);
  auto location = [&] {
    std::lock_guard lock(call->location_lock);
    return call->place.location;
  };
  EXPECT_EQ(post(*call, R"({"page":"a/b","location":{"lat":48.8566,"lon":2.3522}})").status, 400);
  EXPECT_EQ(location(), (voice::VoiceLocation{48.86, 2.35}));
  // An invalid position is ignored without an error.
  EXPECT_EQ(post(*call, R"({"page":"map","location":[91,2]})").status, 204);
  EXPECT_EQ(location(), (voice::VoiceLocation{48.86, 2.35}));
  EXPECT_EQ(post(*call, R"({"page":"map","location":{"lat":-33.8688,"lon":151.2093}})").status, 204);
  EXPECT_EQ(location(), (voice::VoiceLocation{-33.87, 151.21}));

  // An ended call refuses before the location is touched; another's call is
  // not found.
  voice::reset_voice_call_state(*call);
  auto ended = post(*call, R"({"page":"map","location":{"lat":1,"lon":1}})");
  EXPECT_EQ(ended.status, 410);
  EXPECT_EQ(error_text(ended), "Voice session has ended");
  EXPECT_EQ(location(), (voice::VoiceLocation{-33.87, 151.21}));
  http::Request request("POST", std::string(kContextSessions) + call->id() + "/context");
  request.headers.set("content-type", "application/json");
  request.body = R"({"page":"x"})";
  request.insert_extension(broker.other_phone);
  auto foreign = run(router.handle(request));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_TRUE(foreign.buffered_body().empty());
}

}  // namespace
}  // namespace ombrel::calls
