#pragma once

// What the webhook routes share: the `tovrin webhook` runner, which shows
// what it ran without the subscription secret and masks secrets in what the
// command printed; the evidence tokens, a short-lived server-issued proof
// that the client has just looked at the webhook state, which every change
// must present; and the rule for subscription names.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "admin/cli/cli_runners.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/time/time.hpp"
#include "records/administration.hpp"

namespace ombrel::admin {

inline constexpr std::chrono::seconds kWebhookCommandLimit{120};
inline constexpr std::chrono::seconds kWebhookEvidenceWindow{300};
inline constexpr std::size_t kWebhookEvidenceMaxTokens = 4096;

inline constexpr std::string_view kWebhookEvidenceMissing =
    "Refresh webhook evidence before changing automation; evidence token is missing or expired";
inline constexpr std::string_view kWebhookEvidenceMismatch =
    "Refresh webhook evidence before changing automation; evidence must be server-issued and less than 5 minutes "
    "old";
inline constexpr std::string_view kWebhookNameRule =
    "Webhook route names must start with lowercase alphanumeric and contain only lowercase letters, numbers, "
    "hyphens, or underscores";
inline constexpr std::string_view kSensitiveWebhookLine = "[REDACTED sensitive webhook output]";

// "tovrin webhook " and the arguments quoted for a POSIX shell, the value
// after "--secret" shown as [REDACTED].
std::string webhook_display_command(const std::vector<std::string>& args);

// Every occurrence of each non-empty value given after "--secret" replaced,
// then redact_webhook_text.
std::string redact_webhook_output(const std::vector<std::string>& args, std::string_view text);
// Line by line (CR LF taken as LF, no final line feed), sensitive lines
// masked, then the redaction every error message gets.
std::string redact_webhook_text(std::string_view text);
// The mask for a line that mentions a secret, a token or a password in any
// ASCII case; any other line unchanged.
std::string mask_sensitive_webhook_line(std::string_view line);

// The tokens handed out with the webhook state, each with the time it was
// issued with. Entries older than the window go at every issue and check;
// past kWebhookEvidenceMaxTokens the oldest go first. A token is bound to its
// time alone, not to a route, a name or a client.
class WebhookEvidenceRegistry {
 public:
  explicit WebhookEvidenceRegistry(const core::Clock& clock,
                                   std::chrono::steady_clock::duration window = kWebhookEvidenceWindow)
      : clock_(&clock), window_(window) {}

  const core::Clock& clock() const { return *clock_; }
  core::DateTime now() const;

 private:
  friend std::string issue_webhook_evidence(WebhookEvidenceRegistry& registry, const core::DateTime& issued_at);
  friend core::Result<void> check_webhook_evidence(WebhookEvidenceRegistry& registry,
                                                   const core::DateTime& evidence_checked_at,
                                                   std::string_view evidence_token);
  void prune(const core::DateTime& now, bool drop_future);

  const core::Clock* clock_;
  std::chrono::nanoseconds window_;
  std::mutex mutex_;
  std::map<std::string, core::DateTime, std::less<>> tokens_;
};

// A fresh random token registered with `issued_at`.
std::string issue_webhook_evidence(WebhookEvidenceRegistry& registry, const core::DateTime& issued_at);
// 409 unless the token is known, at most the window old, not from the
// future, and was issued with exactly `evidence_checked_at`.
core::Result<void> check_webhook_evidence(WebhookEvidenceRegistry& registry, const core::DateTime& evidence_checked_at,
                                          std::string_view evidence_token);

// Trimmed, fully lower-cased, blanks as hyphens; 400 unless what is left is
// [a-z0-9][a-z0-9_-]*.
core::Result<std::string> normalize_webhook_route_name(std::string_view raw);

// Runs `tovrin webhook <args>` (bounded at 120 seconds) and, when it exits
// with 0, issues a token. 502 when it cannot run, runs out of time or fails.
boost::asio::awaitable<core::Result<records::WebhookCommandReply>> run_webhook_command(
    std::vector<std::string> args, WebhookEvidenceRegistry& evidence, CliTiming timing = {});

}  // namespace ombrel::admin
