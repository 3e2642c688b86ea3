#include "records/platform/mcp.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::GatewayProfileRef> {
  using T = ombrel::records::GatewayProfileRef;
  static constexpr std::string_view name = "GatewayProfileRef";
  static constexpr FieldInfo fields[] = {field<&T::gateway_id>("gateway_id"), field<&T::profile_name>("profile_name")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayProfileRef);

template <>
struct ombrel::json::Record<ombrel::records::McpInventorySource> {
  using T = ombrel::records::McpInventorySource;
  static constexpr std::string_view name = "McpInventorySource";
  static constexpr FieldInfo fields[] = {field<&T::kind>("kind"), field<&T::version>("version")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpInventorySource);

template <>
struct ombrel::json::Record<ombrel::records::McpInventoryWarning> {
  using T = ombrel::records::McpInventoryWarning;
  static constexpr std::string_view name = "McpInventoryWarning";
  static constexpr FieldInfo fields[] = {field<&T::code>("code"), field<&T::message>("message")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpInventoryWarning);

template <>
struct ombrel::json::Record<ombrel::records::McpEntryTransport> {
  using T = ombrel::records::McpEntryTransport;
  static constexpr std::string_view name = "McpEntryTransport";
  static constexpr FieldInfo fields[] = {
      field<&T::type>("type"), field<&T::command>("command"), field<&T::args>("args"), field<&T::url>("url")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpEntryTransport);

template <>
struct ombrel::json::Record<ombrel::records::McpRequiredEnvironment> {
  using T = ombrel::records::McpRequiredEnvironment;
  static constexpr std::string_view name = "McpRequiredEnvironment";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"), field<&T::prompt>("prompt"), field<&T::required>("required")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpRequiredEnvironment);

template <>
struct ombrel::json::Record<ombrel::records::McpInstallRequirement> {
  using T = ombrel::records::McpInstallRequirement;
  static constexpr std::string_view name = "McpInstallRequirement";
  static constexpr FieldInfo fields[] = {
      field<&T::required>("required"), field<&T::kind>("kind"),           field<&T::url>("url"),
      field<&T::ref>("ref"),           field<&T::bootstrap>("bootstrap"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpInstallRequirement);

template <>
struct ombrel::json::Record<ombrel::records::McpAuthorization> {
  using T = ombrel::records::McpAuthorization;
  static constexpr std::string_view name = "McpAuthorization";
  static constexpr FieldInfo fields[] = {field<&T::kind>("kind")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpAuthorization);

template <>
struct ombrel::json::Record<ombrel::records::McpEntryHealth> {
  using T = ombrel::records::McpEntryHealth;
  static constexpr std::string_view name = "McpEntryHealth";
  static constexpr FieldInfo fields[] = {
      field<&T::state>("state"), field<&T::summary>("summary"), field<&T::diagnostics>("diagnostics")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpEntryHealth);

template <>
struct ombrel::json::Record<ombrel::records::McpInventoryEntry> {
  using T = ombrel::records::McpInventoryEntry;
  static constexpr std::string_view name = "McpInventoryEntry";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::description>("description"),
      field<&T::source>("source"),
      field<&T::transport>("transport"),
      field<&T::required_environment>("required_environment"),
      field<&T::default_tool_hints>("default_tool_hints"),
      field<&T::install_requirement>("install_requirement"),
      field<&T::authorization>("authorization"),
      field<&T::installed>("installed"),
      field<&T::enabled>("enabled"),
      field<&T::health>("health"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpInventoryEntry);

template <>
struct ombrel::json::Record<ombrel::records::McpInventoryResponse> {
  using T = ombrel::records::McpInventoryResponse;
  static constexpr std::string_view name = "McpInventoryResponse";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::status>("status"),
      field<&T::read_only>("read_only"),
      field<&T::supported>("supported"),
      field<&T::stale>("stale"),
      field<&T::effective_context>("effective_context"),
      field<&T::source>("source"),
      field<&T::entries>("entries"),
      field<&T::diagnostics>("diagnostics"),
      field<&T::warning>("warning"),
      field<&T::generated_at>("generated_at"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpInventoryResponse);

template <>
struct ombrel::json::Record<ombrel::records::McpPlanRequest> {
  using T = ombrel::records::McpPlanRequest;
  static constexpr std::string_view name = "McpPlanRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::content>("content"),
      field<&T::source_kind>("source_kind"),
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpPlanRequest);

template <>
struct ombrel::json::Record<ombrel::records::McpActionRequest> {
  using T = ombrel::records::McpActionRequest;
  static constexpr std::string_view name = "McpActionRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::plan_id>("plan_id"),
      field<&T::gateway_id>("gateway_id"),
      field<&T::operation>("operation"),
      field<&T::confirmed>("confirmed"),
      field<&T::cancelled>("cancelled").or_default(),
      field<&T::server_name>("server_name"),
      field<&T::profile_name>("profile_name"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::McpActionRequest);

namespace ombrel::records {

std::optional<std::string> write_bounded_mcp_inventory(const McpInventoryResponse& inv) {
  std::string text = json::to_text(inv);
  if (text.size() > kMcpInventoryMaxBytes) return std::nullopt;
  return text;
}

}  // namespace ombrel::records
