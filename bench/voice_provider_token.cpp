// A Gemini ephemeral token minted by the voice broker beside one plain POST
// of the same request to the same endpoint, side by side in one run: the
// token stand-in (tests/fakes/providers/voice_tokens.py, TLS) answers both
// at once.
//
//   BM_DirectTokenPost  http::fetch posts the token request straight to the
//                       stand-in, with the provider client's settings.
//   BM_MintGeminiToken  mint_gemini_ephemeral_token: the request built, sent,
//                       its reply read and checked.
//
// Target: the mint at most 2x the plain request's time.

#include <benchmark/benchmark.h>

#include "api/settings/http_settings.hpp"
#include "api/settings/tovrin_settings.hpp"
#include "core/runtime/blocking.hpp"

#include <nlohmann/json.hpp>

#include "../tests/voice/provider_fixture.hpp"
#include "api/settings/voice_settings.hpp"
#include "http/client/client.hpp"
#include "json/writer.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "voice/providers/provider_credentials.hpp"
#include "support/service_context.hpp"

namespace {

using namespace ombrel;
namespace pt = voice::provider_testing;

const nlohmann::json kSetup = {{"model", "models/gemini-live"},
                               {"generationConfig", {{"responseModalities", {"AUDIO"}}}}};

struct Setup {
  test::TempDir home;
  pt::VoiceTokenFake fake;
  std::shared_ptr<pt::EnvMap> env = std::make_shared<pt::EnvMap>();
  std::unique_ptr<voice::ProviderCredentials> providers;

  Setup() {
    (*env)["HOME"] = home.path().string();
    (*env)["OMBREL_TLS_CA_FILE"] = pt::ProviderCerts::get().file("ca.pem");
    fake.script(nlohmann::json{{"gemini", {{{"json", {{"name", "auth_tokens/bench"}}}}}}});
    voice::ProviderCredentialSettings settings;
    const core::EnvLookup lookup = pt::map_lookup(env);
    settings.keys = ombrel::api::read_provider_keys(lookup);
    settings.tls_ca_file = ombrel::api::read_tls_ca_file(lookup);
    settings.layout = std::make_shared<const tovrin::Layout>(*ombrel::api::resolve_layout(lookup));
    settings.endpoints = {fake.base(), fake.base(), fake.base()};
    providers = std::make_unique<voice::ProviderCredentials>(std::move(settings), ombrel::test::service_context_on(ombrel::core::real_clock()));
  }

  static Setup& get() {
    static Setup setup;
    return setup;
  }
};

void BM_DirectTokenPost(benchmark::State& state) {
  auto& setup = Setup::get();
  nlohmann::json body = {{"bidiGenerateContentSetup", kSetup},
                         {"expireTime", "2030-01-01T00:30:00Z"},
                         {"newSessionExpireTime", "2030-01-01T00:02:00Z"},
                         {"uses", 1}};
  const std::string text = json::dump(body);
  for (auto _ : state) {
    http::ClientRequest request{"POST", setup.fake.base() + "/v1beta/auth_tokens",
                                {{"x-goog-api-key", "gk-bench"}, {"Content-Type", "application/json"}}, text};
    auto reply = test::run_sync(http::fetch(ombrel::core::default_blocking_pool(), std::move(request), voice::provider_http_client(setup.providers->settings())));
    if (!reply || reply->status != 200 || !nlohmann::json::parse(reply->body).contains("name")) {
      state.SkipWithError("request failed");
    }
  }
}

void BM_MintGeminiToken(benchmark::State& state) {
  auto& setup = Setup::get();
  for (auto _ : state) {
    auto minted = test::run_sync(voice::mint_gemini_ephemeral_token(*setup.providers, "gk-bench", kSetup));
    if (!minted) state.SkipWithError("mint failed");
  }
}

BENCHMARK(BM_DirectTokenPost)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_MintGeminiToken)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
