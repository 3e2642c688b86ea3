#pragma once

// What the capability report says of the direct voice providers: where each
// one's credential would come from and its last credential failure, while
// that is recent. Local reads only, no network.

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "voice/providers/provider_credentials.hpp"

namespace ombrel::voice {

struct VoiceProviderStatus {
  // A source was found.
  bool configured = false;
  // "api_key" or "sign_in".
  std::optional<std::string> source;
  // The last recorded failure, younger than the failure display time.
  std::optional<std::string> error;
  friend bool operator==(const VoiceProviderStatus&, const VoiceProviderStatus&) = default;
};

// Exactly "xai" and "gemini". The failure record stays locked for the whole
// look, so a resolution finishing meanwhile waits for it.
std::map<std::string, VoiceProviderStatus> voice_provider_status(const ProviderCredentials& providers);

// {"configured", "source", "error"} in that order, nulls for absent values.
nlohmann::ordered_json voice_provider_status_json(const VoiceProviderStatus& status);

}  // namespace ombrel::voice
