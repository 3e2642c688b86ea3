// A real browser talks through the xAI relay: headless Chromium signs in to
// the server binary, starts an xAI call (its secret minted at the realtime
// stand-in, which also serves xAI's token endpoint), reads the call's
// configuration, asks a transport ticket, opens the relayed transport from
// its own origin and speaks a sentence made with espeak-ng and sox, 20 ms at
// a time, to the stand-in, which echoes it. What the browser heard must be
// what it said, byte for byte.

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/provider_fakes.hpp"
#include "support/server_launcher.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

constexpr const char* kRelayOperatorPassword = "dummy-operator-password";
constexpr const char* kRelayXaiSecret = "xai-secret-browser";

std::string fixture_text(const std::string& name) {
  std::ifstream in(ombrel::test::source_dir() + "/tests/integration/fixtures/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TEST(BrowserVoiceRelay, SpokenAudioComesBackUnchanged) {
  const std::string chromium = ombrel::test::find_program("chromium");
  const std::string node = ombrel::test::find_program("node");
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";
  if (auto why = ombrel::test::speech_tools_missing()) GTEST_SKIP() << *why;

  const std::string pcm = ombrel::test::spoken_pcm("Hello from the browser, through the relay.");
  const std::vector<std::string> chunks = ombrel::test::base64_chunks(pcm);
  const auto& tls = ombrel::test::TestTlsFiles::get();

  // xAI's token endpoint and realtime socket share their host, as the
  // relay dials the realtime socket on the xAI address's host.
  ombrel::test::GrokRealtimeFake xai;
  xai.set(Json{{"secret", kRelayXaiSecret}});

  ft::FakeTovrin platform(Json::object());
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = kRelayOperatorPassword;
  env["OM_GPT_LIVE_VOICE_ENABLED"] = "true";
  env["OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY"] = R"({"provider": "password", "sub": "password:operator"})";
  env["XAI_API_KEY"] = "xai-test-key";
  env["OMBREL_XAI_API_URL"] = "https://localhost:" + std::to_string(xai.port());
  env["OMBREL_TLS_CA_FILE"] = tls.ca.string();
  ombrel::test::ServerLauncher server(env);
  server.tree().write("dist/voice-relay.html", fixture_text("voice_relay_page.html"));
  ASSERT_TRUE(server.start()) << server.child().err();

  ombrel::test::TempDir home;
  const auto chunks_file = home.write("speech-chunks.json", Json(chunks).dump());
  const std::string base = "http://localhost:" + std::to_string(server.port());
  ombrel::test::ChildProcess driver(
      node, {ombrel::test::source_dir() + "/tests/integration/browser_voice_relay.js", base, kRelayOperatorPassword,
             chunks_file.string(), chromium},
      {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"HOME", home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  if (!status || status->code != 0) {
    std::string xai_log;
    for (const auto& entry : xai.calls()) {
      if (entry.value("event", "") != "message") xai_log += entry.dump() + "\n";
    }
    server.child().wait_for_stderr("\x01", std::chrono::milliseconds(500));  // collects what it wrote
    FAIL() << driver.err() << "\nserver:\n" << server.child().err() << "\nxAI stand-in:\n" << xai_log;
  }
  const Json seen = Json::parse(driver.out());
  EXPECT_EQ(seen["landed"], "/");
  ASSERT_EQ(seen["start"]["status"], 201) << seen["start"].dump();
  ASSERT_EQ(seen["config"]["status"], 200);
  const Json& config = seen["config"]["body"]["config"];
  ASSERT_TRUE(config.is_object()) << seen["config"].dump();
  EXPECT_EQ(config["voice"], "ara");
  ASSERT_EQ(seen["ticket"]["status"], 200) << seen["ticket"].dump();
  EXPECT_EQ(seen["protocol"], "om-voice." + seen["ticket"]["body"]["credential"].get<std::string>());
  EXPECT_EQ(seen["first"], Json::parse(R"({"type":"session.updated"})"));
  EXPECT_TRUE(seen["other"].empty()) << seen["other"].dump();

  std::string heard;
  ASSERT_EQ(seen["deltas"].size(), chunks.size());
  for (const auto& delta : seen["deltas"]) {
    auto bytes = ombrel::core::base64_decode(delta.get<std::string>());
    ASSERT_TRUE(bytes);
    heard += *bytes;
  }
  EXPECT_EQ(heard.size(), pcm.size());
  EXPECT_TRUE(heard == pcm) << "the audio came back changed";

  // xAI saw the secret only in the subprotocol, and the session the
  // configuration route describes.
  auto mints = xai.events("client_secret");
  ASSERT_EQ(mints.size(), 1u) << "the secret minted at the start serves the relay";
  EXPECT_FALSE(mints[0]["authorization"].get<std::string>().empty()) << "minted with the operator's key";
  auto connects = xai.events("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["protocols"], Json::array({std::string("xai-client-secret.") + kRelayXaiSecret}));
  auto messages = xai.events("message");
  ASSERT_FALSE(messages.empty());
  const std::string update = Json{{"session", config}, {"type", "session.update"}}.dump();
  EXPECT_EQ(messages[0]["sha256"], ombrel::core::sha256_hex(update)) << messages[0].dump();
  EXPECT_EQ(driver.out().find(kRelayXaiSecret), std::string::npos) << "the browser never holds the xAI secret";
}
