#include "voice/broker/broker_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/pairing/pairing.hpp"
#include "auth/sessions/revoked_sessions.hpp"
#include "auth/state.hpp"
#include "broker_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::voice {
namespace {

using test::BrokerFixture;
using test::voice_caller;

TEST(VoiceAllowedIdentity, AcceptsOnlyTheStrictForms) {
  struct Case {
    std::optional<std::string> text;
    std::optional<AllowedIdentity> expected;
  };
  const std::vector<Case> cases = {
      {R"({"provider":"password","sub":"operator"})", AllowedIdentity{"password", "operator"}},
      {R"( ["google","me@x"] )", AllowedIdentity{"google", "me@x"}},
      {R"({"provider":"mobile-pairing","sub":"mobile:ab"})", AllowedIdentity{"mobile-pairing", "mobile:ab"}},
      {std::nullopt, std::nullopt},
      {R"({"provider":"password","sub":"operator","x":1})", std::nullopt},
      {R"({"provider":"password","sub":"a","sub":"b"})", std::nullopt},
      {R"({"provider":"password"})", std::nullopt},
      {R"({"provider":"password","sub":7})", std::nullopt},
      {R"({"provider":"password","sub":"operator"} x)", std::nullopt},
      {R"({"provider":"password","sub":" operator"})", std::nullopt},
      {R"({"provider":"password","sub":""})", std::nullopt},
      {"{\"provider\":\"password\",\"sub\":\"op\\u0085\"}", std::nullopt},
      {R"({"provider":"github","sub":"operator"})", std::nullopt},
      {R"(["password"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_allowed_identity(c.text), c.expected) << c.text.value_or("<unset>");
  }
}

TEST(VoiceOwnerKey, LengthPrefixKeepsKeysApart) {
  EXPECT_EQ(voice_owner_key(voice_caller("mobile-pairing", "mobile:ab")), "14:mobile-pairing:mobile:ab");
  EXPECT_NE(voice_owner_key(voice_caller("password", ":x")), voice_owner_key(voice_caller("password:", "x")));
}

TEST(VoiceGates, PairedDeviceSwitchAndAllowedIdentity) {
  struct Case {
    std::optional<std::string> paired_switch;
    std::optional<std::string> identity;
    records::AuthSession caller;
    bool allowed;
  };
  const auto phone = voice_caller("mobile-pairing", "mobile:aa");
  const auto operator_login = voice_caller("password", "operator");
  const std::vector<Case> cases = {
      {"1", std::nullopt, phone, true},
      {"true", std::nullopt, phone, false},
      {" 1", std::nullopt, phone, false},
      {std::nullopt, std::nullopt, phone, false},
      {std::nullopt, R"(["mobile-pairing","mobile:aa"])", phone, true},
      {"1", std::nullopt, operator_login, false},
      {std::nullopt, R"(["password","operator"])", operator_login, true},
      {std::nullopt, R"(["password"," operator"])", voice_caller("password", " operator"), false},
      {std::nullopt, R"(["google","operator"])", operator_login, false},
  };
  for (const Case& c : cases) {
    BrokerFixture f;
    f.env->erase("OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES");
    if (c.paired_switch) (*f.env)["OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES"] = *c.paired_switch;
    if (c.identity) (*f.env)["OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY"] = *c.identity;
    f.rebuild();
    EXPECT_EQ(paired_device_voice_allowed(*f.state, c.caller), c.allowed)
        << c.paired_switch.value_or("<unset>") << " " << c.identity.value_or("<unset>");
  }
}

TEST(VoiceGates, SwitchIsReadOnceAtStart) {
  for (const char* value : {"True", "1", "true "}) {
    BrokerFixture f;
    (*f.env)["OM_GPT_LIVE_VOICE_ENABLED"] = value;
    f.rebuild();
    EXPECT_FALSE(f.state->voice_enabled()) << value;
    EXPECT_FALSE(voice_gate_open(*f.state)) << value;
  }
  BrokerFixture f;
  EXPECT_TRUE(voice_gate_open(*f.state));
  f.env->erase("OM_GPT_LIVE_VOICE_ENABLED");
  EXPECT_TRUE(voice_gate_open(*f.state)) << "the running broker keeps what start-up read";
  const http::Reply reply = voice_unavailable_response();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.buffered_body(), R"({"error":"voice unavailable","reason":"upstream_task_execution_not_prevented"})");
}

TEST(VoiceStartProtocol, FourPermitsThenRefusedUntilOneEnds) {
  BrokerFixture f;
  std::vector<BrokerFixture::Admitted> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(f.admit(voice_caller("mobile-pairing", "mobile:" + std::to_string(i))));
    ASSERT_EQ(calls.back().status, 0);
  }
  EXPECT_EQ(f.state->free_call_permits(), 0u);
  EXPECT_EQ(f.admit(f.phone).status, 429);
  EXPECT_EQ(f.state->free_call_permits(), 0u);
  EXPECT_EQ(f.call_count(), 4u);

  calls[0].handle->active = false;
  f.sweep();
  EXPECT_EQ(calls[0].handle->closes, 1);
  EXPECT_FALSE(calls[0].session->active());
  EXPECT_EQ(f.state->free_call_permits(), 1u);
  EXPECT_EQ(f.admit(f.phone).status, 0);
  EXPECT_EQ(f.state->free_call_permits(), 0u);
}

TEST(VoiceStartProtocol, SecondCallOfAnOwnerNeedsATakeover) {
  BrokerFixture f;
  auto first = f.admit(f.phone);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(f.admit(f.phone).status, 409);
  EXPECT_EQ(f.state->free_call_permits(), 3u);

  auto second = f.admit(f.phone, /*takeover=*/true);
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(first.handle->closes, 1);
  EXPECT_EQ(f.call_count(), 1u);
  EXPECT_EQ(f.state->free_call_permits(), 3u);
  const std::string owner = voice_owner_key(f.phone);
  EXPECT_TRUE(voice_call_recently_ended(*f.state, owner, first.id));
  EXPECT_FALSE(voice_call_recently_ended(*f.state, voice_owner_key(f.other_phone), first.id));
  f.clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(voice_call_recently_ended(*f.state, owner, first.id));
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(voice_call_recently_ended(*f.state, owner, first.id));
}

TEST(VoiceStartProtocol, RecentlyEndedKeepsTheNewest32) {
  BrokerFixture f;
  std::vector<std::string> replaced;
  auto current = f.admit(f.phone);
  for (int i = 0; i < 33; ++i) {
    f.clock.advance(std::chrono::seconds(1));
    auto next = f.admit(f.phone, true);
    ASSERT_EQ(next.status, 0);
    replaced.push_back(current.id);
    current = next;
  }
  EXPECT_EQ(f.state->replaced_call_count(), 32u);
  const std::string owner = voice_owner_key(f.phone);
  EXPECT_FALSE(voice_call_recently_ended(*f.state, owner, replaced.front()));
  EXPECT_TRUE(voice_call_recently_ended(*f.state, owner, replaced[1]));
  EXPECT_TRUE(voice_call_recently_ended(*f.state, owner, replaced.back()));
}

TEST(VoiceSweep, EndsCallsThatExpiredOrLostTheirGate) {
  BrokerFixture f;
  auto call = f.admit(f.phone);
  f.clock.advance(std::chrono::seconds(899));
  f.sweep();
  EXPECT_EQ(f.call_count(), 1u);
  f.clock.advance(std::chrono::seconds(1));
  f.sweep();
  EXPECT_EQ(f.call_count(), 0u);
  EXPECT_EQ(call.handle->closes, 1);
  EXPECT_TRUE(f.state->replaced_call_count() == 0u);

  // Calls registered past a closed switch (the routes refuse them first)
  // are ended by the next sweep.
  f.env->erase("OM_GPT_LIVE_VOICE_ENABLED");
  f.rebuild();
  auto a = f.admit(f.phone);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(f.call_count(), 1u);
  f.sweep();
  EXPECT_EQ(f.call_count(), 0u);
  EXPECT_EQ(f.state->free_call_permits(), 4u);

  // So is a phone's call where paired devices are not allowed.
  (*f.env)["OM_GPT_LIVE_VOICE_ENABLED"] = "true";
  (*f.env)["OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES"] = "true";
  f.rebuild();
  auto c = f.admit(f.phone);
  ASSERT_EQ(c.status, 0);
  f.sweep();
  EXPECT_EQ(f.call_count(), 0u);
}

TEST(VoiceSweep, WaitsForASlowCloseHoldingTheRegistry) {
  BrokerFixture f;
  auto call = f.admit(f.phone);
  call.handle->close_clock = &f.clock;
  call.handle->close_delay = std::chrono::seconds(5);
  call.handle->active = false;
  bool swept = false;
  test::detail::spawn_detached(f.io, [](BrokerFixture& fx, bool& done) -> boost::asio::awaitable<void> {
    co_await sweep_voice_calls(*fx.state);
    done = true;
  }(f, swept));
  test::poll(f.io);
  EXPECT_FALSE(swept);
  EXPECT_FALSE(f.state->try_lock_calls().has_value());
  f.clock.advance(std::chrono::seconds(5));
  test::poll(f.io);
  EXPECT_TRUE(swept);
  EXPECT_EQ(call.handle->closes, 1);
  EXPECT_EQ(f.call_count(), 0u);
}

// The sign-in that admitted a call's owner is asked again at every sweep.
TEST(VoiceSweep, EndsCallsWhoseSignInEnded) {
  test::TempDir dir;
  auth::AuthConfig config;
  config.session_secret = std::string(32, 'k');
  auto auth_state = std::make_shared<auth::AuthState>(config, core::real_clock());
  auth_state->revoked_sessions = std::make_shared<auth::RevokedSessions>(dir.path() / "revoked.json");
  auth_state->pairing = std::make_shared<auth::PairingState>(dir.path(), core::real_clock());
  const std::string token = "om_mob_" + std::string(64, 'a');
  auth_state->pairing->insert_token(token, auth::MobileTokenRecord{token, "phone", 1, 1});
  BrokerFixture f(auth_state);

  auto login = voice_caller("password", "operator");
  (*f.env)["OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY"] = R"(["password","operator"])";
  f.rebuild(auth_state);
  auto device = f.admit(voice_caller("mobile-pairing", "mobile:" + core::sha256_hex(token)));
  auto signed_in = f.admit(login, false, auth::SignInHold{"cookie-value"});
  ASSERT_EQ(device.status, 0);
  ASSERT_EQ(signed_in.status, 0);
  f.sweep();
  EXPECT_EQ(f.call_count(), 2u);

  ASSERT_TRUE(auth_state->revoked_sessions->revoke("cookie-value", auth_state->now_seconds() + 3600,
                                                   auth_state->now_seconds()));
  f.sweep();
  EXPECT_EQ(signed_in.handle->closes, 1);
  EXPECT_EQ(f.call_count(), 1u);

  ASSERT_TRUE(auth_state->pairing->revoke_token_and_persist(token).value_or(false));
  f.sweep();
  EXPECT_EQ(device.handle->closes, 1);
  EXPECT_EQ(f.call_count(), 0u);
}

// A start dropped while registration waits for either table lock leaves
// neither the session nor the entry, and gives the permit back; one that
// waits and goes on registers both.
TEST(VoiceRegistration, DroppedAtEitherLockLeavesNeitherTable) {
  for (const bool hold_calls : {true, false}) {
    for (const bool dropped : {true, false}) {
      SCOPED_TRACE(std::string(hold_calls ? "calls" : "sessions") + (dropped ? " lock, dropped" : " lock, resumed"));
      BrokerFixture f;
      auto reserved = test::run_sync(f.io, reserve_voice_call(f.state, f.phone, {}, false));
      ASSERT_TRUE(reserved);
      const std::string id = "call-1";  // the registration holds it by reference
      auto init = test::voice_call_init(f.phone.sub);
      init.id = id;
      init.owner = f.phone;
      auto session = std::make_shared<VoiceSession>(std::move(init), core::real_clock());
      auto handle = std::make_shared<test::FakeVoiceCallHandle>();

      std::optional<LockedVoiceCalls> held_calls;
      std::optional<LockedVoiceSessions> held_sessions;
      if (hold_calls) {
        held_calls = f.state->try_lock_calls();
      } else {
        held_sessions = f.state->try_lock_sessions();
      }
      ASSERT_TRUE(held_calls || held_sessions);
      boost::asio::cancellation_signal cancel;
      boost::asio::co_spawn(f.io, register_voice_call(f.state, std::move(*reserved), id, session, handle),
                            boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
      test::poll(f.io);
      // Nothing registered while the registration waits. Holding the
      // sessions lock, the test cannot read the calls table: the waiting
      // registration holds it.
      if (held_calls) EXPECT_TRUE((*held_calls)->empty());
      EXPECT_TRUE(held_sessions ? (*held_sessions)->empty() : test::session_table(*f.state)->empty());
      if (dropped) cancel.emit(boost::asio::cancellation_type::terminal);
      test::poll(f.io);
      held_calls.reset();
      held_sessions.reset();
      test::poll(f.io);

      EXPECT_EQ(test::session_table(*f.state)->size(), dropped ? 0u : 1u);
      EXPECT_EQ(test::call_table(*f.state)->size(), dropped ? 0u : 1u);
      EXPECT_EQ(f.state->free_call_permits(), dropped ? 4u : 3u);
      // Neither lock is left held.
      EXPECT_TRUE(f.state->try_lock_calls());
      EXPECT_TRUE(f.state->try_lock_sessions());
    }
  }
}

}  // namespace
}  // namespace ombrel::voice
