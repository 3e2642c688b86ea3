#include "api/settings/voice_settings.hpp"

#include "api/settings/http_settings.hpp"
#include <utility>

#include <fmt/format.h>

#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "http/server/address_settings.hpp"
#include "http/websocket/provider_ws.hpp"
#include "http/server/tls_settings.hpp"

namespace ombrel::api {

namespace {

// The variable's text when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const core::EnvLookup& env, const char* name) {
  std::optional<std::string> raw = env ? env(name) : std::nullopt;
  if (!raw || !core::is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

std::optional<std::uint64_t> read_env_u64(const core::EnvLookup& env, const char* name) {
  auto text = env_utf8(env, name);
  if (!text) return std::nullopt;
  return voice::parse_env_u64(*text);
}

}  // namespace

voice::VoiceSettings read_voice_settings(const core::EnvLookup& env) {
  auto text = [&env](const char* name) { return env ? core::env_text_of(env(name)) : std::nullopt; };
  voice::VoiceSettings settings;
  settings.enabled = text("OM_GPT_LIVE_VOICE_ENABLED") == "true";
  settings.allow_paired_devices = text("OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES") == "1";
  settings.allowed_identity = voice::parse_allowed_identity(text("OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY"));
  settings.gpt_live_codex_home = text("OM_GPT_LIVE_CODEX_HOME");
  return settings;
}

bool live_voice_feature_enabled(const core::EnvLookup& env) {
  return core::env_text_of(env("OM_GPT_LIVE_VOICE_ENABLED")) == "true";
}

std::optional<std::string> nominatim_url_setting(const core::EnvLookup& env) {
  return core::env_text_of(env("OMBREL_NOMINATIM_URL"), {.trim = true, .empty_is_unset = true});
}

voice::TtsSettings read_tts_settings(const core::EnvLookup& env) {
  voice::TtsSettings settings;
  if (auto enabled = env_utf8(env, "OMBREL_TTS_ENABLED")) {
    const std::string word = core::to_lower_full(core::trim(*enabled));
    settings.enabled = !(word == "0" || word == "false" || word == "no" || word == "off");
  }
  settings.max_chars = read_env_u64(env, "OMBREL_TTS_MAX_CHARS").value_or(voice::kDefaultTtsMaxChars);
  settings.timeout_ms = read_env_u64(env, "OMBREL_TTS_TIMEOUT_MS").value_or(voice::kDefaultTtsTimeoutMs);
  return settings;
}

voice::SpeechSettings read_speech_settings(const core::EnvLookup& env) {
  voice::SpeechSettings::Values values;
  for (const char* name : voice::speech_variable_names()) {
    if (auto value = env_utf8(env, name)) values.insert_or_assign(name, std::move(*value));
  }
  return voice::SpeechSettings(std::move(values), read_tts_settings(env), read_tls_ca_file(env));
}

voice::ProviderKeys read_provider_keys(const core::EnvLookup& env) {
  return voice::ProviderKeys{env_utf8(env, "XAI_API_KEY"), env_utf8(env, "GEMINI_API_KEY"),
                             env_utf8(env, "GOOGLE_API_KEY")};
}

core::Result<voice::ProviderEndpoints> read_provider_endpoints(const core::EnvLookup& env) {
  voice::ProviderEndpoints endpoints;
  const std::pair<const char*, std::string*> settings[] = {
      {"OMBREL_XAI_API_URL", &endpoints.xai_api},
      {"OMBREL_XAI_CONSOLE_URL", &endpoints.xai_console},
      {"OMBREL_GEMINI_API_URL", &endpoints.gemini_api},
  };
  for (auto [name, field] : settings) {
    std::optional<std::string> value = env ? env(name) : std::nullopt;
    if (!value || core::trim(*value).empty()) continue;
    if (!core::is_valid_utf8(*value)) return core::fail(fmt::format("{} must be a valid URL", name));
    if (auto valid = http::validate_url_setting(*value, name); !valid) return std::unexpected(valid.error());
    *field = std::move(*value);
  }
  return endpoints;
}

voice::GrokRelaySettings read_grok_relay_settings(const core::EnvLookup& env, std::string_view xai_api_url,
                                                  double duration_scale) {
  return voice::grok_relay_settings(xai_api_url, read_tls_ca_file(env), read_proxy_settings(env),
                                    duration_scale);
}

core::Result<voice::VoiceServiceSettings> read_voice_service_settings(const core::EnvLookup& env,
                                                                      std::shared_ptr<const tovrin::Layout> layout,
                                                                      std::filesystem::path data_dir,
                                                                      bool live_voice_feature,
                                                                      std::optional<std::string> nominatim_url,
                                                                      double duration_scale) {
  auto endpoints = read_provider_endpoints(env);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  voice::VoiceServiceSettings settings;
  settings.voice = read_voice_settings(env);
  settings.speech = read_speech_settings(env);
  settings.provider_keys = read_provider_keys(env);
  settings.tls_ca_file = read_tls_ca_file(env);
  settings.relay = read_grok_relay_settings(env, endpoints->xai_api, duration_scale);
  settings.endpoints = std::move(*endpoints);
  settings.live_voice_feature = live_voice_feature;
  settings.nominatim_url = std::move(nominatim_url);
  settings.data_dir = std::move(data_dir);
  settings.layout = std::move(layout);
  settings.duration_scale = duration_scale;
  return settings;
}

}  // namespace ombrel::api
