#include <nlohmann/json.hpp>

#include "voice/providers/provider_status.hpp"

namespace ombrel::voice {

std::map<std::string, VoiceProviderStatus> voice_provider_status(const ProviderCredentials& providers) {
  const ProviderCredentialSettings& settings = providers.settings();
  std::map<std::string, VoiceProviderStatus> result;
  auto failures = providers.provider_failures();
  const core::Clock::MonoTime now = providers.clock().mono_now();
  for (VoiceProvider provider : {VoiceProvider::xai, VoiceProvider::gemini}) {
    VoiceProviderStatus status;
    switch (find_provider_credential_source(settings.keys, providers.agent_root(), provider).kind) {
      case ProviderCredentialSource::Kind::api_key:
        status.source = "api_key";
        break;
      case ProviderCredentialSource::Kind::sign_in:
        status.source = "sign_in";
        break;
      case ProviderCredentialSource::Kind::none:
        break;
    }
    status.configured = status.source.has_value();
    // An entry stamped later than now counts as recent.
    if (auto entry = failures.entries.find(provider); entry != failures.entries.end()) {
      if (entry->second.at > now || now - entry->second.at < settings.timings.failure_display) {
        status.error = entry->second.message;
      }
    }
    result.emplace(std::string(voice_provider_name(provider)), std::move(status));
  }
  return result;
}

nlohmann::ordered_json voice_provider_status_json(const VoiceProviderStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["configured"] = status.configured;
  out["source"] = status.source ? nlohmann::ordered_json(*status.source) : nlohmann::ordered_json(nullptr);
  out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace ombrel::voice
