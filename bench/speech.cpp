// POST /api/voice/tts beside a direct POST to the same provider, side by
// side in one run: the OpenAI stand-in (TLS, tests/fakes/providers) answers
// 1 MiB of audio at once to both.
//
//   BM_DirectProviderPost  the HTTP client posts an OpenAI speech request
//                          straight to the stand-in.
//   BM_SpeechRoute         the same client posts to /api/voice/tts on a
//                          server on loopback, whose route makes the same
//                          provider request and answers the audio.
//
// Target: the route at most 1.3x the direct request's time per request.

#include <benchmark/benchmark.h>

#include <fstream>

#include "../tests/voice/speech_fixture.hpp"
#include "http/client/client.hpp"

namespace {

using namespace ombrel;
namespace st = voice::speech_testing;

constexpr std::size_t kAudioBytes = 1024 * 1024;

struct Setup {
  test::TempDir dir;
  st::SpeechFake fake{true};
  st::SpeechServer server;
  http::ClientOptions options;

  Setup() {
    std::string audio(kAudioBytes, '\0');
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31 + 7);
    auto file = dir.write("audio.mp3", audio);
    fake.set({{"content_type", "audio/mpeg"}, {"body_file", file.string()}});
    server.set_env({{"OPENAI_API_KEY", "sk-bench"},
                    {"OMBREL_OPENAI_TTS_URL", fake.base()},
                    {"OMBREL_TLS_CA_FILE", st::SpeechAssets::get().cert.string()}});
    options.max_body = voice::kTtsMaxAudioBytes;
    options.total_timeout = std::chrono::seconds(60);
    options.ca_file = st::SpeechAssets::get().cert.string();
  }

  static Setup& get() {
    static Setup setup;
    return setup;
  }
};

void expect_audio(benchmark::State& state, const core::Result<http::ClientResponse>& r) {
  if (!r || r->status != 200 || r->body.size() != kAudioBytes) state.SkipWithError("request failed");
}

void BM_DirectProviderPost(benchmark::State& state) {
  auto& setup = Setup::get();
  const std::string body = R"({"input":"Hello","model":"tts-1","response_format":"mp3","voice":"alloy"})";
  for (auto _ : state) {
    http::ClientRequest request{"POST", setup.fake.base() + "/v1/audio/speech",
                                {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}}, body};
    expect_audio(state, http::fetch_blocking(request, setup.options));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAudioBytes));
}

void BM_SpeechRoute(benchmark::State& state) {
  auto& setup = Setup::get();
  const std::string url = "http://127.0.0.1:" + std::to_string(setup.server.port()) + "/api/voice/tts";
  for (auto _ : state) {
    http::ClientRequest request{"POST", url, {{"Content-Type", "application/json"}},
                                R"({"text":"Hello","provider":"openai"})"};
    expect_audio(state, http::fetch_blocking(request, setup.options));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAudioBytes));
}

BENCHMARK(BM_DirectProviderPost)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_SpeechRoute)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
