// Speech synthesis through Google: the request, the reply's audio, and the
// access token from a stand-in `gcloud` placed first on the lookup's PATH
// (the machine's own gcloud is never reached).

#include "voice/speech/speech_synthesis.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "core/text/encoding.hpp"
#include "speech_fixture.hpp"

namespace ombrel::voice {
namespace {

using speech_testing::Env;
using speech_testing::Json;
using speech_testing::SpeechAssets;
using speech_testing::SpeechFake;

class SpeechGoogle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new SpeechFake(true); }
  static void TearDownTestSuite() { delete fake_; }

  SpeechGoogle() {
    fake_->set({{"google_audio_file", SpeechAssets::get().wav.string()}, {"content_type", "application/json"}});
    server_.set_env(env_with({{"GOOGLE_OAUTH_ACCESS_TOKEN", "ya29.configured"}}));
  }

  Env env_with(const Env& extra) const {
    Env env = {{"GOOGLE_APPLICATION_CREDENTIALS", "/nonexistent/adc.json"},
               {"GOOGLE_CLOUD_PROJECT", "test-project"},
               {"OMBREL_GOOGLE_TTS_URL", fake_->base()},
               {"OMBREL_TLS_CA_FILE", SpeechAssets::get().cert.string()},
               {"PATH", tools_.path().string()}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // A stand-in gcloud running `body` (a shell script) that first records
  // its pid and arguments.
  void fake_gcloud(const std::string& body) {
    const std::string log = (tools_.path() / "gcloud.log").string();
    auto path = tools_.write("gcloud", "#!/bin/sh\necho \"$$ $*\" >> '" + log + "'\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> gcloud_runs() const {
    std::vector<std::string> out;
    std::istringstream in(speech_testing::read_all(tools_.path() / "gcloud.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  ombrel::test::HttpResponse speak(const Json& body) {
    auto r = server_.speak(body);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    return r;
  }
  static std::string error_of(const ombrel::test::HttpResponse& r) { return Json::parse(r.body).at("error"); }

  static SpeechFake* fake_;
  ombrel::test::TempDir tools_;
  speech_testing::SpeechServer server_;
};

SpeechFake* SpeechGoogle::fake_ = nullptr;

TEST_F(SpeechGoogle, SynthesizeRequestAndDecodedAudio) {
  struct Case {
    const char* what;
    Env extra;
    Json request;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"encoding from the environment, no voice name", {{"GOOGLE_TTS_AUDIO_ENCODING", "LINEAR16"}},
       {{"text", "Hi"}, {"provider", "google"}},
       R"({"audioConfig":{"audioEncoding":"LINEAR16"},"input":{"text":"Hi"},"voice":{"languageCode":"en-US"}})",
       "audio/mpeg"},
      {"request language, voice and speed", {{"GOOGLE_TTS_LANGUAGE_CODE", "de-DE"}},
       {{"text", " Hi "}, {"provider", "google"}, {"format", "OGG"}, {"voice", "en-US-Wavenet-D"},
        {"language", "en-GB"}, {"speed", 0.75}},
       R"({"audioConfig":{"audioEncoding":"OGG_OPUS","speakingRate":0.75},"input":{"text":" Hi "},)"
       R"("voice":{"languageCode":"en-GB","name":"en-US-Wavenet-D"}})",
       "audio/ogg"},
      {"variables when the request names none", {{"GOOGLE_TTS_LANGUAGE_CODE", "de-DE"}, {"GOOGLE_TTS_VOICE", "v1"}},
       {{"text", "Hi"}, {"provider", "google"}, {"format", "wav"}, {"language", " "}},
       R"({"audioConfig":{"audioEncoding":"LINEAR16"},"input":{"text":"Hi"},)"
       R"("voice":{"languageCode":"de-DE","name":"v1"}})",
       "audio/wav"},
      {"companded", {}, {{"text", "Hi"}, {"provider", "google"}, {"format", "mulaw"}},
       R"({"audioConfig":{"audioEncoding":"MULAW"},"input":{"text":"Hi"},"voice":{"languageCode":"en-US"}})",
       "audio/basic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env extra = c.extra;
    extra["GOOGLE_OAUTH_ACCESS_TOKEN"] = "ya29.configured";
    server_.set_env(env_with(extra));
    auto r = speak(c.request);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.body, speech_testing::read_all(SpeechAssets::get().wav));
    auto call = fake_->calls().back();
    EXPECT_EQ(call["path"], "/v1/text:synthesize");
    EXPECT_EQ(call["authorization"], "Bearer ya29.configured");
    EXPECT_EQ(call["body"], c.body);
  }
  EXPECT_TRUE(gcloud_runs().empty());
}

TEST_F(SpeechGoogle, RepliesThatCarryNoUsableAudio) {
  const std::pair<Json, std::string> cases[] = {
      {{{"body_text", "not json"}}, "TTS provider request failed"},
      {{{"body_text", R"({"audioContent": 5})"}}, "TTS provider returned an invalid audio response"},
      {{{"body_text", R"(["audioContent"])"}}, "TTS provider returned an invalid audio response"},
      {{{"body_text", R"({"audioContent": "aGk"})"}}, "TTS provider returned invalid audio data"},
      {{{"body_text", R"({"audioContent": "a-k="})"}}, "TTS provider returned invalid audio data"},
      {{{"status", 403}, {"body_text", "token ya29.configured rejected"}}, "TTS provider request failed"},
  };
  for (const auto& [control, error] : cases) {
    SCOPED_TRACE(control.dump());
    fake_->set(control);
    auto r = speak({{"text", "Hi"}, {"provider", "google"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(error_of(r), error);
  }
  // A token alone does not make Google configured.
  server_.set_env(env_with({{"GOOGLE_OAUTH_ACCESS_TOKEN", "ya29.configured"}, {"GOOGLE_CLOUD_PROJECT", ""}}));
  auto r = speak({{"text", "Hi"}, {"provider", "google"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(error_of(r), "Google Cloud TTS is not configured");
}

TEST_F(SpeechGoogle, TokenFromTheCommandLineTool) {
  server_.set_env(env_with({{"GOOGLE_OAUTH_ACCESS_TOKEN", " \t"}}));
  struct Case {
    const char* what;
    std::optional<std::string> script;
    int status;
    std::string error;
    std::optional<std::string> event;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 503, "TTS provider credentials are not usable by this server",
       "TTS provider credential helper failed"},
      {"exit 1", "echo ya29.partial; echo oops >&2; exit 1\n", 503,
       "Google Cloud TTS credentials are not usable by this server", "Unable to obtain Google ADC access token"},
      {"no output", "printf ' \\n'\n", 503, "Google Cloud TTS credentials are not usable by this server",
       std::nullopt},
      {"a token", "printf '  ya29.from-tool \\n'\n", 200, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.script) fake_gcloud(*c.script);
    const std::size_t seen = server_.recorder->events().size();
    auto r = speak({{"text", "Hi"}, {"provider", "google"}});
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) EXPECT_EQ(error_of(r), c.error);
    auto events = server_.recorder->events();
    ASSERT_EQ(events.size(), seen + (c.event ? 1 : 0));
    if (c.event) {
      EXPECT_EQ(events.back().message, *c.event);
      EXPECT_EQ(*events.back().field("provider"), "google");
    }
  }
  EXPECT_EQ(fake_->calls().back()["authorization"], "Bearer ya29.from-tool");
  ASSERT_FALSE(gcloud_runs().empty());
  EXPECT_TRUE(gcloud_runs().back().ends_with(" auth application-default print-access-token")) << gcloud_runs().back();
}

TEST_F(SpeechGoogle, SlowToolEndsWithTheRequest) {
  fake_gcloud("exec /bin/sleep 60\n");
  server_.set_env(env_with({{"OMBREL_TTS_TIMEOUT_MS", "300"}}));
  auto r = speak({{"text", "Hi"}, {"provider", "google"}});
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(error_of(r), "TTS provider timed out");
  ASSERT_EQ(gcloud_runs().size(), 1u);
  const pid_t pid = std::stoi(gcloud_runs()[0]);
  EXPECT_TRUE(ombrel::test::wait_until([&] { return ::kill(pid, 0) != 0; })) << "gcloud " << pid << " left running";
}

TEST_F(SpeechGoogle, ConcurrentRequestsShareOneToolRun) {
  // The tool waits for the test's go-ahead, so the second request arrives
  // while the first run is still going.
  const auto go = tools_.path() / "go";
  fake_gcloud("while [ ! -e '" + go.string() + "' ]; do /bin/sleep 0.05; done\necho ya29.shared\n");
  server_.set_env(env_with({}));
  const std::size_t calls_before = fake_->calls().size();
  auto request = [&] {
    ombrel::test::HttpClient client("127.0.0.1", server_.port(), std::chrono::seconds(120));
    return client.request("POST", "/api/voice/tts", {{"content-type", "application/json"}},
                          R"({"text":"Hi","provider":"google"})");
  };
  auto first = std::async(std::launch::async, request);
  ASSERT_TRUE(ombrel::test::wait_until([&] { return gcloud_runs().size() == 1; }));
  auto second = std::async(std::launch::async, request);
  // Let the second request reach the tool's gate before the tool answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  tools_.write("go", "");
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(gcloud_runs().size(), 1u);
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), calls_before + 2);
  EXPECT_EQ(calls[calls_before]["authorization"], "Bearer ya29.shared");
  EXPECT_EQ(calls[calls_before + 1]["authorization"], "Bearer ya29.shared");
}

}  // namespace
}  // namespace ombrel::voice
