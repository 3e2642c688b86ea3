#pragma once

// What every speech-provider request shares: the client settings, the one
// failure a broken provider exchange turns into, and the OpenAI-style request
// that OpenAI, Lemonfox and KittenTTS all speak.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "http/client/client.hpp"

namespace ombrel::voice {

// Provider replies are held whole in memory; a longer one fails the request.
inline constexpr std::size_t kTtsMaxAudioBytes = 32 * 1024 * 1024;
// The target of the speech module's structured events.
inline constexpr std::string_view kSpeechEventTarget = "ombrel::voice::speech";

struct TtsAudio {
  std::string bytes;
  std::string content_type;
};

struct TtsFailure {
  std::uint16_t status = 500;
  std::string message;
};

using TtsResult = std::expected<TtsAudio, TtsFailure>;

inline constexpr std::string_view kTtsRequestFailed = "TTS provider request failed";
inline constexpr std::string_view kTtsTimedOut = "TTS provider timed out";

class SpeechSettings;

// One provider request as it goes out: the settings it reads, the clock its
// deadline is on, the pool its exchange runs on and the instant after which
// it must not start waiting for a provider.
struct SpeechCall {
  const SpeechSettings& settings;
  core::Clock& clock;
  core::BlockingPool& pool;
  core::Clock::MonoTime deadline = core::Clock::MonoTime::max();

  bool past_deadline() const { return clock.mono_now() >= deadline; }
};

// The client settings of one provider request: a whole-request limit of
// OMBREL_TTS_TIMEOUT_MS (default 30000; 0 is a zero limit), TLS peers
// verified against OMBREL_TLS_CA_FILE when it is set, replies up to
// kTtsMaxAudioBytes.
http::ClientOptions tts_http_client(const SpeechSettings& settings);

// Emits the warning "TTS provider request failed" (provider, error_kind) and
// gives 502 with that text; nothing of the error reaches the caller.
TtsFailure tts_provider_error_text(std::string_view provider, const core::Error& error);

// Emits the warning "TTS provider returned an error" (provider, status) and
// gives 502 "TTS provider request failed".
TtsFailure tts_provider_status_failure(std::string_view provider, long status);

// Visible ASCII and tabs only, not blank.
bool is_usable_content_type(std::string_view value);

// POSTs `body` as JSON to `url`, with "Authorization: Bearer <key>" when a
// key is given. The reply's Content-Type when usable, else `fallback_mime`.
// A provider status outside 2xx is 502 and its body is never read out.
boost::asio::awaitable<TtsResult> send_speech_request(const SpeechCall& call, std::string url,
                                                     std::optional<std::string> key, const nlohmann::json& body,
                                                     std::string_view provider, std::string fallback_mime);

}  // namespace ombrel::voice
