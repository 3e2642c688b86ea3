#pragma once

// Text to audio through the provider a request names: the checks of the
// speech route, the four providers' requests and the Google access token.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"
#include "records/work/choices.hpp"
#include "voice/speech/speech_client.hpp"
#include "voice/speech/speech_settings.hpp"

namespace ombrel::voice {

// The Google access token from the Google Cloud command-line tool, when no
// token is configured. One tool runs at a time; requests that arrive while
// it runs take its outcome instead of starting another. The tool runs in a
// process group of its own that ends with the request that started it.
class GoogleTokenSource {
 public:
  // The token, or the 503 that refuses the request.
  boost::asio::awaitable<std::expected<std::string, TtsFailure>> token(const SpeechCall& call);

 private:
  boost::asio::awaitable<std::expected<std::string, TtsFailure>> run_tool(const SpeechCall& call);

  core::Semaphore gate_{1};
  std::mutex mutex_;
  std::uint64_t completed_ = 0;
  std::optional<std::expected<std::string, TtsFailure>> last_;
};

// Largest output kept from the command-line tool.
inline constexpr std::size_t kGoogleToolOutputLimit = 64 * 1024;

// Absent, or blank after trimming: "mp3"; else trimmed with A-Z lower-cased.
std::string normalize_tts_format(const std::optional<std::string>& format);

// The variable as read when it is set, UTF-8 and not blank; else 503
// "<label> is not configured".
std::expected<std::string, TtsFailure> require_tts_provider_env(const SpeechSettings& settings, const char* name,
                                                                TtsProvider provider);

// A provider's endpoint: `variable` (default `fallback`) without trailing
// "/", then `path`. An address that is neither https nor loopback http
// refuses the provider as not configured.
std::expected<std::string, TtsFailure> tts_endpoint(const SpeechSettings& settings, const char* variable,
                                                    std::string_view fallback, std::string_view path,
                                                    TtsProvider provider);

// The provider's own request for `request` (its text as given, untrimmed).
boost::asio::awaitable<TtsResult> request_tts_audio(const SpeechCall& call, GoogleTokenSource& tokens,
                                                   const records::TtsRequest& request);

// The route's checks in order, then the provider request on `pool` under
// the speech time-out on `clock` (504 "TTS provider timed out" when it ends
// first).
boost::asio::awaitable<TtsResult> synthesize(const SpeechSettings& settings, core::Clock& clock,
                                            core::BlockingPool& pool, GoogleTokenSource& tokens,
                                            const records::TtsRequest& request);

}  // namespace ombrel::voice
