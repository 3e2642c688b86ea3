#include "admin/cli/bridge_routes.hpp"

#include <utility>

#include "admin/route_errors.hpp"
#include "admin/secrets/secrets_file.hpp"
#include "auth/guard/guards.hpp"
#include "core/text/text.hpp"
#include "http/json_payload.hpp"
#include "json/record.hpp"

namespace ombrel::admin {

struct ConfigEditorListReply {
  std::string schema_version{kConfigEditorSchemaVersion};
  std::string generated_at;
  std::uint64_t field_count = 0;
  std::vector<std::string> categories;
  nlohmann::json fields = nlohmann::json::array();
  std::vector<std::string> diagnostics;
};

struct ConfigEditorSaveReply {
  std::string schema_version{kConfigEditorSchemaVersion};
  bool saved = true;
  std::string key;
};

struct ConnectorsListReply {
  std::string schema_version{kConnectorsSchemaVersion};
  std::string generated_at;
  bool available = false;
  nlohmann::json connectors = nlohmann::json::array();
  std::optional<std::string> unavailable_reason;
  std::vector<std::string> diagnostics;
};

struct ConnectorsConnectReply {
  std::string schema_version{kConnectorsSchemaVersion};
  std::string generated_at;
  nlohmann::json result;
};

}  // namespace ombrel::admin

OMBREL_JSON_DECLARE_CODEC(ombrel::admin::ConfigEditorListReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::ConfigEditorSaveReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::ConnectorsListReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::ConnectorsConnectReply);

namespace ombrel::json {

template <>
struct Record<admin::ConfigEditorSaveRequest> {
  using T = admin::ConfigEditorSaveRequest;
  static constexpr std::string_view name = "ConfigEditorSaveRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::key>("key"),
      field<&T::value>("value"),
  };
};

template <>
struct Record<admin::ConnectorsConnectRequest> {
  using T = admin::ConnectorsConnectRequest;
  static constexpr std::string_view name = "ConnectorsConnectRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::slugs>("slugs"),
      field<&T::reconnect>("reconnect"),
  };
};

template <>
struct Record<admin::ConfigEditorListReply> {
  using T = admin::ConfigEditorListReply;
  static constexpr std::string_view name = "ConfigEditorListReply";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"), field<&T::generated_at>("generated_at"),
      field<&T::field_count>("field_count"),       field<&T::categories>("categories"),
      field<&T::fields>("fields"),                 field<&T::diagnostics>("diagnostics"),
  };
};

template <>
struct Record<admin::ConfigEditorSaveReply> {
  using T = admin::ConfigEditorSaveReply;
  static constexpr std::string_view name = "ConfigEditorSaveReply";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::saved>("saved"),
      field<&T::key>("key"),
  };
};

template <>
struct Record<admin::ConnectorsListReply> {
  using T = admin::ConnectorsListReply;
  static constexpr std::string_view name = "ConnectorsListReply";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::generated_at>("generated_at"),
      field<&T::available>("available"),
      field<&T::connectors>("connectors"),
      field<&T::unavailable_reason>("unavailable_reason").omit_when_absent(),
      field<&T::diagnostics>("diagnostics"),
  };
};

template <>
struct Record<admin::ConnectorsConnectReply> {
  using T = admin::ConnectorsConnectReply;
  static constexpr std::string_view name = "ConnectorsConnectReply";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::generated_at>("generated_at"),
      field<&T::result>("result"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::ConfigEditorSaveRequest);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::ConnectorsConnectRequest);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::ConfigEditorListReply);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::ConfigEditorSaveReply);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::ConnectorsListReply);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::ConnectorsConnectReply);

namespace ombrel::admin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAdminLabel = "Tovrin admin request";

http::Reply bridge_failure_reply(const tovrin::OpsBridgeError& e) {
  const std::uint16_t status = e.status >= 100 && e.status <= 999 ? e.status : 502;
  return http::error_response(status, e.message);
}

}  // namespace

std::string config_editor_list_text(const nlohmann::json& value, std::string generated_at) {
  ConfigEditorListReply reply;
  reply.generated_at = std::move(generated_at);
  if (value.is_object()) {
    if (auto fields = value.find("fields"); fields != value.end()) reply.fields = *fields;
    if (auto cats = value.find("categories"); cats != value.end() && cats->is_array()) {
      for (const auto& c : *cats) {
        if (c.is_string()) reply.categories.push_back(c.get<std::string>());
      }
    }
  }
  reply.field_count = reply.fields.is_array() ? reply.fields.size() : 0;
  return json::to_text(reply);
}

std::string_view connector_failure_class(std::string_view code) {
  if (code == "no_bridge") return "bridge_unavailable";
  if (code == "unsupported") return "unsupported_release";
  if (code == "upstream_error" || code == "connect_failed" || code == "invalid_response") return "upstream_refusal";
  return "bridge_failure";
}

std::string connectors_list_text(const std::expected<nlohmann::json, tovrin::OpsBridgeError>& outcome,
                                 std::string generated_at) {
  ConnectorsListReply reply;
  reply.generated_at = std::move(generated_at);
  nlohmann::json answer = {{"available", false}, {"connectors", nlohmann::json::array()}};
  if (outcome) {
    answer = *outcome;
  } else {
    reply.unavailable_reason = std::string(connector_failure_class(outcome.error().code));
    reply.diagnostics.push_back("connector bridge failed: " + outcome.error().message);
  }
  if (answer.is_object()) {
    auto available = answer.find("available");
    reply.available = available != answer.end() && available->is_boolean() && available->get<bool>();
    if (auto rows = answer.find("connectors"); rows != answer.end()) reply.connectors = *rows;
    if (!reply.available && !reply.unavailable_reason) {
      if (auto reason = answer.find("reason"); reason != answer.end() && reason->is_string()) {
        reply.unavailable_reason = reason->get<std::string>();
      }
    }
  }
  if (reply.available) reply.unavailable_reason.reset();
  return json::to_text(reply);
}

std::optional<http::ApiError> check_connector_slugs(const std::vector<std::string>& slugs) {
  if (slugs.empty() || slugs.size() > kMaxConnectorSlugs) {
    return http::ApiError{400, "connectors must name between 1 and 25 slugs"};
  }
  for (const auto& slug : slugs) {
    if (core::trim(slug).empty() || slug.size() > kMaxConnectorSlugBytes || slug.find('/') != std::string::npos) {
      return http::ApiError{400, "connector slugs must be non-empty safe text without path separators"};
    }
  }
  return std::nullopt;
}

asio::awaitable<http::Reply> get_config_editor(const AdminService& service, http::Request& request) {
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kAdminLabel); !same) {
    co_return kAdminErrors.reply(same.error());
  }
  auto value = co_await tovrin::run_ops_bridge(service.layout(), {{"op", "config.editor.list"}},
                                               service.bridge_options());
  if (!value) co_return bridge_failure_reply(value.error());
  co_return http::json_reply(config_editor_list_text(*value, utc_now_rfc3339(service.clock())));
}

asio::awaitable<http::Reply> save_config_editor(const AdminService& service, http::Request& request) {
  auto payload = http::read_json_payload<ConfigEditorSaveRequest>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kAdminLabel); !same) {
    co_return kAdminErrors.reply(same.error());
  }
  const std::string key(core::trim(payload->key));
  if (key.empty() || key.size() > kMaxConfigKeyBytes) {
    co_return http::error_response(400, "key must be a non-empty Tovrin config path");
  }
  nlohmann::json bridge_request = {{"op", "config.editor.save"}, {"key", key}};
  bridge_request["value"] = std::move(payload->value);
  auto saved = co_await tovrin::run_ops_bridge(service.layout(), std::move(bridge_request), service.bridge_options());
  if (!saved) co_return bridge_failure_reply(saved.error());
  ConfigEditorSaveReply reply;
  reply.key = key;
  co_return http::json_reply(json::to_text(reply));
}

asio::awaitable<http::Reply> list_connectors(const AdminService& service, http::Request& request) {
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kAdminLabel); !same) {
    co_return kAdminErrors.reply(same.error());
  }
  auto outcome =
      co_await tovrin::run_ops_bridge(service.layout(), {{"op", "connectors.list"}}, service.bridge_options());
  co_return http::json_reply(connectors_list_text(outcome, utc_now_rfc3339(service.clock())));
}

asio::awaitable<http::Reply> connect_connector(const AdminService& service, http::Request& request) {
  auto payload = http::read_json_payload<ConnectorsConnectRequest>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kAdminLabel); !same) {
    co_return kAdminErrors.reply(same.error());
  }
  if (auto refused = check_connector_slugs(payload->slugs)) co_return http::error_response(*refused);
  nlohmann::json bridge_request = {{"op", "connectors.connect"},
                                   {"slugs", payload->slugs},
                                   {"reconnect", payload->reconnect.value_or(false)}};
  auto connected = co_await tovrin::run_ops_bridge(service.layout(), std::move(bridge_request), service.bridge_options());
  if (!connected) co_return bridge_failure_reply(connected.error());
  ConnectorsConnectReply reply;
  reply.generated_at = utc_now_rfc3339(service.clock());
  if (connected->is_object()) {
    if (auto result = connected->find("result"); result != connected->end()) reply.result = *result;
  }
  co_return http::json_reply(json::to_text(reply));
}

}  // namespace ombrel::admin
