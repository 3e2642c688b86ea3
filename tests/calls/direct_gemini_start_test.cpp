// A direct Gemini call end to end on the service's own provider credentials:
// started and renewed through its routes against the token stand-in over TLS.

#include <gtest/gtest.h>

#include "api/settings/http_settings.hpp"
#include "api/settings/tovrin_settings.hpp"
#include "api/settings/voice_settings.hpp"
#include "http/server/tls_settings.hpp"
#include "../voice/provider_fixture.hpp"
#include "calls/direct/direct_routes.hpp"
#include "direct_call_fixture.hpp"
#include "support/temp_dir.hpp"
#include "voice/direct/direct_instructions.hpp"
#include "voice/providers/provider_credentials.hpp"
#include "support/service_context.hpp"

namespace ombrel::calls {
namespace {

using Json = nlohmann::json;
namespace pt = voice::provider_testing;

class DirectGeminiStart : public ::testing::Test, public test::DirectCallFixture {
 public:
  DirectGeminiStart() {
    (*provider_env)["HOME"] = home.path().string();
    (*provider_env)["GEMINI_API_KEY"] = "gk-e2e";
    (*provider_env)["OMBREL_TLS_CA_FILE"] = pt::ProviderCerts::get().file("ca.pem");
    voice::ProviderCredentialSettings settings;
    const core::EnvLookup env = pt::map_lookup(provider_env);
    settings.keys = api::read_provider_keys(env);
    settings.tls_ca_file = api::read_tls_ca_file(env);
    settings.layout = std::make_shared<const tovrin::Layout>(*api::resolve_layout(env));
    settings.endpoints = {fake.base(), fake.base(), fake.base()};
    parts.providers = std::make_shared<voice::ProviderCredentials>(std::move(settings),
                                                                  ombrel::test::service_context_on(*clock));
    restart_broker();
    room.resolve_credential = [providers = parts.providers](voice::VoiceProvider provider, Json setup) {
      return voice::resolve_voice_provider_credential(*providers, provider, std::move(setup));
    };
    register_direct_voice_routes(router, std::make_shared<const CallsRoom>(room));
  }

  http::Reply post(const std::string& path, std::string body) {
    http::Request r("POST", path);
    r.headers.set("content-type", "application/json");
    r.body = std::move(body);
    r.insert_extension(caller);
    return run(router.handle(r));
  }

  test::TempDir home;
  pt::VoiceTokenFake fake;
  std::shared_ptr<pt::EnvMap> provider_env = std::make_shared<pt::EnvMap>();
  http::Router router;
};

TEST_F(DirectGeminiStart, StartsAndRenewsAgainstTheTokenEndpoint) {
  fake.script(Json{{"gemini", {{{"json", {{"name", "auth_tokens/first"}}}}, {{"json", {{"name", "auth_tokens/next"}}}}}}});
  auto started = post("/api/collection/voice/direct", test::offer_text("gemini", "gemini:Kore"));
  ASSERT_EQ(started.status, 201) << started.buffered_body();
  const std::string id = Json::parse(started.buffered_body())["session_id"];
  auto call = test::call_table(*broker)->at(id).handle->as_direct_call();

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["x-goog-api-key"], "gk-e2e");
  EXPECT_EQ(Json::parse(calls[0]["body"].get<std::string>())["bidiGenerateContentSetup"],
            voice::gemini_live_setup_payload(call->prompt, "Kore", std::nullopt));

  const std::string endpoint = "wss" + fake.base().substr(5) +
                               "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContentConstrained";
  auto first = post("/api/collection/voice/sessions/" + id + "/credential", "{}");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(Json::parse(first.buffered_body()), (Json{{"credential", "auth_tokens/first"},
                                                      {"expires_at", 1'700'000'000 + 1800},
                                                      {"url", endpoint}}));
  EXPECT_EQ(fake.calls().size(), 1u) << "the start's token, not a new one";

  auto next = post("/api/collection/voice/sessions/" + id + "/credential", R"({"resume":"h-9"})");
  ASSERT_EQ(next.status, 200) << next.buffered_body();
  EXPECT_EQ(Json::parse(next.buffered_body())["credential"], "auth_tokens/next");
  calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Json::parse(calls[1]["body"].get<std::string>())["bidiGenerateContentSetup"]["sessionResumption"],
            (Json{{"handle", "h-9"}}));
}

TEST_F(DirectGeminiStart, RefusedKeyIsAProviderFailureAndNothingIsRegistered) {
  fake.script(Json{{"gemini", {{{"status", 403}, {"json", {{"error", {{"message", "nope"}}}}}}}}});
  auto refused = post("/api/collection/voice/direct", test::offer_text("gemini", "gemini:Kore"));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.buffered_body(),
            R"({"error":"Google did not accept the Gemini API key. Check GEMINI_API_KEY in Tovrin.",)"
            R"("reason":"provider_unavailable"})");
  expect_nothing_left("refused key");
}

}  // namespace
}  // namespace ombrel::calls
