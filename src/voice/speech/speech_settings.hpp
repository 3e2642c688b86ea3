#pragma once

// The speech settings, the fixed catalogue of speech providers and the
// format-to-MIME table. Start-up reads every speech variable once into
// SpeechSettings (the environment of a running process cannot change), and
// every request answers from that.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/work/choices.hpp"

namespace ombrel::voice {

using records::TtsProvider;

inline constexpr std::uint64_t kDefaultTtsMaxChars = 4000;
inline constexpr std::uint64_t kDefaultTtsTimeoutMs = 30000;

struct TtsSettings {
  bool enabled = true;
  std::uint64_t max_chars = kDefaultTtsMaxChars;
  std::uint64_t timeout_ms = kDefaultTtsTimeoutMs;
};

// The speech variables as start-up read them: the switch and limits, the
// trust setting for provider connections, and the provider variables (keys,
// voices, endpoints, PATH for the Google Cloud tool) by name.
class SpeechSettings {
 public:
  using Values = std::map<std::string, std::string, std::less<>>;

  // Nothing set: speech on with the default limits, no provider configured.
  SpeechSettings() = default;
  // `values`: the variables of speech_variable_names() that were set and
  // valid UTF-8, by name.
  SpeechSettings(Values values, TtsSettings tts, std::optional<std::string> tls_ca_file)
      : values_(std::move(values)), tts_(tts), tls_ca_file_(std::move(tls_ca_file)) {}

  // The variable's text as read when it was set and valid UTF-8; none for a
  // variable that is not one of the speech variables.
  std::optional<std::string> text(std::string_view name) const;
  // The variable as parse_env_u64 reads it.
  std::optional<std::uint64_t> u64(std::string_view name) const;

  const TtsSettings& tts() const { return tts_; }
  // OMBREL_TLS_CA_FILE when set, UTF-8 and not blank.
  const std::optional<std::string>& tls_ca_file() const { return tls_ca_file_; }

 private:
  Values values_;
  TtsSettings tts_;
  std::optional<std::string> tls_ca_file_;
};

// Every variable the speech routes use: the providers' own (keys, voices)
// and those a request reads besides (endpoints, limits, PATH for the Google
// Cloud tool). Start-up reads each once.
std::vector<const char*> speech_variable_names();

struct TtsProviderInfo {
  std::string id;
  std::string label;
  bool available = false;
  std::vector<std::string> missing_config;
  std::optional<std::string> default_voice;
  std::vector<std::string> supported_formats;
  std::vector<std::string> supported_voices;
};

inline constexpr TtsProvider kAllTtsProviders[] = {TtsProvider::openai, TtsProvider::google, TtsProvider::lemonfox,
                                                    TtsProvider::kitten};

// Trimmed (Unicode White_Space), then an optional single "+" and ASCII
// digits only, within 64 bits; anything else, or unset, is none.
std::optional<std::uint64_t> parse_env_u64(std::string_view text);

// The names, in the given order, whose variables are unset, not UTF-8 or
// blank after trimming.
std::vector<std::string> missing_env_names(const SpeechSettings& settings, std::span<const char* const> names);

// "openai", "google", "lemonfox", "kitten".
std::string_view tts_provider_id(TtsProvider provider);
// "OpenAI TTS", "Google Cloud TTS", "Lemonfox", "KittenTTS".
std::string_view tts_provider_label(TtsProvider provider);

TtsProviderInfo tts_provider_catalogue(const SpeechSettings& settings, TtsProvider provider, bool enabled);

// Exact, case-sensitive match on the whole format; unknown formats are
// "application/octet-stream".
std::string_view tts_format_mime(std::string_view format);

// The body of GET /api/voice/tts/providers: the settings and the four
// catalogue entries, members in declaration order.
std::string tts_providers_json(const SpeechSettings& settings);

}  // namespace ombrel::voice
