// Speech synthesis through the OpenAI-style providers (OpenAI and Lemonfox
// over TLS, KittenTTS over plain http), against the provider stand-in.

#include "voice/speech/speech_synthesis.hpp"

#include <gtest/gtest.h>

#include "speech_fixture.hpp"

namespace ombrel::voice {
namespace {

using speech_testing::Env;
using speech_testing::Json;
using speech_testing::SpeechAssets;
using speech_testing::SpeechFake;

class SpeechSynthesis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new SpeechFake(true);
    plain_ = new SpeechFake(false);
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
  }

  SpeechSynthesis() {
    tls_->set({{"status", 200}, {"content_type", "audio/wav"}, {"body_file", SpeechAssets::get().wav.string()}});
    plain_->set({{"status", 200}, {"content_type", "audio/wav"}, {"body_file", SpeechAssets::get().wav.string()}});
    server_.set_env(base_env());
  }

  static Env base_env() {
    return {{"OPENAI_API_KEY", "sk-openai-test"},
            {"OMBREL_OPENAI_TTS_URL", tls_->base()},
            {"LEMONFOX_API_KEY", "lf-test"},
            {"OMBREL_LEMONFOX_TTS_URL", tls_->base() + "/"},
            {"KITTEN_TTS_URL", plain_->base()},
            {"OMBREL_TLS_CA_FILE", SpeechAssets::get().cert.string()}};
  }

  // Checks the two headers every reply of the route carries.
  ombrel::test::HttpResponse speak(const Json& body) {
    auto r = server_.speak(body);
    EXPECT_EQ(r.header("cache-control"), "no-store") << r.status << " " << r.body;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    return r;
  }
  static std::string error_of(const ombrel::test::HttpResponse& r) { return Json::parse(r.body).at("error"); }

  // One byte more than a provider reply may hold.
  static std::filesystem::path oversized() {
    static const ombrel::test::TempDir dir;
    const auto path = dir.path() / "oversized.mp3";
    if (!std::filesystem::exists(path)) dir.write("oversized.mp3", std::string(kTtsMaxAudioBytes + 1, 'a'));
    return path;
  }

  static SpeechFake* tls_;
  static SpeechFake* plain_;
  speech_testing::SpeechServer server_;
};

SpeechFake* SpeechSynthesis::tls_ = nullptr;
SpeechFake* SpeechSynthesis::plain_ = nullptr;

TEST_F(SpeechSynthesis, OpenAiAnswersTheProviderAudioAsItCame) {
  tls_->set({{"content_type", "audio/x-wav; rate=22050"}, {"body_file", SpeechAssets::get().wav.string()}});
  auto r = speak({{"text", "  Hello \u00e9  "}, {"provider", "openai"}, {"format", " WAV "}, {"speed", 1.2}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, speech_testing::read_all(SpeechAssets::get().wav));
  EXPECT_EQ(r.header("content-type"), "audio/x-wav; rate=22050");
  auto call = tls_->calls().back();
  EXPECT_EQ(call["path"], "/v1/audio/speech");
  EXPECT_EQ(call["authorization"], "Bearer sk-openai-test");
  EXPECT_EQ(call["content_type"], "application/json");
  // Byte order of members, the untrimmed text, the 32-bit speed widened.
  EXPECT_EQ(call["body"],
            "{\"input\":\"  Hello \u00e9  \",\"model\":\"tts-1\",\"response_format\":\"wav\","
            "\"speed\":1.2000000476837158,\"voice\":\"alloy\"}");
}

TEST_F(SpeechSynthesis, RequestBodiesPerProvider) {
  struct Case {
    const char* what;
    Env extra;
    Json request;
    SpeechFake* fake;
    std::string body;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {"lemonfox drops the speed", {}, {{"text", "Hi"}, {"provider", "lemonfox"}, {"speed", 2.0}}, tls_,
       R"({"input":"Hi","response_format":"mp3","voice":"sarah"})", "Bearer lf-test"},
      {"kitten without a voice, three slashes", {{"KITTEN_TTS_URL", plain_->base() + "///"}},
       {{"text", "Hi"}, {"provider", "kitten"}, {"speed", 0.5}, {"voice", nullptr}}, plain_,
       R"({"input":"Hi","model":"kitten-tts","response_format":"mp3","speed":0.5})", std::nullopt},
      {"kitten voice from its variable", {{"KITTEN_TTS_VOICE", "expr-voice-2-m"}},
       {{"text", "Hi"}, {"provider", "kitten"}, {"format", "opus"}}, plain_,
       R"({"input":"Hi","model":"kitten-tts","response_format":"opus","voice":"expr-voice-2-m"})", std::nullopt},
      {"blank voice falls back, model and voice as set", {{"OPENAI_TTS_VOICE", "nova"}, {"OPENAI_TTS_MODEL", ""}},
       {{"text", "Hi"}, {"provider", "openai"}, {"voice", "  "}, {"format", ""}}, tls_,
       R"({"input":"Hi","model":"","response_format":"mp3","voice":"nova"})", "Bearer sk-openai-test"},
      {"request voice sent untrimmed, speed beyond float is null", {},
       {{"text", "Hi"}, {"provider", "openai"}, {"voice", " echo"}, {"speed", 1e39}}, tls_,
       R"({"input":"Hi","model":"tts-1","response_format":"mp3","speed":null,"voice":" echo"})",
       "Bearer sk-openai-test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = base_env();
    for (const auto& [k, v] : c.extra) env[k] = v;
    server_.set_env(env);
    auto r = speak(c.request);
    ASSERT_EQ(r.status, 200) << r.body;
    auto call = c.fake->calls().back();
    EXPECT_EQ(call["path"], "/v1/audio/speech");
    EXPECT_EQ(call["body"], c.body);
    if (c.authorization) {
      EXPECT_EQ(call["authorization"], *c.authorization);
    } else {
      EXPECT_TRUE(call["authorization"].is_null());
    }
  }
}

TEST_F(SpeechSynthesis, ContentTypeFallsBackToTheFormat) {
  const std::tuple<Json, const char*, const char*> cases[] = {
      {nullptr, " WAV ", "audio/wav"},
      {"  ", "flac", "audio/flac"},
      {"audio/\u00e9", "ogg", "audio/ogg"},
      {nullptr, "mp4", "application/octet-stream"},
      {nullptr, "pcm", "audio/basic"},
  };
  for (const auto& [given, format, expected] : cases) {
    SCOPED_TRACE(format);
    tls_->set({{"content_type", given}, {"body_file", SpeechAssets::get().ogg.string()}});
    auto r = speak({{"text", "Hi"}, {"provider", "openai"}, {"format", format}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), expected);
    EXPECT_EQ(r.body, speech_testing::read_all(SpeechAssets::get().ogg));
  }
}

TEST_F(SpeechSynthesis, TextChecksComeBeforeAnyProvider) {
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "\u00e9";
  const std::size_t before = tls_->calls().size();
  struct Case {
    Env extra;
    Json text;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{}, " \t\u3000", 400, "Text is required"},
      {{}, wide + "\u00e9", 413, "Text exceeds configured limit of 4000 characters"},
      {{{"OMBREL_TTS_MAX_CHARS", "0"}}, "a", 413, "Text exceeds configured limit of 0 characters"},
      {{{"OMBREL_TTS_ENABLED", "off"}}, "", 503, "Text-to-speech is disabled"},
      {{{"OPENAI_API_KEY", "  "}}, "Hi", 503, "OpenAI TTS is not configured"},
      {{{"OMBREL_OPENAI_TTS_URL", "http://example.com"}}, "Hi", 503, "OpenAI TTS is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Env env = base_env();
    for (const auto& [k, v] : c.extra) env[k] = v;
    server_.set_env(env);
    auto r = speak({{"text", c.text}, {"provider", "openai"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_EQ(tls_->calls().size(), before);

  // 4000 characters of two bytes each, with white space around: counted as
  // characters, and the white space still goes out.
  server_.set_env(base_env());
  auto r = speak({{"text", " " + wide + " "}, {"provider", "openai"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tls_->last_body()["input"], " " + wide + " ");
}

TEST_F(SpeechSynthesis, ProviderFailuresNeverShowTheProviderText) {
  struct Case {
    const char* what;
    Json control;
    Json request;
    Env extra;
    int status;
    std::string error;
    std::string event;
  };
  const Case cases[] = {
      {"401", {{"status", 401}, {"content_type", "application/json"}, {"body_text", "bad key sk-openai-test"}},
       {{"text", "Hi"}, {"provider", "openai"}}, {}, 502, "TTS provider request failed",
       "TTS provider returned an error"},
      {"mp4 refused", {{"status", 400}, {"body_text", "unsupported format mp4"}},
       {{"text", "Hi"}, {"provider", "lemonfox"}, {"format", "mp4"}}, {}, 502, "TTS provider request failed",
       "TTS provider returned an error"},
      {"dropped", {{"drop", true}}, {{"text", "Hi"}, {"provider", "kitten"}}, {}, 502, "TTS provider request failed",
       "TTS provider request failed"},
      {"reply over 32 MiB", {{"content_type", "audio/mpeg"}, {"body_file", oversized().string()}},
       {{"text", "Hi"}, {"provider", "openai"}}, {}, 502, "TTS provider request failed",
       "TTS provider request failed"},
      {"untrusted certificate", {}, {{"text", "Hi"}, {"provider", "openai"}}, {{"OMBREL_TLS_CA_FILE", ""}}, 502,
       "TTS provider request failed", "TTS provider request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tls_->set(c.control);
    plain_->set(c.control);
    Env env = base_env();
    for (const auto& [k, v] : c.extra) env[k] = v;
    server_.set_env(env);
    const std::size_t seen = server_.recorder->events().size();
    auto r = speak(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, Json({{"error", c.error}}).dump());
    auto events = server_.recorder->events();
    ASSERT_EQ(events.size(), seen + 1);
    const auto& event = events.back();
    EXPECT_EQ(event.level, core::EventLevel::kWarn);
    EXPECT_EQ(event.message, c.event);
    EXPECT_EQ(*event.field("provider"), c.request["provider"].get<std::string>());
    for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find("sk-openai"), std::string::npos) << name;
    if (c.control.contains("status")) {
      const std::string* status = event.field("status");
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(*status, std::to_string(c.control["status"].get<int>()));
    }
  }
}

TEST_F(SpeechSynthesis, SpeechTimeOutAndClientLimit) {
  // A zero time-out ends whatever has to wait, but a failure found before
  // waiting is still its own answer.
  struct Case {
    Env extra;
    const char* provider;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {{{"OMBREL_TTS_TIMEOUT_MS", "0"}}, "openai", 504, "TTS provider timed out"},
      {{{"OMBREL_TTS_TIMEOUT_MS", "0"}, {"LEMONFOX_API_KEY", ""}}, "lemonfox", 503, "Lemonfox is not configured"},
      {{{"OMBREL_TTS_TIMEOUT_MS", "0"}, {"KITTEN_TTS_TIMEOUT_MS", "soon"}}, "kitten", 504, "TTS provider timed out"},
      {{{"KITTEN_TTS_TIMEOUT_MS", " 0 "}}, "kitten", 504, "TTS provider timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    Env env = base_env();
    for (const auto& [k, v] : c.extra) env[k] = v;
    server_.set_env(env);
    auto r = speak({{"text", "Hi"}, {"provider", c.provider}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), c.error);
  }

  // The kitten time-out cannot outlast the client's own limit: that ends a
  // slow provider first, as a failed request.
  plain_->set({{"delay_ms", 3000}, {"body_text", "late"}});
  Env env = base_env();
  env["KITTEN_TTS_TIMEOUT_MS"] = "60000";
  env["OMBREL_TTS_TIMEOUT_MS"] = "300";
  server_.set_env(env);
  auto r = speak({{"text", "Hi"}, {"provider", "kitten"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(error_of(r), "TTS provider request failed");

  // A provider slower than the speech time-out: 504.
  env = base_env();
  env["KITTEN_TTS_TIMEOUT_MS"] = "200";
  server_.set_env(env);
  EXPECT_EQ(speak({{"text", "Hi"}, {"provider", "kitten"}}).status, 504);
}

TEST_F(SpeechSynthesis, BodiesTheReaderRefusesGetPlainTextWithoutTheRouteHeaders) {
  const std::tuple<ombrel::test::HeaderList, std::string, int, std::string> cases[] = {
      {{}, R"({"text":"Hi","provider":"openai"})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"content-type", "application/json"}}, "{", 400, "Failed to parse the request body as JSON: "},
      {{{"content-type", "application/json"}}, R"({"text":"Hi","provider":"OpenAI"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {{{"content-type", "application/json"}}, R"({"provider":"openai"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& [headers, body, status, start] : cases) {
    SCOPED_TRACE(body);
    auto r = server_.post_raw(headers, body);
    EXPECT_EQ(r.status, status);
    EXPECT_TRUE(r.body.starts_with(start)) << r.body;
    EXPECT_FALSE(r.header("cache-control").has_value());
    EXPECT_FALSE(r.header("x-content-type-options").has_value());
  }
}

}  // namespace
}  // namespace ombrel::voice
