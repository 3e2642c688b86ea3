#include "voice/speech/speech_client.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/events.hpp"
#include "core/text/text.hpp"
#include "json/writer.hpp"
#include "voice/speech/speech_settings.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

// Beyond this a limit is no limit in practice, and stays clear of overflow.
constexpr std::uint64_t kLongestLimitMs = std::uint64_t{1} << 31;

}  // namespace

http::ClientOptions tts_http_client(const SpeechSettings& settings) {
  http::ClientOptions options;
  const std::uint64_t limit = settings.tts().timeout_ms;
  options.total_timeout = std::chrono::milliseconds(std::min(limit, kLongestLimitMs));
  options.max_body = kTtsMaxAudioBytes;
  if (settings.tls_ca_file()) options.ca_file = *settings.tls_ca_file();
  return options;
}

TtsFailure tts_provider_error_text(std::string_view provider, const core::Error& error) {
  core::emit_event({core::EventLevel::kWarn,
                    std::string(kSpeechEventTarget),
                    std::string(kTtsRequestFailed),
                    {{"provider", std::string(provider)}, {"error_kind", error.message}}});
  return {502, std::string(kTtsRequestFailed)};
}

TtsFailure tts_provider_status_failure(std::string_view provider, long status) {
  core::emit_event({core::EventLevel::kWarn,
                    std::string(kSpeechEventTarget),
                    "TTS provider returned an error",
                    {{"provider", std::string(provider)}, {"status", std::to_string(status)}}});
  return {502, std::string(kTtsRequestFailed)};
}

bool is_usable_content_type(std::string_view value) {
  for (char ch : value) {
    if (ch != '\t' && (ch < ' ' || ch > '~')) return false;
  }
  return !core::trim(value).empty();
}

asio::awaitable<TtsResult> send_speech_request(const SpeechCall& call, std::string url, std::optional<std::string> key,
                                               const nlohmann::json& body, std::string_view provider,
                                               std::string fallback_mime) {
  if (call.past_deadline()) co_return std::unexpected(TtsFailure{504, std::string(kTtsTimedOut)});
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);
  request.body = json::dump(body);
  http::ClientOptions options = tts_http_client(call.settings);
  // A refused status is reported without its body: stop reading it early.
  options.report_oversized_body = true;
  auto response = co_await http::fetch(call.pool, std::move(request), std::move(options));
  if (!response) co_return std::unexpected(tts_provider_error_text(provider, response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(tts_provider_status_failure(provider, response->status));
  }
  if (response->body_too_large) {
    co_return std::unexpected(tts_provider_error_text(
        provider, core::Error("response body is larger than " + std::to_string(kTtsMaxAudioBytes) + " bytes")));
  }
  std::string content_type = std::move(fallback_mime);
  if (auto given = response->headers.get("content-type"); given && is_usable_content_type(*given)) {
    content_type = std::string(*given);
  }
  co_return TtsAudio{std::move(response->body), std::move(content_type)};
}

}  // namespace ombrel::voice
