#pragma once

// Pure text tests and helpers for a failed chat run's output: the provider
// HTTP status named in it, the phrases that tell the agent's own retries
// were exhausted after a lost connection or a timeout, whether the failure
// came from the model provider and may pass on a retry, and the short
// excerpts kept as the run's evidence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::chat {

// The first status of 400..599 after "error code:", "status code:",
// "http status:" or "http " (tried in that order, first occurrence each).
std::optional<std::uint16_t> http_status_in_text(std::string_view text);

bool output_says_retries_exhausted(std::string_view text);
bool output_says_connection_lost(std::string_view text);
bool output_says_timeout(std::string_view text);

enum class ProviderFailureKind { none, transient, permanent };

inline constexpr std::string_view kProviderConnectionLost = "provider_connection_lost_after_tovrin_retries";
inline constexpr std::string_view kProviderTimeout = "provider_timeout_after_tovrin_retries";
inline constexpr std::string_view kProviderAuthConfigOrBilling = "provider_auth_config_or_billing";
inline constexpr std::string_view kOmbrelPreflight = "ombrel_preflight";

// Whether a failed run's provider failure may pass on a retry of the same
// native session. `name` is one of the four class names above (runs record it
// as it stands), empty when the failure is not the provider's.
struct ProviderFailureClass {
  ProviderFailureKind kind = ProviderFailureKind::none;
  std::string_view name;

  static constexpr ProviderFailureClass transient(std::string_view name) {
    return {ProviderFailureKind::transient, name};
  }
  static constexpr ProviderFailureClass permanent(std::string_view name) {
    return {ProviderFailureKind::permanent, name};
  }
  constexpr bool is_transient() const { return kind == ProviderFailureKind::transient; }
  constexpr bool is_permanent() const { return kind == ProviderFailureKind::permanent; }
  friend constexpr bool operator==(const ProviderFailureClass&, const ProviderFailureClass&) = default;
};

// A status, billing or configuration refusal of the provider is permanent,
// and so are the statuses of a request this service refused (400, 404, 413,
// 422). Only a lost connection or a timeout that outlasted the agent's own
// retries is transient; either phrase without the retries is not a provider
// failure at all.
ProviderFailureClass classify_provider_failure(std::uint16_t error_status, std::string_view output);

// The output as the phrase tests read it: for a child that quoted its
// captured streams, "Agent process exited" and a line feed before its stderr;
// otherwise the output itself.
std::string child_diagnostics_text(std::string_view output);

// The provider's status named in the output. Of quoted child streams, stderr
// is asked first; a stdout that echoes the user's request ("Query:" lines)
// is not asked, since the status may be the user's own words.
std::optional<std::uint16_t> provider_http_status(std::string_view output);

// The agent crashed or gave up: every child that quoted its streams counts.
bool output_is_agent_crash(std::string_view output);

// Words split at Unicode white space and joined by single spaces; none when
// there are none.
std::optional<std::string> collapse_whitespace(std::string text);

inline constexpr std::size_t kExcerptChars = 300;

// Appends the collapsed text, cut to 299 characters and "…" when longer than
// 300; nothing for a blank text.
void push_excerpt(std::vector<std::string>& excerpts, std::string text);

}  // namespace ombrel::chat
