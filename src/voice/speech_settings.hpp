#pragma once

// The speech settings, the fixed catalogue of speech providers and the
// format-to-MIME table. Every value is read afresh from the lookup it is
// given, at each request: changing a setting needs no restart.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env_lookup.hpp"
#include "records/choices.hpp"

namespace ombrel::voice {

using records::TtsProvider;

inline constexpr std::uint64_t kDefaultTtsMaxChars = 4000;
inline constexpr std::uint64_t kDefaultTtsTimeoutMs = 30000;

struct TtsSettings {
  bool enabled = true;
  std::uint64_t max_chars = kDefaultTtsMaxChars;
  std::uint64_t timeout_ms = kDefaultTtsTimeoutMs;
};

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

// The variable's text when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const core::EnvLookup& env, const char* name);

// Trimmed (Unicode White_Space), then an optional single "+" and ASCII
// digits only, within 64 bits; anything else, or unset, is none.
std::optional<std::uint64_t> read_env_u64(const core::EnvLookup& env, const char* name);
std::optional<std::uint64_t> parse_env_u64(std::string_view text);

TtsSettings read_tts_settings(const core::EnvLookup& env);

// The names, in the given order, whose variables are unset, not UTF-8 or
// blank after trimming.
std::vector<std::string> missing_env_names(const core::EnvLookup& env, std::span<const char* const> names);

// "openai", "google", "lemonfox", "kitten".
std::string_view tts_provider_id(TtsProvider provider);
// "OpenAI TTS", "Google Cloud TTS", "Lemonfox", "KittenTTS".
std::string_view tts_provider_label(TtsProvider provider);

TtsProviderInfo tts_provider_catalogue(const core::EnvLookup& env, TtsProvider provider, bool enabled);

// Exact, case-sensitive match on the whole format; unknown formats are
// "application/octet-stream".
std::string_view tts_format_mime(std::string_view format);

// The body of GET /api/voice/tts/providers: the settings and the four
// catalogue entries, members in declaration order.
std::string tts_providers_json(const core::EnvLookup& env);

}  // namespace ombrel::voice
