// The vision check of a spoken hand-off with a shared photo, through the
// server binary on the stand-in's platform: the call warms the agent's quick
// worker, and once it is ready both the quick answer and the chat run it
// starts ask that worker whether the voice work model sees images; the probe
// script never runs.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "core/text/encoding.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/jpeg_images.hpp"
#include "support/operator_sign_in.hpp"
#include "support/provider_fakes.hpp"
#include "support/server_launcher.hpp"
#include "support/wait.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

// The ops the agent's quick worker was asked, in order.
std::vector<std::string> worker_ops(const ft::FakeHome& home) {
  std::vector<std::string> ops;
  for (const auto& r : ft::read_calls(home, "quick", "request")) ops.push_back(r["details"].value("op", ""));
  return ops;
}

// Runs of the platform's interpreter that carried the probe's model.
std::size_t probe_script_runs(const ft::FakeHome& home) {
  std::size_t n = 0;
  for (const auto& call : ft::read_calls(home, "interp", "call")) {
    n += call.value("env", Json::object()).contains("OM_VISION_MODEL");
  }
  return n;
}

TEST(VoiceVisionCheck, AHandoffWithAPhotoAsksTheReadyQuickWorkerAndRunsNoProbe) {
  ft::FakeTovrin platform;
  const Json worker = {{"ops",
                        {{"answer", {{"reply", {{"kind", "answer"}, {"speech", "It is noon."}}}}},
                         {"sees_images", {{"reply", {{"kind", "sees"}, {"sees", false}}}}}}}};
  ft::set_rules(platform.home(), Json::array({{{"id", "quick"},
                                               {"surface", "interp"},
                                               {"match", {{"script", {{"contains", "OM_QUICK_FD"}}}}},
                                               {"do", {{"quick_worker", worker}}}}}));
  ombrel::test::GrokRealtimeFake xai;
  xai.set({{"secret", "xai-served-secret"}});
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_CHAT_TRANSPORT"] = "cli";
  env["OM_GPT_LIVE_VOICE_ENABLED"] = "true";
  env["OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY"] = R"({"provider": "password", "sub": "password:operator"})";
  env["XAI_API_KEY"] = "xai-test-key";
  env["OMBREL_XAI_API_URL"] = "https://localhost:" + std::to_string(xai.port());
  env["OMBREL_TLS_CA_FILE"] = ombrel::test::TestTlsFiles::get().ca.string();
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(30));
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  // The coordinator agent, as the agent list finds it, with voice work on a
  // model of its own.
  auto agents = http.request("GET", "/api/agents", op.guarded);
  ASSERT_EQ(agents.status, 200) << agents.body;
  auto patched = http.request("PATCH", "/api/agents/kivo", op.guarded_json,
                              R"({"voice_work":{"provider":"fake","model":"fake-model-2"}})");
  ASSERT_EQ(patched.status, 200) << patched.body;

  const Json offer = {{"provider", "xai"}, {"voice", "xai:ara"}, {"language", "en"},
                      {"scope", {{"kind", "global"}}}, {"takeover", false}};
  auto started = http.post("/api/collection/voice/direct", offer.dump(), op.guarded_json);
  ASSERT_EQ(started.status, 201) << started.body << server.child().err();
  const std::string call = "/api/collection/voice/sessions/" + Json::parse(started.body)["session_id"].get<std::string>();

  // A first request the worker answers: the service writes to a worker only
  // once it has announced itself, so from here it is ready.
  ASSERT_EQ(http.post(call + "/handoff", R"({"handoff_id":"h1","text":"what time is it"})", op.guarded_json).status,
            204);
  ASSERT_TRUE(ombrel::test::wait_until([&] { return !worker_ops(platform.home()).empty(); }))
      << server.child().err();

  const std::string jpeg = ombrel::test::make_test_jpeg(64, 48);
  const Json photo = {{"sequence", 1},
                      {"still", true},
                      {"frame",
                       {{"data_url", "data:image/jpeg;base64," + ombrel::core::base64_encode(jpeg)},
                        {"width", 64},
                        {"height", 48},
                        {"age_ms", 0},
                        {"source", "photo"}}}};
  auto shared = http.post(call + "/screen", photo.dump(), op.guarded_json);
  ASSERT_EQ(shared.status, 204) << shared.body;
  ASSERT_EQ(http.post(call + "/handoff", R"({"handoff_id":"h2","text":"what is in this photo"})", op.guarded_json)
                .status,
            204);

  // The worker said no to images, so the quick answer gave way to a chat
  // run; its child starts after the launch's own vision check.
  ASSERT_TRUE(ombrel::test::wait_until([&] { return !ft::read_calls(platform.home(), "chat", "call").empty(); }))
      << server.child().err();
  EXPECT_EQ(worker_ops(platform.home()), (std::vector<std::string>{"answer", "sees_images", "sees_images"}));
  for (const auto& r : ft::read_calls(platform.home(), "quick", "request")) {
    if (r["details"].value("op", "") != "sees_images") continue;
    EXPECT_EQ(r["details"].value("provider", ""), "fake") << r.dump();
    EXPECT_EQ(r["details"].value("model", ""), "fake-model-2") << r.dump();
  }
  EXPECT_EQ(probe_script_runs(platform.home()), 0u);

  ASSERT_TRUE(ft::wait_for_call(platform.home(), [](const Json& c) {
    return c.value("surface", "") == "chat" && c.value("kind", "") == "exiting";
  }));
  auto stopped = server.stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0) << server.child().err();
}

}  // namespace
