// Voice ids and the voice-work settings an agent carries in its metadata.

#include "voice/voice_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ombrel::voice {
namespace {

using SettingsJson = nlohmann::json;

TEST(VoiceSettings, VoiceIdsAreClassifiedExactly) {
  struct Case {
    std::string id;
    std::optional<VoiceProvider> want;
  };
  for (const auto& c : std::vector<Case>{{"sol", VoiceProvider::openai},
                                          {"juniper", VoiceProvider::openai},
                                          {"xai:ara", VoiceProvider::xai},
                                          {"xai:zenith", VoiceProvider::xai},
                                          {"gemini:Puck", VoiceProvider::gemini},
                                          {"gemini:Sulafat", VoiceProvider::gemini},
                                          {"Sol", std::nullopt},
                                          {" sol", std::nullopt},
                                          {"openai:sol", std::nullopt},
                                          {"xai:Ara", std::nullopt},
                                          {"ara", std::nullopt},
                                          {"xai:", std::nullopt},
                                          {"xai:ara:x", std::nullopt},
                                          {"gemini:puck", std::nullopt},
                                          {"Gemini:Puck", std::nullopt},
                                          {"Puck", std::nullopt},
                                          {"", std::nullopt}}) {
    EXPECT_EQ(classify_voice_id(c.id), c.want) << "'" << c.id << "'";
  }
  EXPECT_EQ(voice_provider_name(VoiceProvider::gemini), "gemini");
}

TEST(VoiceSettings, VoiceWorkReadsObjectsAndArraysOnly) {
  auto all = parse_voice_work(SettingsJson::parse(R"({"provider":"p","model":"m","reasoning":"low","quick":true})"));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (VoiceWork{"p", "m", "low", true, std::nullopt}));
  auto nulls = parse_voice_work(SettingsJson::parse(R"({"provider":null,"model":null,"reasoning":null,"quick":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, VoiceWork{});
  auto short_array = parse_voice_work(SettingsJson::parse(R"([" p ","m"])"));
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(*short_array, (VoiceWork{" p ", "m", std::nullopt, std::nullopt, std::nullopt}));

  for (const char* bad : {R"({"provider":"p","extra":1})", R"({"quick":"true"})", R"({"model":5})",
                          R"(["p","m","low",true,1])", R"("p")", "7"}) {
    EXPECT_FALSE(parse_voice_work(SettingsJson::parse(bad))) << bad;
  }
  auto unknown = parse_voice_work(SettingsJson::parse(R"({"fifth":1})"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("provider"), std::string::npos) << "names the expected members: " << unknown.error();
}

TEST(VoiceSettings, VoiceWorkRules) {
  struct Case {
    VoiceWork work;
    std::string_view refusal;  // empty: valid
  };
  const std::string long_model(129, 'm');
  const std::vector<Case> cases = {
      {{"openai", "gpt-4o", std::nullopt, std::nullopt, std::nullopt}, ""},
      {{"a+b-c.d/e:f@g_h", std::string(128, 'm'), "profile", false, std::nullopt}, ""},
      {{std::nullopt, std::nullopt, std::nullopt, true, std::nullopt}, ""},
      {{}, ""},
      {{"p", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, kVoiceWorkPairMessage},
      {{std::nullopt, "m", std::nullopt, std::nullopt, std::nullopt}, kVoiceWorkPairMessage},
      {{"openai", "gpt 4o", std::nullopt, std::nullopt, std::nullopt}, kVoiceWorkIdentifierMessage},
      {{"openai", "gpt-\xc3\xa9", std::nullopt, std::nullopt, std::nullopt}, kVoiceWorkIdentifierMessage},
      {{"openai", long_model, std::nullopt, std::nullopt, std::nullopt}, kVoiceWorkIdentifierMessage},
      {{"openai", "", std::nullopt, std::nullopt, std::nullopt}, kVoiceWorkIdentifierMessage},
      {{std::nullopt, std::nullopt, "High", std::nullopt, std::nullopt}, kVoiceWorkReasoningMessage},
      {{std::nullopt, std::nullopt, " low", std::nullopt, std::nullopt}, kVoiceWorkReasoningMessage},
  };
  for (const auto& c : cases) {
    auto checked = validate_voice_work(c.work);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

TEST(VoiceSettings, AgentVoiceWorkOnlyWhenItReadsAndValidates) {
  records::AgentStatus agent;
  EXPECT_FALSE(agent_voice_work(agent));
  agent.metadata = SettingsJson::parse(R"({"voice_work":{"provider":"p","model":"m","quick":true}})");
  EXPECT_EQ(agent_voice_work(agent), (VoiceWork{"p", "m", std::nullopt, true, std::nullopt}));
  for (const char* bad : {R"({"voice_work":{"provider":"p"}})", R"({"voice_work":{"reasoning":"High"}})",
                          R"({"voice_work":"p"})", R"(["voice_work"])"}) {
    agent.metadata = SettingsJson::parse(bad);
    EXPECT_FALSE(agent_voice_work(agent)) << bad;
  }
}

}  // namespace
}  // namespace ombrel::voice
