#pragma once

// The MCP inventory reply with its parts, the gateway and profile reference
// that several replies carry, and the bodies of the MCP plan and action
// routes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "records/choices.hpp"

namespace ombrel::records {

// A gateway id and one of its agent profiles.
struct GatewayProfileRef {
  std::string gateway_id;
  std::string profile_name;

  friend bool operator==(const GatewayProfileRef&, const GatewayProfileRef&) = default;
};

inline constexpr std::string_view kMcpSchemaVersion = "ombrel.mcp.v1";
inline constexpr std::string_view kMcpApprovedCatalogKind = "tovrin_approved_catalog";
inline constexpr std::string_view kMcpRemoteCatalogKind = "tovrin_remote_catalog";
// An inventory whose compact form is longer is never sent.
inline constexpr std::size_t kMcpInventoryMaxBytes = 262'144;

enum class McpInventoryStatus : std::uint8_t { ready, unsupported, warning };

enum class McpDiagnosticCode : std::uint8_t {
  incomplete_scope,
  unknown_gateway,
  unknown_profile,
  unreachable_gateway,
  no_effective_context,
  unsupported_runtime,
  malformed_catalog,
  stale_source,
  oversized_catalog,
  unsafe_metadata,
};

enum class McpTransportType : std::uint8_t { http, stdio, unknown };
enum class McpHealthState : std::uint8_t { healthy, warning, unhealthy, unsupported };
enum class CatalogFreshness : std::uint8_t { fresh, stale, unsupported, error };

struct McpInventorySource {
  std::string kind;
  std::optional<std::string> version;
};

struct McpInventoryWarning {
  McpDiagnosticCode code = McpDiagnosticCode::malformed_catalog;
  std::string message;
};

struct McpEntryTransport {
  McpTransportType type = McpTransportType::unknown;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
};

struct McpRequiredEnvironment {
  std::string name;
  std::string prompt;
  bool required = false;
};

struct McpInstallRequirement {
  bool required = false;
  std::optional<std::string> kind;
  std::optional<std::string> url;
  std::optional<std::string> ref;
  std::vector<std::string> bootstrap;
};

struct McpAuthorization {
  std::string kind;
};

struct McpEntryHealth {
  McpHealthState state = McpHealthState::unsupported;
  std::string summary;
  std::vector<std::string> diagnostics;
};

struct McpInventoryEntry {
  std::string name;
  std::string description;
  std::string source;
  McpEntryTransport transport;
  std::vector<McpRequiredEnvironment> required_environment;
  std::vector<std::string> default_tool_hints;
  McpInstallRequirement install_requirement;
  McpAuthorization authorization;
  bool installed = false;
  bool enabled = false;
  McpEntryHealth health;
};

struct McpInventoryResponse {
  std::string schema_version{kMcpSchemaVersion};
  McpInventoryStatus status = McpInventoryStatus::ready;
  bool read_only = true;
  bool supported = false;
  bool stale = false;
  std::optional<GatewayProfileRef> effective_context;
  McpInventorySource source;
  std::vector<McpInventoryEntry> entries;
  std::vector<std::string> diagnostics;
  std::optional<McpInventoryWarning> warning;
  std::string generated_at;  // time text
};

// The compact text of `inv`, or nothing when it is longer than
// kMcpInventoryMaxBytes (the caller then answers with its oversized reply).
std::optional<std::string> write_bounded_mcp_inventory(const McpInventoryResponse& inv);

// Body of the plan route. `source_kind` is "import" or "deep_link"; the route
// checks it.
struct McpPlanRequest {
  std::string content;
  std::string source_kind;
  std::string gateway_id;
  std::string profile_name;
};

// Body of the action route: confirms or cancels one plan.
struct McpActionRequest {
  std::string plan_id;
  std::string gateway_id;
  McpOperation operation = McpOperation::install;
  bool confirmed = false;
  bool cancelled = false;
  std::string server_name;
  std::string profile_name;
};

}  // namespace ombrel::records

template <>
struct ombrel::json::Record<ombrel::records::GatewayProfileRef> {
  using T = ombrel::records::GatewayProfileRef;
  static constexpr std::string_view name = "GatewayProfileRef";
  static constexpr FieldInfo fields[] = {field<&T::gateway_id>("gateway_id"), field<&T::profile_name>("profile_name")};
};

template <>
struct ombrel::json::Choice<ombrel::records::McpInventoryStatus> {
  using E = ombrel::records::McpInventoryStatus;
  static constexpr Spelling<E> spellings[] = {
      {E::ready, "ready"}, {E::unsupported, "unsupported"}, {E::warning, "warning"}};
};

template <>
struct ombrel::json::Choice<ombrel::records::McpDiagnosticCode> {
  using E = ombrel::records::McpDiagnosticCode;
  static constexpr Spelling<E> spellings[] = {
      {E::incomplete_scope, "incomplete_scope"},
      {E::unknown_gateway, "unknown_gateway"},
      {E::unknown_profile, "unknown_profile"},
      {E::unreachable_gateway, "unreachable_gateway"},
      {E::no_effective_context, "no_effective_context"},
      {E::unsupported_runtime, "unsupported_runtime"},
      {E::malformed_catalog, "malformed_catalog"},
      {E::stale_source, "stale_source"},
      {E::oversized_catalog, "oversized_catalog"},
      {E::unsafe_metadata, "unsafe_metadata"},
  };
};

template <>
struct ombrel::json::Choice<ombrel::records::McpTransportType> {
  using E = ombrel::records::McpTransportType;
  static constexpr Spelling<E> spellings[] = {{E::http, "http"}, {E::stdio, "stdio"}, {E::unknown, "unknown"}};
};

template <>
struct ombrel::json::Choice<ombrel::records::McpHealthState> {
  using E = ombrel::records::McpHealthState;
  static constexpr Spelling<E> spellings[] = {
      {E::healthy, "healthy"}, {E::warning, "warning"}, {E::unhealthy, "unhealthy"}, {E::unsupported, "unsupported"}};
};

template <>
struct ombrel::json::Choice<ombrel::records::CatalogFreshness> {
  using E = ombrel::records::CatalogFreshness;
  static constexpr Spelling<E> spellings[] = {
      {E::fresh, "fresh"}, {E::stale, "stale"}, {E::unsupported, "unsupported"}, {E::error, "error"}};
};

template <>
struct ombrel::json::Record<ombrel::records::McpInventorySource> {
  using T = ombrel::records::McpInventorySource;
  static constexpr std::string_view name = "McpInventorySource";
  static constexpr FieldInfo fields[] = {field<&T::kind>("kind"), field<&T::version>("version")};
};

template <>
struct ombrel::json::Record<ombrel::records::McpInventoryWarning> {
  using T = ombrel::records::McpInventoryWarning;
  static constexpr std::string_view name = "McpInventoryWarning";
  static constexpr FieldInfo fields[] = {field<&T::code>("code"), field<&T::message>("message")};
};

template <>
struct ombrel::json::Record<ombrel::records::McpEntryTransport> {
  using T = ombrel::records::McpEntryTransport;
  static constexpr std::string_view name = "McpEntryTransport";
  static constexpr FieldInfo fields[] = {
      field<&T::type>("type"), field<&T::command>("command"), field<&T::args>("args"), field<&T::url>("url")};
};

template <>
struct ombrel::json::Record<ombrel::records::McpRequiredEnvironment> {
  using T = ombrel::records::McpRequiredEnvironment;
  static constexpr std::string_view name = "McpRequiredEnvironment";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"), field<&T::prompt>("prompt"), field<&T::required>("required")};
};

template <>
struct ombrel::json::Record<ombrel::records::McpInstallRequirement> {
  using T = ombrel::records::McpInstallRequirement;
  static constexpr std::string_view name = "McpInstallRequirement";
  static constexpr FieldInfo fields[] = {
      field<&T::required>("required"), field<&T::kind>("kind"),           field<&T::url>("url"),
      field<&T::ref>("ref"),           field<&T::bootstrap>("bootstrap"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::McpAuthorization> {
  using T = ombrel::records::McpAuthorization;
  static constexpr std::string_view name = "McpAuthorization";
  static constexpr FieldInfo fields[] = {field<&T::kind>("kind")};
};

template <>
struct ombrel::json::Record<ombrel::records::McpEntryHealth> {
  using T = ombrel::records::McpEntryHealth;
  static constexpr std::string_view name = "McpEntryHealth";
  static constexpr FieldInfo fields[] = {
      field<&T::state>("state"), field<&T::summary>("summary"), field<&T::diagnostics>("diagnostics")};
};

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
