// Speech settings, the provider catalogue and its route.

#include "voice/speech/speech_settings.hpp"

#include <gtest/gtest.h>

#include "api/settings/voice_settings.hpp"
#include "speech_fixture.hpp"
#include "voice/speech/speech_client.hpp"

namespace ombrel::voice {
namespace {

using speech_testing::Env;
using speech_testing::Json;

core::EnvLookup settings_lookup(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

SpeechSettings speech_settings(Env env) { return api::read_speech_settings(settings_lookup(std::move(env))); }

TEST(SpeechSettings, ReadsEachSettingByItsRules) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool enabled;
    std::uint64_t max_chars;
    std::uint64_t timeout_ms;
  };
  const std::string above_u64 = "18446744073709551616";
  const Case cases[] = {
      {"OMBREL_TTS_ENABLED", std::nullopt, true, 4000, 30000},
      {"OMBREL_TTS_ENABLED", " OFF ", false, 4000, 30000},
      {"OMBREL_TTS_ENABLED", "False", false, 4000, 30000},
      {"OMBREL_TTS_ENABLED", "0", false, 4000, 30000},
      {"OMBREL_TTS_ENABLED", "\u00a0no\u3000", false, 4000, 30000},
      {"OMBREL_TTS_ENABLED", "disabled", true, 4000, 30000},
      {"OMBREL_TTS_ENABLED", "", true, 4000, 30000},
      {"OMBREL_TTS_ENABLED", "2", true, 4000, 30000},
      {"OMBREL_TTS_ENABLED", "TRUE", true, 4000, 30000},
      {"OMBREL_TTS_ENABLED", "of\xff", true, 4000, 30000},
      {"OMBREL_TTS_MAX_CHARS", "+500", true, 500, 30000},
      {"OMBREL_TTS_MAX_CHARS", " 500\t", true, 500, 30000},
      {"OMBREL_TTS_MAX_CHARS", "-1", true, 4000, 30000},
      {"OMBREL_TTS_MAX_CHARS", "5e3", true, 4000, 30000},
      {"OMBREL_TTS_MAX_CHARS", "500 words", true, 4000, 30000},
      {"OMBREL_TTS_MAX_CHARS", "+", true, 4000, 30000},
      {"OMBREL_TTS_MAX_CHARS", "++5", true, 4000, 30000},
      {"OMBREL_TTS_MAX_CHARS", "18446744073709551615", true, 18446744073709551615ULL, 30000},
      {"OMBREL_TTS_MAX_CHARS", above_u64, true, 4000, 30000},
      {"OMBREL_TTS_MAX_CHARS", "0", true, 0, 30000},
      {"OMBREL_TTS_TIMEOUT_MS", "0", true, 4000, 0},
      {"OMBREL_TTS_TIMEOUT_MS", " +2500 ", true, 4000, 2500},
      {"OMBREL_TTS_TIMEOUT_MS", "soon", true, 4000, 30000},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env[c.name] = *c.value;
    const TtsSettings s = api::read_tts_settings(settings_lookup(env));
    SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("<unset>"));
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.max_chars, c.max_chars);
    EXPECT_EQ(s.timeout_ms, c.timeout_ms);
  }
}

TEST(SpeechSettings, ClientLimitAndAuthorityFollowTheEnvironment) {
  EXPECT_EQ(tts_http_client(speech_settings({})).total_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(tts_http_client(speech_settings({{"OMBREL_TTS_TIMEOUT_MS", "+2500"}})).total_timeout,
            std::chrono::milliseconds(2500));
  EXPECT_EQ(tts_http_client(speech_settings({{"OMBREL_TTS_TIMEOUT_MS", "0"}})).total_timeout,
            std::chrono::milliseconds(0));
  auto options = tts_http_client(speech_settings({{"OMBREL_TLS_CA_FILE", "/etc/ca.pem"}}));
  EXPECT_EQ(options.ca_file, "/etc/ca.pem");
  EXPECT_EQ(options.max_body, kTtsMaxAudioBytes);
}

TEST(SpeechSettings, CatalogueReportsMissingConfigurationAndDefaultVoices) {
  auto google = tts_provider_catalogue(
      speech_settings({{"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"}, {"GOOGLE_CLOUD_PROJECT", " \t"}}),
      TtsProvider::google, true);
  EXPECT_EQ(google.missing_config, std::vector<std::string>{"GOOGLE_CLOUD_PROJECT"});
  EXPECT_FALSE(google.available);
  EXPECT_EQ(google.default_voice, "en-US-Neural2-F");

  auto only_project = tts_provider_catalogue(speech_settings({{"GOOGLE_CLOUD_PROJECT", "p"}}), TtsProvider::google, true);
  EXPECT_EQ(only_project.missing_config, std::vector<std::string>{"GOOGLE_APPLICATION_CREDENTIALS"});

  // Disabled speech makes nothing available, yet still reports only what is missing.
  auto disabled = tts_provider_catalogue(speech_settings({{"OPENAI_API_KEY", "k"}}), TtsProvider::openai, false);
  EXPECT_FALSE(disabled.available);
  EXPECT_TRUE(disabled.missing_config.empty());

  EXPECT_EQ(tts_provider_catalogue(speech_settings({{"OPENAI_TTS_VOICE", ""}}), TtsProvider::openai, true).default_voice,
            "");
  EXPECT_EQ(tts_provider_catalogue(speech_settings({}), TtsProvider::kitten, true).default_voice, std::nullopt);
  EXPECT_EQ(tts_provider_catalogue(speech_settings({{"KITTEN_TTS_VOICE", "expr-voice-2-m"}}), TtsProvider::kitten, true)
                .default_voice,
            "expr-voice-2-m");
}

TEST(SpeechSettings, FormatMimeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"mp3", "audio/mpeg"},      {"mpga", "audio/mpeg"},  {"wav", "audio/wav"},   {"linear16", "audio/wav"},
      {"ogg", "audio/ogg"},       {"opus", "audio/ogg"},   {"aac", "audio/aac"},   {"flac", "audio/flac"},
      {"pcm", "audio/basic"},     {"alaw", "audio/basic"}, {"mulaw", "audio/basic"},
      {"MP3", "application/octet-stream"}, {"mp4", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& [format, mime] : cases) EXPECT_EQ(tts_format_mime(format), mime) << format;
}

TEST(SpeechSettings, ProvidersRouteListsTheFourEntriesInOrder) {
  speech_testing::SpeechServer server;
  server.set_env({{"OPENAI_API_KEY", "sk-secret-value"}, {"OMBREL_TTS_MAX_CHARS", "+500"}, {"LEMONFOX_TTS_VOICE", "amy"}});
  auto r = server.get("/api/voice/tts/providers");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body.find("sk-secret-value"), std::string::npos);
  // Members in declaration order, as written.
  EXPECT_TRUE(r.body.starts_with(R"({"enabled":true,"max_chars":500,"timeout_ms":30000,"providers":[{"id":"openai",)"
                                 R"("label":"OpenAI TTS","available":true,"missing_config":[],"default_voice":"alloy",)"
                                 R"("supported_formats":["mp3","wav","opus","aac","flac","pcm"],)"))
      << r.body;
  Json body = Json::parse(r.body);
  std::vector<std::string> ids;
  for (const auto& p : body["providers"]) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "google", "lemonfox", "kitten"}));
  EXPECT_EQ(body["providers"][1]["missing_config"],
            Json::array({"GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT"}));
  EXPECT_EQ(body["providers"][2]["default_voice"], "amy");
  EXPECT_FALSE(body["providers"][2]["available"]);
  EXPECT_TRUE(body["providers"][3]["default_voice"].is_null());
  EXPECT_EQ(body["providers"][3]["supported_voices"], Json::array({"expr-voice-2-f", "expr-voice-2-m"}));

  // The settings are read once, when the routes are built: a server built
  // with speech switched off says so.
  server.put_env("OMBREL_TTS_ENABLED", " off ");
  body = Json::parse(server.get("/api/voice/tts/providers").body);
  EXPECT_FALSE(body["enabled"]);
  EXPECT_FALSE(body["providers"][0]["available"]);
}

}  // namespace
}  // namespace ombrel::voice
