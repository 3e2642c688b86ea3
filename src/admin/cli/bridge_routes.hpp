#pragma once

// The configuration editor and connector routes: thin handlers that guard
// the request, send one request to the ops bridge and reshape its answer
// into a versioned reply. The platform's schema, configuration writer and
// connector tool decide everything else.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/service.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "json/codec.hpp"
#include "tovrin/runners/ops_bridge.hpp"

namespace ombrel::admin {

inline constexpr std::string_view kConfigEditorSchemaVersion = "ombrel.config-editor.v1";
inline constexpr std::string_view kConnectorsSchemaVersion = "ombrel.connectors.v1";
inline constexpr std::size_t kMaxConfigKeyBytes = 256;
inline constexpr std::size_t kMaxConnectorSlugs = 25;
inline constexpr std::size_t kMaxConnectorSlugBytes = 120;

// Body of POST /api/tovrin/config/editor; null is a value, a missing
// "value" is refused.
struct ConfigEditorSaveRequest {
  std::string key;
  nlohmann::json value;
};

// Body of POST /api/connectors/connect.
struct ConnectorsConnectRequest {
  std::vector<std::string> slugs;
  std::optional<bool> reconnect;  // false when absent or null
};

// The list reply's JSON text from the bridge's config.editor.list value.
std::string config_editor_list_text(const nlohmann::json& value, std::string generated_at);

// The list reply's JSON text from the bridge's connectors.list outcome;
// a failure becomes "available": false with its reason class.
std::string connectors_list_text(const std::expected<nlohmann::json, tovrin::OpsBridgeError>& outcome,
                                 std::string generated_at);

// "unavailable_reason" for a failed bridge call, by the failure's code.
std::string_view connector_failure_class(std::string_view code);

// The refusal of a connect request's slugs, or nothing.
std::optional<http::ApiError> check_connector_slugs(const std::vector<std::string>& slugs);

boost::asio::awaitable<http::Reply> get_config_editor(const AdminService& service, http::Request& request);
boost::asio::awaitable<http::Reply> save_config_editor(const AdminService& service, http::Request& request);
boost::asio::awaitable<http::Reply> list_connectors(const AdminService& service, http::Request& request);
boost::asio::awaitable<http::Reply> connect_connector(const AdminService& service, http::Request& request);

}  // namespace ombrel::admin

OMBREL_JSON_DECLARE_CODEC(ombrel::admin::ConfigEditorSaveRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::ConnectorsConnectRequest);
