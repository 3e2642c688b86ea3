#include "voice/session/live_calls.hpp"

#include <gtest/gtest.h>

#include "api/settings/voice_settings.hpp"
#include "support/layout.hpp"
#include "support/voice_call.hpp"

#include <set>

namespace ombrel::voice {
namespace {

using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using test::make_voice_call;

TEST(LiveVoice, ChecksFlagCallExpiryOwnerExpiryAndSwitchInThatOrder) {
  const auto mono = Mono::now();
  const auto wall = Wall::now();
  auto call = make_voice_call("alice");
  struct Case {
    const char* name;
    Mono::time_point mono_now;
    Wall::time_point wall_now;
    bool feature;
    bool expected;
  };
  const Case cases[] = {
      {"live", mono, wall, true, true},
      {"switch off", mono, wall, false, false},
      {"900 s after opening", call->expires_at(), wall, true, false},
      {"past the owner's expiry", mono, call->owner().expires_at.time_point() + 1s, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(live_voice_enabled(*call, c.feature, c.mono_now, c.wall_now), c.expected) << c.name;
  }
  reset_voice_call_state(*call);
  EXPECT_FALSE(live_voice_enabled(*call, true, mono, wall)) << "reset";

  EXPECT_TRUE(api::live_voice_feature_enabled(test::lookup_of({{"OM_GPT_LIVE_VOICE_ENABLED", "true"}})));
  for (const char* off : {"1", "TRUE", "True", "true ", ""}) {
    EXPECT_FALSE(api::live_voice_feature_enabled(test::lookup_of({{"OM_GPT_LIVE_VOICE_ENABLED", off}}))) << off;
  }
  EXPECT_FALSE(api::live_voice_feature_enabled(test::lookup_of({})));
}

TEST(VoiceGrants, MintedOnlyForTheLiveCallOfItsActorAndChat) {
  VoiceCallRegistry calls, grants;
  auto call = make_voice_call("alice", "chat-1");
  auto expired = make_voice_call("alice", "chat-1", "kivo", -1s);
  calls.calls["run-1"] = call;
  calls.calls["run-old"] = expired;
  {
    auto gone = make_voice_call("alice", "chat-1");
    calls.calls["run-gone"] = gone;
  }
  struct Case {
    const char* run;
    const char* actor;
    const char* chat;
    bool feature;
  };
  const Case refused[] = {
      {"run-1", "alice", "chat-1", false}, {"run-1", "Alice", "chat-1", true}, {"run-1", "alice ", "chat-1", true},
      {"run-1", "alice", "chat-2", true},  {"run-2", "alice", "chat-1", true}, {"run-old", "alice", "chat-1", true},
      {"run-gone", "alice", "chat-1", true},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(mint_voice_grant(calls, grants, c.run, c.actor, c.chat, c.feature)) << c.run << c.actor << c.chat;
  }
  EXPECT_TRUE(grants.calls.empty());

  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto grant = mint_voice_grant(calls, grants, "run-1", "alice", "chat-1", true);
    ASSERT_TRUE(grant.has_value());
    ASSERT_EQ(grant->size(), 64u);
    EXPECT_EQ(grant->find_first_not_of("0123456789abcdef"), std::string::npos) << *grant;
    EXPECT_TRUE(seen.insert(*grant).second);
    EXPECT_EQ(grants.calls.at(*grant).lock(), call);
  }
}

TEST(VoiceGrants, GrantsOfEndedCallsAreSweptAtTheNextMint) {
  VoiceCallRegistry calls, grants;
  auto first = make_voice_call("alice");
  calls.calls["run-1"] = first;
  auto old_grant = mint_voice_grant(calls, grants, "run-1", "alice", "s", true);
  ASSERT_TRUE(old_grant.has_value());
  first.reset();  // the call ends

  auto second = make_voice_call("bob");
  calls.calls["run-2"] = second;
  auto new_grant = mint_voice_grant(calls, grants, "run-2", "bob", "s", true);
  ASSERT_TRUE(new_grant.has_value());
  EXPECT_EQ(grants.calls.size(), 1u);
  EXPECT_FALSE(grants.calls.contains(*old_grant));
  EXPECT_TRUE(grants.calls.contains(*new_grant));
}

TEST(VoiceCalls, GrantsAreMintedAndDroppedInTheServicesOwnRegistries) {
  Calls calls(true), other(true);
  auto call = make_voice_call("alice");
  calls.live_calls().calls["run-1"] = call;
  EXPECT_FALSE(other.mint_grant("run-1", "alice", "s")) << "another service knows no call";
  auto grant = calls.mint_grant("run-1", "alice", "s");
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(calls.grant_call(*grant), call);
  EXPECT_TRUE(other.grants().calls.empty());
  EXPECT_EQ(other.grant_call(*grant), nullptr);
  calls.drop_grant(*grant);
  EXPECT_EQ(calls.grant_call(*grant), nullptr);
  calls.drop_grant(*grant);  // gone already: no effect

  Calls off(false);
  off.live_calls().calls["run-1"] = call;
  EXPECT_FALSE(off.mint_grant("run-1", "alice", "s")) << "the switch as start-up read it";
}

TEST(VoiceCalls, AResetCallsGrantStopsWorking) {
  Calls calls(true);
  auto call = make_voice_call("alice");
  calls.live_calls().calls["run-1"] = call;
  auto grant = calls.mint_grant("run-1", "alice", "s");
  ASSERT_TRUE(grant.has_value());
  ASSERT_EQ(calls.grant_call(*grant), call);
  reset_voice_call_state(*call);
  EXPECT_EQ(calls.grant_call(*grant), nullptr);
  EXPECT_FALSE(calls.mint_grant("run-1", "alice", "s"));
}

}  // namespace
}  // namespace ombrel::voice
