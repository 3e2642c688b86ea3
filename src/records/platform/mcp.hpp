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
#include "records/work/choices.hpp"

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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayProfileRef);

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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpInventorySource);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpInventoryWarning);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpEntryTransport);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpRequiredEnvironment);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpInstallRequirement);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpAuthorization);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpEntryHealth);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpInventoryEntry);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpInventoryResponse);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpPlanRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::McpActionRequest);
