#pragma once

// The voice and speech settings, read from the environment once at start-up
// and handed to voice::VoiceService. A running process's environment does
// not change, so a gate or route that answers from these values sees what a
// fresh read would give.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "voice/service.hpp"
#include "core/env/env_lookup.hpp"
#include "core/error.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/direct/direct_transport.hpp"
#include "voice/providers/provider_credentials.hpp"
#include "voice/speech/speech_settings.hpp"

namespace ombrel::tovrin {
class Layout;
}

namespace ombrel::api {

// OM_GPT_LIVE_VOICE_ENABLED, OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES,
// OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY and OM_GPT_LIVE_CODEX_HOME, each when
// set and valid UTF-8; unset otherwise.
voice::VoiceSettings read_voice_settings(const core::EnvLookup& env);

// The feature switch as the chat side reads it: OM_GPT_LIVE_VOICE_ENABLED
// is "true".
bool live_voice_feature_enabled(const core::EnvLookup& env);

// OMBREL_NOMINATIM_URL, trimmed; unset or empty is none.
std::optional<std::string> nominatim_url_setting(const core::EnvLookup& env);

// OMBREL_TTS_ENABLED, OMBREL_TTS_MAX_CHARS and OMBREL_TTS_TIMEOUT_MS.
voice::TtsSettings read_tts_settings(const core::EnvLookup& env);

// Every variable the speech routes use (voice::speech_variable_names), the
// limits and OMBREL_TLS_CA_FILE.
voice::SpeechSettings read_speech_settings(const core::EnvLookup& env);

// XAI_API_KEY, GEMINI_API_KEY and GOOGLE_API_KEY, each as written when set
// and valid UTF-8.
voice::ProviderKeys read_provider_keys(const core::EnvLookup& env);

// OMBREL_XAI_API_URL, OMBREL_XAI_CONSOLE_URL and OMBREL_GEMINI_API_URL.
// Unset or blank variables keep the defaults; any other value must pass
// http::validate_url_setting, whose refusal is returned (start-up refuses
// to start with it).
core::Result<voice::ProviderEndpoints> read_provider_endpoints(const core::EnvLookup& env);

// The relays' settings for the xAI API address: OMBREL_TLS_CA_FILE and
// https_proxy / no_proxy from `env`, the relay limit scaled.
voice::GrokRelaySettings read_grok_relay_settings(const core::EnvLookup& env, std::string_view xai_api_url,
                                                  double duration_scale);

// Every voice and speech variable from `env`, with the rest as start-up
// resolved it. Fails with the refusal of a provider address that is not a
// usable URL.
core::Result<voice::VoiceServiceSettings> read_voice_service_settings(const core::EnvLookup& env,
                                                                      std::shared_ptr<const tovrin::Layout> layout,
                                                                      std::filesystem::path data_dir,
                                                                      bool live_voice_feature,
                                                                      std::optional<std::string> nominatim_url,
                                                                      double duration_scale);

}  // namespace ombrel::api
