#include "plugins/routes.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "auth/guard/guards.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "http/error_status.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "plugins/control.hpp"
#include "plugins/search/search_routes.hpp"
#include "plugins/service.hpp"

namespace ombrel::plugins {

namespace asio = boost::asio;

namespace {

using Handler = asio::awaitable<http::Reply> (*)(const PluginsService&, http::Request&);

// Keeps the service alive for as long as the request runs.
asio::awaitable<http::Reply> call(std::shared_ptr<const PluginsService> service, Handler handler,
                                  http::Request& request) {
  co_return co_await handler(*service, request);
}

std::string now_text(const core::Clock& clock) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  return core::format_time_text(core::DateTime::from_time_point(now));
}

// The refusal of a save's id or key, before any child starts.
std::optional<http::ApiError> check_save_request(std::string_view plugin_id, std::string_view key) {
  if (core::trim(plugin_id).empty() || plugin_id.size() > kMaxPluginIdBytes) {
    return http::ApiError{400, "plugin_id must be non-empty safe text"};
  }
  if (key.size() > kMaxSettingKeyBytes || key.find_first_of("/\\") != std::string_view::npos) {
    return http::ApiError{400, "key must be a plugin-relative setting key"};
  }
  return std::nullopt;
}

}  // namespace

// The sources are asked one after another: the inventory, the search probe,
// then (only when a plugin is listed) the settings bridge.
asio::awaitable<http::Reply> get_plugins_control(const PluginsService& service, http::Request& request) {
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kPluginsRequestLabel); !same) {
    co_return http::common_error_statuses.reply(same.error());
  }
  PluginsControlReply reply;
  auto listed = co_await list_installed_plugins(service.runner());
  if (listed) {
    reply.features.inventory = true;
  } else {
    reply.diagnostics.push_back(std::move(listed.error()));
  }
  auto probe = co_await run_plugin_search({"plugins", "search", std::string(kStructuredProbeQuery), "--json"},
                                          kPluginCommandLimit, service.runner());
  reply.features.structured_search = probe && is_structured_search_answer(*probe);
  reply.active_profile = service.layout().current_profile();
  if (listed) {
    for (const auto& plugin : *listed) reply.inventory.push_back(control_entry(plugin, reply.active_profile));
  }
  if (!reply.inventory.empty()) {
    auto settings = co_await tovrin::run_ops_bridge(service.layout(), settings_list_request(reply.inventory),
                                                    service.bridge_options());
    if (settings) {
      attach_settings(reply.inventory, *settings);
    } else {
      reply.diagnostics.push_back("plugin settings schema unavailable: " + settings.error().message);
    }
  }
  reply.generated_at = now_text(service.clock());
  co_return http::json_reply(json::to_text(reply));
}

asio::awaitable<http::Reply> save_plugin_settings(const PluginsService& service, http::Request& request) {
  auto payload = http::read_json_payload<PluginSettingSaveRequest>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kPluginsRequestLabel); !same) {
    co_return http::common_error_statuses.reply(same.error());
  }
  if (auto refused = check_save_request(payload->plugin_id, payload->key)) co_return http::error_response(*refused);
  PluginSettingSaveReply reply;
  reply.plugin_id = std::string(core::trim(payload->plugin_id));
  reply.key = payload->key;
  nlohmann::json bridge_request = {{"key", reply.key}, {"op", "plugin_settings.save"}, {"plugin_id", reply.plugin_id}};
  bridge_request["value"] = std::move(payload->value);
  auto saved = co_await tovrin::run_ops_bridge(service.layout(), std::move(bridge_request), service.bridge_options());
  if (!saved) {
    const auto& e = saved.error();
    co_return http::error_response(e.status >= 100 && e.status <= 999 ? e.status : 502, e.message);
  }
  co_return http::json_reply(json::to_text(reply));
}

void register_plugin_routes(http::Router& router, std::shared_ptr<const PluginsService> service) {
  const auto bind = http::route_binder(std::move(service), &call);
  router.get("/api/plugins/control", bind(&get_plugins_control));
  router.post("/api/plugins/control/settings", bind(&save_plugin_settings));
  // Community search and pack preview.
  router.post("/api/plugins/search", bind(&search_plugins));
  router.post("/api/plugins/pack/preview", bind(&preview_plugin_pack));
}

}  // namespace ombrel::plugins
