#include "admin/routes.hpp"

#include <mutex>
#include <utility>

#include "admin/pages/admin_page_routes.hpp"
#include "admin/cli/bridge_routes.hpp"
#include "admin/model_defaults/model_defaults_apply_routes.hpp"
#include "admin/model_defaults/model_defaults_routes.hpp"
#include "admin/plugin_health_routes.hpp"
#include "admin/secrets/secrets.hpp"
#include "admin/webhooks/webhook_routes.hpp"
#include "admin/route_errors.hpp"
#include "auth/guard/guards.hpp"
#include "core/runtime/blocking.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/body.hpp"
#include "json/codec.hpp"
#include "redaction/boundary.hpp"

namespace ombrel::admin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSecretsLabel = "Tovrin secrets request";

// The members records::SecretCatalogView writes.
constexpr std::string_view kSecretViewMembers[] = {
    "key",       "name",    "label",      "service",    "purpose",  "usage_notes", "scope",
    "available", "present", "path_label", "updated_at", "category", "signup_url",  "description",
};
constexpr redaction::KeptMember kSecretViewKept[] = {{"secret", {}, kSecretViewMembers}};

template <class T>
http::Reply record_reply(const AdminResult<T>& result) {
  if (!result) return kAdminErrors.reply(result.error());
  return http::json_reply(json::to_text(*result));
}

// A body member of the wrong type is named with its type alone: the reader's
// text would quote the given value, and in this body that may be a secret.
http::Reply secret_body_rejection(json::BodyRejection rejection) {
  if (rejection.status == 422) {
    for (std::string_view head : {"invalid type: ", "invalid value: "}) {
      const std::size_t at = rejection.body.find(head);
      if (at == std::string::npos) continue;
      const std::size_t given = at + head.size();
      const std::size_t end = rejection.body.find(", expected ", given);
      if (end == std::string::npos) continue;
      std::size_t word_end = rejection.body.find_first_of("`\"", given);
      if (word_end == std::string::npos || word_end > end) word_end = end;
      while (word_end > given && rejection.body[word_end - 1] == ' ') --word_end;
      rejection.body.erase(word_end, end - word_end);
    }
  }
  return http::body_rejection_reply(rejection);
}

using Handler = asio::awaitable<http::Reply> (*)(const AdminService&, http::Request&);

// Keeps the service alive for as long as the request runs.
asio::awaitable<http::Reply> call(std::shared_ptr<const AdminService> service, Handler handler,
                                  http::Request& request) {
  co_return co_await handler(*service, request);
}

}  // namespace

asio::awaitable<http::Reply> list_agent_secrets(const AdminService& service, http::Request& request) {
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kSecretsLabel); !same) {
    co_return kAdminErrors.reply(same.error());
  }
  auto directory = co_await core::blocking(service.context().blocking,
                                           [home = service.home()] { return read_secrets_directory(home); });
  if (!directory) co_return kAdminErrors.reply(directory.error());
  // The platform's own variable metadata is optional: any failure of the
  // bridge leaves the listing as the files give it.
  auto catalog =
      co_await tovrin::run_ops_bridge(service.layout(), {{"op", "env.catalog"}}, service.bridge_options());
  if (catalog) enrich_secrets_directory(*directory, *catalog);
  co_return record_reply(directory);
}

asio::awaitable<http::Reply> save_agent_secret(const AdminService& service, http::Request& request) {
  auto body = http::read_body(request);
  if (!body) co_return std::move(body.error());
  auto payload = json::read_json_body<records::SaveTovrinSecretPayload>(request.headers.get("content-type"), *body);
  if (!payload) co_return secret_body_rejection(std::move(payload.error()));
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kSecretsLabel); !same) {
    co_return kAdminErrors.reply(same.error());
  }
  if (auto refused = check_secret_save(*payload); !refused) co_return kAdminErrors.reply(refused.error());
  auto saved = co_await core::blocking(service.context().blocking, [&service, p = std::move(*payload)] {
    std::lock_guard lock(service.secrets_mutex());
    return save_secret_files(service.home(), p, service.clock(), service.context().files);
  });
  co_return record_reply(saved);
}

asio::awaitable<http::Reply> delete_agent_secret(const AdminService& service, http::Request& request) {
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kSecretsLabel); !same) {
    co_return kAdminErrors.reply(same.error());
  }
  std::string key(request.param("key").value_or(""));
  if (auto refused = validate_secret_key(key); !refused) co_return kAdminErrors.reply(refused.error());
  auto deleted = co_await core::blocking(service.context().blocking, [&service, key = std::move(key)] {
    std::lock_guard lock(service.secrets_mutex());
    return delete_secret_files(service.home(), key, service.clock(), service.context().files);
  });
  co_return record_reply(deleted);
}

void AdminService::register_routes(http::RouteSets& routes) const {
  admin::register_routes(routes.main, shared_from_this());
}

void register_routes(http::Router& router, std::shared_ptr<const AdminService> service) {
  const auto bind = http::route_binder(service, &call);
  router.get("/api/tovrin/secrets", bind(&list_agent_secrets));
  // A save or delete answers with the key's catalogue view under "secret",
  // a name the display rules mask whole; the view holds no value
  // (records::SecretCatalogView), so its members take the display rules as
  // they would under any other name.
  http::RouteTraits change;
  change.boundary.kept_members = kSecretViewKept;
  router.post("/api/tovrin/secrets", bind(&save_agent_secret), change);
  router.del("/api/tovrin/secrets/:key", bind(&delete_agent_secret), change);
  router.get("/api/tovrin/config/editor", bind(&get_config_editor));
  router.post("/api/tovrin/config/editor", bind(&save_config_editor));
  router.get("/api/connectors", bind(&list_connectors));
  router.post("/api/connectors/connect", bind(&connect_connector));
  register_admin_page_routes(router,
                             std::make_shared<AdminPagesState>(service, CliTiming{service->duration_scale()}));
  register_webhook_routes(router, std::make_shared<WebhookState>(service->home(), CliTiming{service->duration_scale()},
                                                                 service->clock(), service->context().blocking));
  if (service->store()) {
    register_model_defaults_routes(router, service);
    register_model_defaults_apply_routes(router, service);
  }
  if (service->plugins()) register_plugin_health_routes(router, service);
}

}  // namespace ombrel::admin
