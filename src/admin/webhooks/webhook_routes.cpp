#include "admin/webhooks/webhook_routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "admin/route_errors.hpp"
#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/record.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::json {

template <>
struct Record<admin::WebhookLastEvent> {
  using T = admin::WebhookLastEvent;
  static constexpr std::string_view name = "WebhookLastEvent";
  static constexpr FieldInfo fields[] = {
      field<&T::timestamp>("timestamp"),
      field<&T::status>("status"),
      field<&T::summary>("summary"),
  };
};

template <>
struct Record<admin::WebhookSubscriptionView> {
  using T = admin::WebhookSubscriptionView;
  static constexpr std::string_view name = "WebhookSubscriptionView";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::route>("route"),
      field<&T::description>("description"),
      field<&T::events>("events"),
      field<&T::skills>("skills"),
      field<&T::deliver>("deliver"),
      field<&T::deliver_chat_id>("deliver_chat_id"),
      field<&T::deliver_only>("deliver_only"),
      field<&T::verification_status>("verification_status"),
      field<&T::created_at>("created_at"),
      field<&T::last_events>("last_events"),
      field<&T::cli_fallback>("cli_fallback"),
  };
};

template <>
struct Record<admin::WebhookListReply> {
  using T = admin::WebhookListReply;
  static constexpr std::string_view name = "WebhookListReply";
  static constexpr FieldInfo fields[] = {
      field<&T::enabled>("enabled"),
      field<&T::status>("status"),
      field<&T::setup_hint>("setup_hint"),
      field<&T::subscriptions>("subscriptions"),
      field<&T::evidence_checked_at>("evidence_checked_at"),
      field<&T::evidence_token>("evidence_token"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::WebhookLastEvent);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::WebhookSubscriptionView);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::WebhookListReply);

namespace ombrel::admin {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kSubscriptionsFileMaxBytes = 16 * 1024 * 1024;
constexpr std::string_view kPlatformDisabled = "Webhook platform is not enabled";

std::vector<std::string> string_items(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The subscriptions as the platform's file holds them; none when it cannot
// be read, is not JSON or is not an object.
std::vector<WebhookSubscriptionView> read_subscriptions(const std::string& home, bool enabled) {
  std::vector<WebhookSubscriptionView> out;
  auto text = core::read_file(tovrin::ProfileHome(tovrin::platform_root_in(home)).webhook_subscriptions(),
                              kSubscriptionsFileMaxBytes);
  if (!text) return out;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [name, value] : parsed->items()) out.push_back(webhook_subscription_from_entry(name, value, enabled));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

void describe_list_run(WebhookListReply& reply,
                       const std::expected<core::process::RunOutput, core::process::RunError>& run) {
  if (!run) {
    const std::string error = run.error().kind == core::process::RunError::Kind::kTimedOut
                                  ? fmt::format("timed out after {} seconds", kWebhookListLimit.count())
                                  : run.error().message;
    reply.enabled = false;
    reply.status = "Unable to run tovrin webhook list: " + error;
    reply.setup_hint = std::string(kWebhookSetupHint);
    return;
  }
  const std::string joined = core::utf8_lossy(run->stdout_bytes) + core::utf8_lossy(run->stderr_bytes);
  std::string text = redact_webhook_text(core::trim(joined));
  reply.status = text.empty() ? std::string("Webhook CLI returned no output") : text;
  reply.enabled = text.find(kPlatformDisabled) == std::string::npos;
  if (!reply.enabled) reply.setup_hint = text;
}

http::Reply command_reply(const core::Result<records::WebhookCommandReply>& result) {
  if (!result) return kAdminErrors.reply(result.error());
  return http::json_reply(json::to_text(*result));
}

// The evidence, then the route name: a stale token is refused before a bad
// name is looked at.
core::Result<std::string> admit_change(WebhookState& state, const core::DateTime& checked_at, std::string_view token,
                                       std::string_view raw_name) {
  if (auto fresh = check_webhook_evidence(state.evidence(), checked_at, token); !fresh) {
    return std::unexpected(fresh.error());
  }
  return normalize_webhook_route_name(raw_name);
}

void push_trimmed_flag(std::vector<std::string>& args, const char* flag, const std::optional<std::string>& value) {
  if (!value) return;
  std::string_view trimmed = core::trim(*value);
  if (trimmed.empty()) return;
  args.emplace_back(flag);
  args.emplace_back(trimmed);
}

std::string join_commas(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(items[i]);
  }
  return out;
}

std::vector<std::string> subscribe_arguments(const records::WebhookSubscribePayload& p, std::string name) {
  std::vector<std::string> args{"subscribe", std::move(name)};
  push_trimmed_flag(args, "--prompt", p.prompt);
  if (!p.events.empty()) {
    args.emplace_back("--events");
    args.push_back(join_commas(p.events));
  }
  push_trimmed_flag(args, "--description", p.description);
  if (!p.skills.empty()) {
    args.emplace_back("--skills");
    args.push_back(join_commas(p.skills));
  }
  push_trimmed_flag(args, "--deliver", p.deliver);
  push_trimmed_flag(args, "--deliver-chat-id", p.deliver_chat_id);
  push_trimmed_flag(args, "--secret", p.secret);
  if (p.deliver_only) args.emplace_back("--deliver-only");
  return args;
}

using Handler = asio::awaitable<http::Reply> (*)(WebhookState&, http::Request&);

// Keeps the state alive for as long as the request runs.
asio::awaitable<http::Reply> call(std::shared_ptr<WebhookState> state, Handler handler, http::Request& request) {
  co_return co_await handler(*state, request);
}

}  // namespace

WebhookSubscriptionView webhook_subscription_from_entry(const std::string& name, const Json& value, bool enabled) {
  static const Json kEmpty = Json::object();
  const Json& entry = value.is_object() ? value : kEmpty;
  WebhookSubscriptionView view;
  view.name = name;
  view.route = "http://127.0.0.1:8644/webhooks/" + name;
  view.description = string_member(entry, "description").value_or("");
  view.events = string_items(entry, "events");
  view.skills = string_items(entry, "skills");
  view.deliver = string_member(entry, "deliver").value_or("log");
  if (auto extra = entry.find("deliver_extra"); extra != entry.end() && extra->is_object()) {
    view.deliver_chat_id = string_member(*extra, "chat_id");
  }
  if (auto only = entry.find("deliver_only"); only != entry.end() && only->is_boolean()) {
    view.deliver_only = only->get<bool>();
  }
  view.verification_status = enabled ? "configured" : "platform disabled";
  view.created_at = string_member(entry, "created_at");
  view.cli_fallback = "tovrin webhook test " + name;
  return view;
}

asio::awaitable<http::Reply> list_webhooks(WebhookState& state, http::Request&) {
  WebhookListReply reply;
  reply.evidence_checked_at = state.evidence().now();
  auto run = co_await run_tovrin({"webhook", "list"}, kWebhookListLimit, state.timing());
  describe_list_run(reply, run);
  reply.subscriptions = co_await core::blocking(
      state.pool(), [home = state.home(), enabled = reply.enabled] { return read_subscriptions(home, enabled); });
  reply.evidence_token = issue_webhook_evidence(state.evidence(), reply.evidence_checked_at);
  co_return http::json_reply(json::to_text(reply));
}

asio::awaitable<http::Reply> create_webhook(WebhookState& state, http::Request& request) {
  auto payload = http::read_json_payload<records::WebhookSubscribePayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto name = admit_change(state, payload->evidence_checked_at, payload->evidence_token, payload->name);
  if (!name) co_return kAdminErrors.reply(name.error());
  auto args = subscribe_arguments(*payload, std::move(*name));
  co_return command_reply(co_await run_webhook_command(std::move(args), state.evidence(), state.timing()));
}

asio::awaitable<http::Reply> delete_webhook(WebhookState& state, http::Request& request) {
  std::string raw_name(request.param("name").value_or(""));
  auto payload = http::read_json_payload<records::WebhookMutatePayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto name = admit_change(state, payload->evidence_checked_at, payload->evidence_token, raw_name);
  if (!name) co_return kAdminErrors.reply(name.error());
  std::vector<std::string> args{"remove", std::move(*name)};
  co_return command_reply(co_await run_webhook_command(std::move(args), state.evidence(), state.timing()));
}

asio::awaitable<http::Reply> test_webhook(WebhookState& state, http::Request& request) {
  std::string raw_name(request.param("name").value_or(""));
  auto payload = http::read_json_payload<records::WebhookTestPayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto name = admit_change(state, payload->evidence_checked_at, payload->evidence_token, raw_name);
  if (!name) co_return kAdminErrors.reply(name.error());
  std::vector<std::string> args{"test", std::move(*name)};
  if (payload->payload) {
    std::string_view text = core::trim(*payload->payload);
    if (!text.empty()) {
      if (auto parsed = json::parse(text); !parsed) {
        co_return http::error_response(400, "Webhook test payload must be valid JSON: " + parsed.error().text());
      }
      args.emplace_back("--payload");
      args.emplace_back(text);
    }
  }
  co_return command_reply(co_await run_webhook_command(std::move(args), state.evidence(), state.timing()));
}

void register_webhook_routes(http::Router& router, std::shared_ptr<WebhookState> state) {
  const auto bind = http::route_binder(state, &call);
  router.get("/api/webhooks", bind(&list_webhooks));
  router.post("/api/webhooks", bind(&create_webhook));
  router.del("/api/webhooks/:name", bind(&delete_webhook));
  router.post("/api/webhooks/:name/test", bind(&test_webhook));
}

}  // namespace ombrel::admin
