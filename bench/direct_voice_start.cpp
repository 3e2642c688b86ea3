// A direct Gemini call started through POST /api/collection/voice/direct
// beside one credential resolution of the same kind, side by side in one run:
// the token stand-in (tests/fakes/providers/voice_tokens.py, TLS) answers
// both at once.
//
//   BM_ResolveGeminiCredential  resolve_voice_provider_credential for gemini:
//                               the key looked up, the token minted.
//   BM_StartDirectGeminiCall    the route to its 201: the gates, the offer,
//                               the takeover of the previous call, the call's
//                               chat and instructions, the same resolution,
//                               the registration.
//
// Target: the start at most 2x the resolution's time.

#include <benchmark/benchmark.h>

#include "api/settings/http_settings.hpp"
#include "api/settings/tovrin_settings.hpp"

#include <nlohmann/json.hpp>

#include "../tests/calls/direct_call_fixture.hpp"
#include "../tests/voice/provider_fixture.hpp"
#include "api/settings/voice_settings.hpp"
#include "calls/direct/direct_routes.hpp"
#include "support/temp_dir.hpp"
#include "voice/direct/direct_instructions.hpp"
#include "voice/providers/provider_credentials.hpp"
#include "support/service_context.hpp"

namespace {

using namespace ombrel;
namespace pt = voice::provider_testing;

struct Setup : test::DirectCallFixture {
  test::TempDir home;
  pt::VoiceTokenFake fake;
  std::shared_ptr<pt::EnvMap> provider_env = std::make_shared<pt::EnvMap>();
  std::shared_ptr<voice::ProviderCredentials> providers;
  http::Router router;
  nlohmann::json setup = voice::gemini_live_setup_payload("Be brief.", "Kore", std::nullopt);

  Setup() {
    (*provider_env)["HOME"] = home.path().string();
    (*provider_env)["GEMINI_API_KEY"] = "gk-bench";
    (*provider_env)["OMBREL_TLS_CA_FILE"] = pt::ProviderCerts::get().file("ca.pem");
    fake.script(nlohmann::json{{"gemini", {{{"json", {{"name", "auth_tokens/bench"}}}}}}});
    voice::ProviderCredentialSettings settings;
    const core::EnvLookup env = pt::map_lookup(provider_env);
    settings.keys = ombrel::api::read_provider_keys(env);
    settings.tls_ca_file = ombrel::api::read_tls_ca_file(env);
    settings.layout = std::make_shared<const tovrin::Layout>(*ombrel::api::resolve_layout(env));
    settings.endpoints = {fake.base(), fake.base(), fake.base()};
    // The token mint runs on real time: that is what is measured.
    providers = std::make_shared<voice::ProviderCredentials>(std::move(settings), ombrel::test::service_context_on(ombrel::core::real_clock()));
    room.resolve_credential = [providers = providers](voice::VoiceProvider provider, nlohmann::json gemini_setup) {
      return voice::resolve_voice_provider_credential(*providers, provider, std::move(gemini_setup));
    };
    calls::register_direct_voice_routes(router, std::make_shared<const calls::CallsRoom>(room));
  }

  static Setup& get() {
    static Setup instance;
    return instance;
  }
};

void BM_ResolveGeminiCredential(benchmark::State& state) {
  auto& s = Setup::get();
  for (auto _ : state) {
    auto minted = s.run(voice::resolve_voice_provider_credential(*s.providers, voice::VoiceProvider::gemini, s.setup));
    if (!minted) state.SkipWithError("resolution failed");
  }
}

void BM_StartDirectGeminiCall(benchmark::State& state) {
  auto& s = Setup::get();
  const std::string offer = test::offer_text("gemini", "gemini:Kore", true);
  for (auto _ : state) {
    http::Request request("POST", "/api/collection/voice/direct");
    request.headers.set("content-type", "application/json");
    request.body = offer;
    request.insert_extension(s.caller);
    auto reply = s.run(s.router.handle(request));
    if (reply.status != 201) state.SkipWithError("start failed");
  }
}

BENCHMARK(BM_ResolveGeminiCredential)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_StartDirectGeminiCall)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
