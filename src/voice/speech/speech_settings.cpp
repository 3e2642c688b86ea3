#include "voice/speech/speech_settings.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "json/writer.hpp"

namespace ombrel::voice {

namespace {

struct CatalogueRow {
  TtsProvider provider;
  std::string_view id;
  std::string_view label;
  std::span<const char* const> required;
  const char* voice_variable;
  std::optional<std::string_view> default_voice;
  std::span<const std::string_view> formats;
  std::span<const std::string_view> voices;
};

constexpr const char* kOpenAiRequired[] = {"OPENAI_API_KEY"};
constexpr const char* kGoogleRequired[] = {"GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT"};
constexpr const char* kLemonfoxRequired[] = {"LEMONFOX_API_KEY"};
constexpr const char* kKittenRequired[] = {"KITTEN_TTS_URL"};

constexpr std::string_view kOpenAiStyleFormats[] = {"mp3", "wav", "opus", "aac", "flac", "pcm"};
constexpr std::string_view kGoogleFormats[] = {"mp3", "wav", "ogg", "mulaw", "alaw"};
constexpr std::string_view kOpenAiVoices[] = {"alloy", "ash",  "ballad", "coral", "echo",
                                              "fable", "nova", "onyx",   "sage",  "shimmer"};
constexpr std::string_view kGoogleVoices[] = {"en-US-Neural2-F", "en-US-Neural2-J", "en-US-Wavenet-D"};
constexpr std::string_view kLemonfoxVoices[] = {"sarah"};
constexpr std::string_view kKittenVoices[] = {"expr-voice-2-f", "expr-voice-2-m"};

const CatalogueRow& row_of(TtsProvider provider) {
  static const std::array<CatalogueRow, 4> kRows = {{
      {TtsProvider::openai, "openai", "OpenAI TTS", kOpenAiRequired, "OPENAI_TTS_VOICE", "alloy", kOpenAiStyleFormats,
       kOpenAiVoices},
      {TtsProvider::google, "google", "Google Cloud TTS", kGoogleRequired, "GOOGLE_TTS_VOICE", "en-US-Neural2-F",
       kGoogleFormats, kGoogleVoices},
      {TtsProvider::lemonfox, "lemonfox", "Lemonfox", kLemonfoxRequired, "LEMONFOX_TTS_VOICE", "sarah",
       kOpenAiStyleFormats, kLemonfoxVoices},
      {TtsProvider::kitten, "kitten", "KittenTTS", kKittenRequired, "KITTEN_TTS_VOICE", std::nullopt,
       kOpenAiStyleFormats, kKittenVoices},
  }};
  return kRows[static_cast<std::size_t>(provider)];
}

// Every variable a speech request reads besides the catalogue's own.
constexpr const char* kRequestVariables[] = {
    "GOOGLE_OAUTH_ACCESS_TOKEN", "GOOGLE_TTS_AUDIO_ENCODING", "GOOGLE_TTS_LANGUAGE_CODE", "KITTEN_TTS_TIMEOUT_MS",
    "OMBREL_GOOGLE_TTS_URL",     "OMBREL_LEMONFOX_TTS_URL",   "OMBREL_OPENAI_TTS_URL",    "OPENAI_TTS_MODEL",
    "OMBREL_TTS_TIMEOUT_MS",     "PATH",
};

std::vector<std::string> texts(std::span<const std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

std::optional<std::uint64_t> parse_env_u64(std::string_view text) {
  text = core::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> SpeechSettings::text(std::string_view name) const {
  auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint64_t> SpeechSettings::u64(std::string_view name) const {
  auto value = text(name);
  if (!value) return std::nullopt;
  return parse_env_u64(*value);
}

std::vector<const char*> speech_variable_names() {
  std::vector<const char*> names;
  for (TtsProvider provider : kAllTtsProviders) {
    const CatalogueRow& row = row_of(provider);
    names.insert(names.end(), row.required.begin(), row.required.end());
    names.push_back(row.voice_variable);
  }
  names.insert(names.end(), std::begin(kRequestVariables), std::end(kRequestVariables));
  return names;
}

std::vector<std::string> missing_env_names(const SpeechSettings& settings, std::span<const char* const> names) {
  std::vector<std::string> missing;
  for (const char* name : names) {
    auto value = settings.text(name);
    if (!value || core::trim(*value).empty()) missing.emplace_back(name);
  }
  return missing;
}

std::string_view tts_provider_id(TtsProvider provider) { return row_of(provider).id; }
std::string_view tts_provider_label(TtsProvider provider) { return row_of(provider).label; }

TtsProviderInfo tts_provider_catalogue(const SpeechSettings& settings, TtsProvider provider, bool enabled) {
  const CatalogueRow& row = row_of(provider);
  TtsProviderInfo info;
  info.id = row.id;
  info.label = row.label;
  info.missing_config = missing_env_names(settings, row.required);
  info.available = enabled && info.missing_config.empty();
  if (auto voice = settings.text(row.voice_variable)) {
    info.default_voice = std::move(*voice);
  } else if (row.default_voice) {
    info.default_voice = std::string(*row.default_voice);
  }
  info.supported_formats = texts(row.formats);
  info.supported_voices = texts(row.voices);
  return info;
}

std::string_view tts_format_mime(std::string_view format) {
  if (format == "mp3" || format == "mpga") return "audio/mpeg";
  if (format == "wav" || format == "linear16") return "audio/wav";
  if (format == "ogg" || format == "opus") return "audio/ogg";
  if (format == "aac") return "audio/aac";
  if (format == "flac") return "audio/flac";
  if (format == "pcm" || format == "alaw" || format == "mulaw") return "audio/basic";
  return "application/octet-stream";
}

std::string tts_providers_json(const SpeechSettings& speech) {
  const TtsSettings& settings = speech.tts();
  nlohmann::ordered_json providers = nlohmann::ordered_json::array();
  for (TtsProvider provider : kAllTtsProviders) {
    TtsProviderInfo info = tts_provider_catalogue(speech, provider, settings.enabled);
    nlohmann::ordered_json entry;
    entry["id"] = info.id;
    entry["label"] = info.label;
    entry["available"] = info.available;
    entry["missing_config"] = info.missing_config;
    entry["default_voice"] = info.default_voice ? nlohmann::ordered_json(*info.default_voice) : nullptr;
    entry["supported_formats"] = info.supported_formats;
    entry["supported_voices"] = info.supported_voices;
    providers.push_back(std::move(entry));
  }
  nlohmann::ordered_json reply;
  reply["enabled"] = settings.enabled;
  reply["max_chars"] = settings.max_chars;
  reply["timeout_ms"] = settings.timeout_ms;
  reply["providers"] = std::move(providers);
  return json::dump(reply);
}

}  // namespace ombrel::voice
