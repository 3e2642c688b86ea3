#include "voice/direct/direct_call_access.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "broker_fixture.hpp"
#include "voice/direct/direct_call_handle.hpp"

namespace ombrel::voice {
namespace {

using test::BrokerFixture;

// Everything the permission test looks at, valid unless a case spoils it.
struct AccessCase {
  BrokerFixture broker;
  records::AuthSession caller = broker.phone;
  std::string id = core::uuid_v4();
  std::shared_ptr<DirectVoiceCall> call =
      new_direct_voice_call(VoiceProvider::xai, "ara", "instr", "prompt", std::nullopt, broker.clock);
  std::shared_ptr<VoiceCallHandle> handle = std::make_shared<DirectCallHandle>(call, broker.clock);
  std::shared_ptr<VoiceSession> session = session_for(id, caller);
  VoiceCallEntry entry{voice_owner_key(caller), broker.clock.mono_now() + std::chrono::minutes(15), handle,
                       caller, {}, {}};

  std::shared_ptr<VoiceSession> session_for(const std::string& id, const records::AuthSession& owner) const {
    return direct_session(broker, id, owner);
  }

  static std::shared_ptr<VoiceSession> direct_session(const BrokerFixture& broker, const std::string& id,
                                                      const records::AuthSession& owner) {
    auto init = test::voice_call_init(owner.sub);
    init.id = id;
    init.owner = owner;
    init.expires_at = broker.clock.mono_now() + std::chrono::minutes(15);
    return std::make_shared<VoiceSession>(std::move(init), broker.clock);
  }

  bool allowed() const { return check_direct_voice_allowed(*broker.state, caller, id, entry, *session); }
};

TEST(DirectVoiceAccess, EachTestRefusesAlone) {
  const std::vector<std::pair<std::string, std::function<void(AccessCase&)>>> cases = {
      {"1 switch off at start-up",
       [](AccessCase& c) {
         (*c.broker.env)["OM_GPT_LIVE_VOICE_ENABLED"] = "false";
         c.broker.rebuild();
       }},
      {"2 switch not exactly true",
       [](AccessCase& c) {
         (*c.broker.env)["OM_GPT_LIVE_VOICE_ENABLED"] = "True";
         c.broker.rebuild();
       }},
      {"3 paired phones not admitted",
       [](AccessCase& c) {
         (*c.broker.env)["OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES"] = "true";
         c.broker.rebuild();
       }},
      {"4 caller's sign-in ends now",
       [](AccessCase& c) { c.caller.expires_at = core::DateTime::from_time_point(c.broker.clock.wall_now()); }},
      {"5 id not a UUID",
       [](AccessCase& c) {
         c.id = "call-1";
         c.session = c.session_for(c.id, c.caller);
       }},
      {"6 session under another id", [](AccessCase& c) { c.session = c.session_for(core::uuid_v4(), c.caller); }},
      {"7 caller does not own the call",
       [](AccessCase& c) {
         c.caller = c.broker.other_phone;
       }},
      {"8 session owned by someone else",
       [](AccessCase& c) { c.session = c.session_for(c.id, c.broker.other_phone); }},
      {"9 entry expires now", [](AccessCase& c) { c.entry.expires_at = c.broker.clock.mono_now(); }},
      {"10 not a direct call", [](AccessCase& c) { c.entry.handle = std::make_shared<test::FakeVoiceCallHandle>(); }},
      {"10 direct call silent for 60 s", [](AccessCase& c) {
         c.broker.clock.advance(std::chrono::seconds(60));
         c.entry.expires_at = c.broker.clock.mono_now() + std::chrono::minutes(1);
       }},
      {"10 direct call stopped", [](AccessCase& c) { c.call->stopped = true; }},
      {"11 session no longer live", [](AccessCase& c) { c.session->deactivate(); }},
  };
  {
    AccessCase valid;
    ASSERT_TRUE(valid.allowed()) << "the baseline passes every test";
  }
  for (const auto& [name, spoil] : cases) {
    AccessCase c;
    spoil(c);
    EXPECT_FALSE(c.allowed()) << name;
  }
}

TEST(DirectVoiceAccess, AllowedIdentityStandsInForPairedPhones) {
  AccessCase c;
  (*c.broker.env)["OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES"] = "0";
  (*c.broker.env)["OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY"] = R"({"provider":"mobile-pairing","sub":"mobile:aa"})";
  c.broker.rebuild();
  EXPECT_TRUE(c.allowed());
}

// Registers a direct call of `owner` through the start protocol.
struct RegisteredDirectCall {
  std::string id;
  std::shared_ptr<DirectVoiceCall> call;
  std::shared_ptr<VoiceCallHandle> handle;
  std::shared_ptr<VoiceSession> session;
};

RegisteredDirectCall register_direct_call(BrokerFixture& broker, const records::AuthSession& owner) {
  RegisteredDirectCall out;
  auto reserved = test::run_sync(broker.io, reserve_voice_call(broker.state, owner, {}, false));
  EXPECT_TRUE(reserved.has_value());
  out.id = core::uuid_v4();
  out.call = new_direct_voice_call(VoiceProvider::gemini, "Puck", "instr", "prompt", std::nullopt, broker.clock);
  out.handle = std::make_shared<DirectCallHandle>(out.call, broker.clock);
  out.session = AccessCase::direct_session(broker, out.id, owner);
  test::run_sync(broker.io, register_voice_call(broker.state, std::move(*reserved), out.id, out.session, out.handle));
  return out;
}

TEST(DirectVoiceAccess, FindsTheCallersCallAndKeepsItAlive) {
  BrokerFixture broker;
  auto registered = register_direct_call(broker, broker.phone);
  for (int i = 0; i < 3; ++i) {
    broker.clock.advance(std::chrono::seconds(45));
    auto found = test::run_sync(broker.io, find_direct_voice_call(*broker.state, broker.phone, registered.id));
    ASSERT_TRUE(found.has_value()) << "a lookup every 45 s keeps the call live; round " << i;
    EXPECT_EQ(found->session, registered.session);
    EXPECT_EQ(found->handle, registered.handle);
  }
}

TEST(DirectVoiceAccess, RefusesWith404AndSweepsStaleCalls) {
  BrokerFixture broker;
  auto registered = register_direct_call(broker, broker.phone);
  auto find = [&](const records::AuthSession& caller, const std::string& id) {
    auto found = test::run_sync(broker.io, find_direct_voice_call(*broker.state, caller, id));
    return found ? std::uint16_t{200} : found.error();
  };
  EXPECT_EQ(find(broker.phone, core::uuid_v4()), 404) << "unknown id";
  EXPECT_EQ(find(broker.other_phone, registered.id), 404) << "another caller";
  EXPECT_EQ(find(broker.phone, "not-a-uuid"), 404);
  records::AuthSession expired = broker.phone;
  expired.expires_at = core::DateTime::from_time_point(broker.clock.wall_now() - std::chrono::seconds(1));
  EXPECT_EQ(find(expired, registered.id), 404) << "signed out";
  EXPECT_EQ(broker.call_count(), 1u) << "refusals before the sweep leave the call";

  broker.clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(find(broker.phone, registered.id), 404) << "silent for 60 s";
  EXPECT_EQ(broker.call_count(), 0u) << "the silent call was swept";
  EXPECT_TRUE(registered.call->stopped);
  EXPECT_TRUE(test::session_table(*broker.state)->empty());
}

TEST(DirectVoiceAccess, SwitchOffHidesEveryCall) {
  BrokerFixture broker;
  (*broker.env)["OM_GPT_LIVE_VOICE_ENABLED"] = "1";
  broker.rebuild();
  auto registered = register_direct_call(broker, broker.phone);
  auto found = test::run_sync(broker.io, find_direct_voice_call(*broker.state, broker.phone, registered.id));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), 404);
  EXPECT_EQ(broker.call_count(), 0u);
}

}  // namespace
}  // namespace ombrel::voice
