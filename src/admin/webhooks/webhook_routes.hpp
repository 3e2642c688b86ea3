#pragma once

// The platform's webhook subscriptions from the browser: GET /api/webhooks
// (the platform's status, its subscriptions file and an evidence token),
// POST /api/webhooks (subscribe), DELETE /api/webhooks/:name (remove) and
// POST /api/webhooks/:name/test. Every change goes through `tovrin webhook`
// and needs a fresh evidence token. The routes rely on the general layers
// for authentication and CSRF; they keep no state but the tokens.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "admin/webhooks/webhook_commands.hpp"
#include "core/service_context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"

namespace ombrel::admin {

struct WebhookLastEvent {
  std::string timestamp;
  std::string status;
  std::string summary;
};

struct WebhookSubscriptionView {
  std::string name;
  std::string route;
  std::string description;
  std::vector<std::string> events;
  std::vector<std::string> skills;
  std::string deliver;
  std::optional<std::string> deliver_chat_id;
  bool deliver_only = false;
  std::string verification_status;
  std::optional<std::string> created_at;
  std::vector<WebhookLastEvent> last_events;
  std::string cli_fallback;
};

struct WebhookListReply {
  bool enabled = false;
  std::string status;
  std::optional<std::string> setup_hint;
  std::vector<WebhookSubscriptionView> subscriptions;
  core::DateTime evidence_checked_at;
  std::string evidence_token;
};

inline constexpr std::chrono::seconds kWebhookListLimit{30};
inline constexpr std::string_view kWebhookSetupHint = "Install or expose the tovrin CLI to manage webhooks from Ombrel.";

// What the webhook routes share: the account's home (its
// .tovrin/webhook_subscriptions.json is read, never written), how long
// commands may run, and the evidence tokens.
class WebhookState {
 public:
  WebhookState(std::string home, CliTiming timing, const core::Clock& clock, core::BlockingPool& pool)
      : home_(std::move(home)), timing_(timing), evidence_(clock, timing.scaled(kWebhookEvidenceWindow)), pool_(pool) {}

  const std::string& home() const { return home_; }
  // Where the subscriptions file is read.
  core::BlockingPool& pool() const { return pool_; }
  const CliTiming& timing() const { return timing_; }
  WebhookEvidenceRegistry& evidence() { return evidence_; }

 private:
  std::string home_;
  CliTiming timing_;
  WebhookEvidenceRegistry evidence_;
  core::BlockingPool& pool_;
};

// One member of the subscriptions file; a value that is not an object gives
// the defaults.
WebhookSubscriptionView webhook_subscription_from_entry(const std::string& name, const nlohmann::json& value,
                                                        bool enabled);

boost::asio::awaitable<http::Reply> list_webhooks(WebhookState& state, http::Request& request);
boost::asio::awaitable<http::Reply> create_webhook(WebhookState& state, http::Request& request);
boost::asio::awaitable<http::Reply> delete_webhook(WebhookState& state, http::Request& request);
boost::asio::awaitable<http::Reply> test_webhook(WebhookState& state, http::Request& request);

void register_webhook_routes(http::Router& router, std::shared_ptr<WebhookState> state);

}  // namespace ombrel::admin

OMBREL_JSON_DECLARE_CODEC(ombrel::admin::WebhookLastEvent);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::WebhookSubscriptionView);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::WebhookListReply);
