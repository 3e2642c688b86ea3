// A real browser has text read aloud: headless Chromium signs in to the
// server binary, posts to /api/voice/tts (served by the KittenTTS and OpenAI
// stand-ins) and decodes the reply with decodeAudioData; the decoded length
// matches the file's as sox measures it.

#include "../voice/speech_fixture.hpp"
#include "support/test_paths.hpp"
#include "support/fake_tovrin.hpp"
#include "support/server_launcher.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace {

namespace ft = ombrel::test::fake_tovrin;
namespace st = ombrel::voice::speech_testing;
using Json = nlohmann::json;

double sox_duration(const std::filesystem::path& file) {
  ombrel::test::ChildProcess soxi("/usr/bin/soxi", {"-D", file.string()}, st::tool_env());
  soxi.wait(std::chrono::seconds(30));
  return std::stod(soxi.out());
}

}  // namespace

TEST(SpeechBrowser, DecodesTheAudioReply) {
  const std::string chromium = ombrel::test::find_program("chromium");
  const std::string node = ombrel::test::find_program("node");
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";

  const auto& assets = st::SpeechAssets::get();
  st::SpeechFake kitten(false);
  st::SpeechFake openai(true);
  ft::FakeTovrin platform(Json::object());
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["KITTEN_TTS_URL"] = kitten.base();
  env["OPENAI_API_KEY"] = "sk-browser-test";
  env["OMBREL_OPENAI_TTS_URL"] = openai.base();
  env["OMBREL_TLS_CA_FILE"] = assets.cert.string();
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::string base = "http://localhost:" + std::to_string(server.port());

  struct Case {
    st::SpeechFake* fake;
    std::filesystem::path file;
    const char* type;
    Json request;
  };
  const Case cases[] = {
      {&kitten, assets.wav, "audio/wav", {{"text", "Hello"}, {"provider", "kitten"}, {"format", "wav"}}},
      {&openai, assets.ogg, "audio/ogg", {{"text", "Hello"}, {"provider", "openai"}, {"format", "ogg"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    c.fake->set({{"content_type", nullptr}, {"body_file", c.file.string()}});
    ombrel::test::TempDir home;
    ombrel::test::ChildProcess driver(
        node,
        {ombrel::test::source_dir() + "/tests/integration/browser_speech.js", base, "dummy-operator-password",
         c.request.dump(), chromium},
        {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"HOME", home.str()}});
    auto status = driver.wait(std::chrono::seconds(120));
    ASSERT_TRUE(status && status->code == 0) << driver.err() << "\n" << server.child().err();
    const Json seen = Json::parse(driver.out());
    ASSERT_EQ(seen["status"], 200) << seen.dump();
    EXPECT_EQ(seen["content_type"], c.type);
    EXPECT_EQ(seen["cache_control"], "no-store");
    EXPECT_NEAR(seen["duration"].get<double>(), sox_duration(c.file), 0.05) << seen.dump();
  }
}
