#include "plugins/search/search_routes.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "auth/guard/guards.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "http/error_status.hpp"
#include "http/json_payload.hpp"
#include "plugins/pack_preview.hpp"
#include "plugins/search/search.hpp"
#include "plugins/service.hpp"

namespace ombrel::plugins {

namespace asio = boost::asio;

namespace {

std::string now_text(const core::Clock& clock) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  return core::format_time_text(core::DateTime::from_time_point(now));
}

}  // namespace

// The search, then the inventory, one after the other; the search runner's
// own failure message never reaches the reply.
asio::awaitable<http::Reply> search_plugins(const PluginsService& service, http::Request& request) {
  auto payload = http::read_json_payload<PluginSearchRequest>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kPluginsRequestLabel); !same) {
    co_return http::common_error_statuses.reply(same.error());
  }
  const std::string query(core::trim(payload->query));
  if (!is_safe_search_query(query)) co_return http::error_response(400, kSearchQueryRefused);
  auto search = co_await run_plugin_search({"plugins", "search", query, "--json"}, kPluginCommandLimit, service.runner());
  const std::string generated_at = now_text(service.clock());
  auto inventory = co_await list_installed_plugins(service.runner());
  auto reply = assemble_search_reply(search, inventory);
  reply.generated_at = generated_at;
  co_return http::json_reply(json::to_text(reply));
}

// Classifies only: no file, socket or child is opened for the pack.
asio::awaitable<http::Reply> preview_plugin_pack(const PluginsService& service, http::Request& request) {
  auto payload = http::read_json_payload<PluginPackPreviewRequest>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kPluginsRequestLabel); !same) {
    co_return http::common_error_statuses.reply(same.error());
  }
  const std::string_view source = core::trim(payload->source);
  if (pack_input_too_large(source, payload->content)) co_return http::error_response(413, kPackInputTooLarge);
  auto reply = classify_plugin_pack(source, payload->content);
  reply.generated_at = now_text(service.clock());
  co_return http::json_reply(json::to_text(reply));
}

}  // namespace ombrel::plugins
