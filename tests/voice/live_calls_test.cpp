#include "voice/live_calls.hpp"

#include <gtest/gtest.h>

#include "support/layout.hpp"

#include <set>


namespace ombrel::voice {
namespace {

using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

LiveVoiceState live_for(std::chrono::seconds d, std::optional<std::string> identity = "caller") {
  return {std::move(identity), Mono::now() + d, Wall::now() + d};
}

TEST(LiveVoice, EnabledConditions) {
  const auto mono = Mono::now();
  const auto wall = Wall::now();
  struct Case {
    std::string name;
    LiveVoiceState state;
    bool feature;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"live", {"id", mono + 10s, wall + 10s}, true, true},
      {"feature off", {"id", mono + 10s, wall + 10s}, false, false},
      {"no identity", {std::nullopt, mono + 10s, wall + 10s}, true, false},
      {"monotonic expiry passed", {"id", mono - 1s, wall + 10s}, true, false},
      {"wall expiry passed", {"id", mono + 10s, wall - 1s}, true, false},
      {"monotonic expiry now", {"id", mono, wall + 10s}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(live_voice_enabled(c.state, c.feature, mono, wall), c.expected) << c.name;
  }

  EXPECT_TRUE(live_voice_feature_enabled(test::lookup_of({{"OM_GPT_LIVE_VOICE_ENABLED", "true"}})));
  EXPECT_TRUE(live_voice_enabled(live_for(60s), true));
  for (const char* off : {"1", "TRUE", "true ", ""}) {
    EXPECT_FALSE(live_voice_feature_enabled(test::lookup_of({{"OM_GPT_LIVE_VOICE_ENABLED", off}}))) << off;
  }
  EXPECT_FALSE(live_voice_feature_enabled(test::lookup_of({})));
  EXPECT_FALSE(live_voice_enabled(live_for(60s), false));
}

TEST(VoiceGrants, MintedOnlyForTheLiveCallOfItsActor) {
  VoiceCallRegistry calls, grants;
  auto call = std::make_shared<LiveVoiceCall>("alice", live_for(60s));
  auto expired = std::make_shared<LiveVoiceCall>("alice", live_for(-1s));
  calls.calls["run-1"] = call;
  calls.calls["run-old"] = expired;
  {
    auto gone = std::make_shared<LiveVoiceCall>("alice", live_for(60s));
    calls.calls["run-gone"] = gone;
  }
  EXPECT_FALSE(mint_voice_grant(calls, grants, "run-1", "alice", false));
  EXPECT_FALSE(mint_voice_grant(calls, grants, "run-1", "Alice", true));
  EXPECT_FALSE(mint_voice_grant(calls, grants, "run-1", "alice ", true));
  EXPECT_FALSE(mint_voice_grant(calls, grants, "run-2", "alice", true));
  EXPECT_FALSE(mint_voice_grant(calls, grants, "run-old", "alice", true));
  EXPECT_FALSE(mint_voice_grant(calls, grants, "run-gone", "alice", true));
  EXPECT_TRUE(grants.calls.empty());

  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto grant = mint_voice_grant(calls, grants, "run-1", "alice", true);
    ASSERT_TRUE(grant.has_value());
    ASSERT_EQ(grant->size(), 64u);
    EXPECT_EQ(grant->find_first_not_of("0123456789abcdef"), std::string::npos) << *grant;
    EXPECT_TRUE(seen.insert(*grant).second);
    EXPECT_EQ(grants.calls.at(*grant).lock(), call);
  }
}

TEST(VoiceGrants, GrantsOfEndedCallsAreSweptAtTheNextMint) {
  VoiceCallRegistry calls, grants;
  auto first = std::make_shared<LiveVoiceCall>("alice", live_for(60s));
  calls.calls["run-1"] = first;
  auto old_grant = mint_voice_grant(calls, grants, "run-1", "alice", true);
  ASSERT_TRUE(old_grant.has_value());
  first.reset();  // the call ends

  auto second = std::make_shared<LiveVoiceCall>("bob", live_for(60s));
  calls.calls["run-2"] = second;
  auto new_grant = mint_voice_grant(calls, grants, "run-2", "bob", true);
  ASSERT_TRUE(new_grant.has_value());
  EXPECT_EQ(grants.calls.size(), 1u);
  EXPECT_FALSE(grants.calls.contains(*old_grant));
  EXPECT_TRUE(grants.calls.contains(*new_grant));
}

TEST(VoiceCalls, GrantsAreMintedAndDroppedInTheServicesOwnRegistries) {
  Calls calls(true), other(true);
  auto call = std::make_shared<LiveVoiceCall>("alice", live_for(60s));
  calls.live_calls().calls["run-1"] = call;
  EXPECT_FALSE(other.mint_grant("run-1", "alice")) << "another service knows no call";
  auto grant = calls.mint_grant("run-1", "alice");
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(calls.grants().calls.at(*grant).lock(), call);
  EXPECT_TRUE(other.grants().calls.empty());
  calls.drop_grant(*grant);
  EXPECT_FALSE(calls.grants().calls.contains(*grant));
  calls.drop_grant(*grant);  // gone already: no effect

  Calls off(false);
  off.live_calls().calls["run-1"] = call;
  EXPECT_FALSE(off.mint_grant("run-1", "alice")) << "the switch as start-up read it";
}

}  // namespace
}  // namespace ombrel::voice
