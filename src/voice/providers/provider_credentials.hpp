#pragma once

// Short-lived credentials of the realtime voice providers. A direct call's
// client and relay never hold the operator's long-lived key: before a call
// dials xAI or Gemini, the provider's token endpoint is asked for a secret
// good for one session, with the operator's API key (environment, else the
// agent root's .env) or, for xAI, the key the platform's xAI sign-in gives.
//
// Nothing is kept between resolutions: each one reads the agent root's files
// again (the keys in the environment were read once at start-up), runs the
// sign-in script when it is needed and mints a new credential. The one
// lasting state is the last failure per provider, which the voice capability
// report shows.
//
// Provider keys travel only in the header each provider expects, to the
// configured host, over verified TLS (OMBREL_TLS_CA_FILE may name the
// authorities); redirects are never followed and replies are read up to
// 1 MiB. The key the sign-in script prints is never logged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "http/client/client.hpp"
#include "core/service_context.hpp"
#include "tovrin/layout.hpp"
#include "voice/providers/provider_credential.hpp"
#include "voice/voice_settings.hpp"

namespace ombrel::voice {

// The providers' hosts: OMBREL_XAI_API_URL, OMBREL_XAI_CONSOLE_URL and
// OMBREL_GEMINI_API_URL, each https (or http on a loopback host). Only the
// scheme, host and port of each are used.
struct ProviderEndpoints {
  std::string xai_api = "https://api.x.ai";
  std::string xai_console = "https://console.x.ai";
  std::string gemini_api = "https://generativelanguage.googleapis.com";
};

struct ProviderCredentialTimings {
  // The sign-in script's limit; the child is killed at it.
  core::Clock::Duration sign_in_limit = std::chrono::seconds(45);
  // How long a recorded failure is shown by the capability report.
  core::Clock::Duration failure_display = std::chrono::seconds(3600);
  // One provider request, from connecting until its body has been read.
  // Never scaled.
  std::chrono::milliseconds request_limit = std::chrono::seconds(20);

  // The sign-in limit and the failure display multiplied by
  // OMBREL_TEST_DURATION_SCALE.
  static ProviderCredentialTimings scaled(double scale);
};

// The providers' keys in the environment (XAI_API_KEY, GEMINI_API_KEY,
// GOOGLE_API_KEY), each as written when set and valid UTF-8.
struct ProviderKeys {
  std::optional<std::string> xai_api_key;
  std::optional<std::string> gemini_api_key;
  std::optional<std::string> google_api_key;

  // The key read for `name`, one of the three; none for any other name.
  const std::optional<std::string>* find(std::string_view name) const;
};

struct ProviderCredentialSettings {
  // As start-up read them.
  ProviderKeys keys;
  // OMBREL_TLS_CA_FILE when set, UTF-8 and not blank.
  std::optional<std::string> tls_ca_file;
  // The agent root (.env, auth.json), its install and interpreter.
  std::shared_ptr<const tovrin::Layout> layout;
  ProviderEndpoints endpoints;
  ProviderCredentialTimings timings;
};

// Where a provider's credential would come from.
struct ProviderCredentialSource {
  enum class Kind { none, api_key, sign_in };
  Kind kind = Kind::none;
  // The key, for kind api_key.
  std::string key;
  friend bool operator==(const ProviderCredentialSource&, const ProviderCredentialSource&) = default;
};

// A provider's last credential failure and when it happened.
struct ProviderFailureEntry {
  std::string message;
  core::Clock::MonoTime at{};
};

// The voice broker's provider credentials: its settings and the record of
// the last failure per provider.
class ProviderCredentials {
 public:
  // The context's clock stamps failures and dates credentials, its pool runs
  // the credential reads and its diagnostic output takes the refusals; the
  // three outlive the credentials.
  ProviderCredentials(ProviderCredentialSettings settings, const core::ServiceContext& context);
  ProviderCredentials(const ProviderCredentials&) = delete;
  ProviderCredentials& operator=(const ProviderCredentials&) = delete;

  const ProviderCredentialSettings& settings() const { return settings_; }
  core::Clock& clock() const { return clock_; }
  core::BlockingPool& blocking() const { return pool_; }
  const core::DiagOutput& diag() const { return diag_; }
  const std::string& agent_root() const;

  // The failure record under its lock, held as long as the value lives.
  struct LockedFailures {
    std::unique_lock<std::mutex> lock;
    const std::map<VoiceProvider, ProviderFailureEntry>& entries;
  };
  LockedFailures provider_failures() const;

  // A failure replaces the provider's entry (stamped now); a success
  // removes it.
  void record_failure(VoiceProvider provider, std::string message);
  void clear_failure(VoiceProvider provider);

 private:
  const ProviderCredentialSettings settings_;
  core::Clock& clock_;
  core::BlockingPool& pool_;
  const core::DiagOutput& diag_;
  mutable std::mutex failures_mutex_;
  std::map<VoiceProvider, ProviderFailureEntry> failures_;
};

// The client settings of every provider request: the 20 s limit, TLS peers
// verified against OMBREL_TLS_CA_FILE when set, no redirects, replies up to
// 1 MiB.
http::ClientOptions provider_http_client(const ProviderCredentialSettings& settings);

// The first of `names` set in the environment as UTF-8 decides (also when
// its value is blank); else the first line of <agent_root>/.env naming one
// of them, in the order of `names` ("export " allowed, blanks around "=",
// quotes stripped), read now. Trimmed; blank gives none.
std::optional<std::string> lookup_provider_api_key(const ProviderKeys& keys, const std::string& agent_root,
                                                   std::span<const char* const> names);

// xai: XAI_API_KEY, else the platform's xAI sign-in (a non-empty refresh or
// access token in <agent_root>/auth.json); gemini: GEMINI_API_KEY, then
// GOOGLE_API_KEY; openai: none. Reads the keys start-up read and local files
// only.
ProviderCredentialSource find_provider_credential_source(const ProviderKeys& keys, const std::string& agent_root,
                                                         VoiceProvider provider);

inline constexpr std::string_view kXaiNoSourceMessage =
    "Grok voice needs an xAI API key (XAI_API_KEY) or an xAI sign-in in Tovrin.";
inline constexpr std::string_view kGeminiNoSourceMessage =
    "Gemini voice needs a Gemini API key (GEMINI_API_KEY) in Tovrin.";
inline constexpr std::string_view kXaiSignInUnusableMessage =
    "Your xAI sign-in in Tovrin could not be used. Sign in to xAI again in Tovrin, or set an xAI API key "
    "(XAI_API_KEY).";

// The key the platform's xAI sign-in gives, asked of its own code by an
// embedded script run with its interpreter (own process group, the sign-in
// limit, 64 KiB of output a stream). Every failure is 503 with the sign-in
// text; a script that fails names its exception on standard error.
boost::asio::awaitable<std::expected<std::string, ProviderFailure>> read_xai_sign_in_key(
    const ProviderCredentials& providers);

// The exception class a failed sign-in script names: the text before the
// first ":" of the last standard-error line holding one, trimmed, when it is
// only ASCII letters, digits, "." and "_"; "unknown" otherwise.
std::string sign_in_exception_name(std::string_view stderr_text);

// POST /v1/realtime/client_secrets with "Authorization: Bearer <key>".
boost::asio::awaitable<std::expected<ProviderCredential, ProviderFailure>> mint_xai_client_secret(
    const ProviderCredentials& providers, std::string key);

// POST /v1beta/auth_tokens with "x-goog-api-key", the caller's setup sent
// unchanged as "bidiGenerateContentSetup"; one use, good for 30 minutes, a
// new session within 2.
boost::asio::awaitable<std::expected<ProviderCredential, ProviderFailure>> mint_gemini_ephemeral_token(
    const ProviderCredentials& providers, std::string key, nlohmann::json gemini_setup);

// The provider's own error text of a reply body ("/error/message", or a
// string "error"), redacted and cut to 240 bytes on a character boundary.
std::string read_provider_error_message(const nlohmann::json& body);

// A credential for one call of `provider` (xai or gemini); `gemini_setup` is
// the Gemini Live setup (null for xai). Every failure writes
// "[voice-provider] <provider> refused: status=<status>" and becomes the
// provider's recorded failure; a success clears it.
boost::asio::awaitable<std::expected<ProviderCredential, ProviderFailure>> resolve_voice_provider_credential(
    ProviderCredentials& providers, VoiceProvider provider, nlohmann::json gemini_setup);

}  // namespace ombrel::voice
