#pragma once

// What a voice provider hands out for one call: a short-lived secret, the
// WebSocket endpoint it is good for and when it runs out; or why none could
// be had. The client receives the credential as
// {"credential", "expires_at", "url"} (keys in byte order, expires_at null
// when the provider gave none).

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.hpp"

namespace ombrel::voice {

struct ProviderCredential {
  std::string credential;
  // Unix seconds; none when the provider gave no expiry.
  std::optional<std::int64_t> expires_at;
  std::string url;
  friend bool operator==(const ProviderCredential&, const ProviderCredential&) = default;
};

// The credential a direct call keeps and its routes hand to the client.
using VoiceCredential = ProviderCredential;

// Why no credential could be had: the HTTP status to answer (503 when no
// usable source exists, 502 when the provider failed or refused) and the
// text for the user.
struct ProviderFailure {
  int status = 503;
  std::string message;
  friend bool operator==(const ProviderFailure&, const ProviderFailure&) = default;
};

}  // namespace ombrel::voice

OMBREL_JSON_DECLARE_CODEC(ombrel::voice::ProviderCredential);
