#pragma once

// A remote gateway's approved MCP catalogue: the JSON document it publishes,
// read strictly and bounded, then projected into the inventory reply through
// the same record checks as the installation's own catalogue. The first
// offending record refuses the whole catalogue. Pure.

#include "json/codec.hpp"
#include "mcp/catalogs/catalog.hpp"
#include "mcp/inventory/inventory_reply.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::mcp {

inline constexpr std::size_t kMaxRemoteCatalogBytes = 262'144;
inline constexpr std::size_t kMaxRemoteCatalogEntries = 256;
inline constexpr std::size_t kMaxRemoteCatalogDiagnostics = 32;
// Deeper documents are refused before they are read; no record of the
// catalogue nests more than a few levels.
inline constexpr int kMaxRemoteDocumentDepth = 64;

inline constexpr std::string_view kRemoteOversizedDocumentMessage =
    "The remote Tovrin MCP catalog exceeded the bounded source payload size.";
inline constexpr std::string_view kRemoteMalformedMessage = "The remote Tovrin MCP catalog response was malformed.";
inline constexpr std::string_view kRemoteCountsMessage =
    "The remote Tovrin MCP catalog exceeded bounded entry or diagnostic counts.";
inline constexpr std::string_view kRemoteInstallMessage =
    "The remote Tovrin MCP catalog has incomplete install provenance.";
inline constexpr std::string_view kRemoteLimitsMessage =
    "The remote Tovrin MCP catalog contains metadata outside projection limits.";
inline constexpr std::string_view kRemoteUnsupportedMessage =
    "The remote Tovrin MCP catalog contains unsupported metadata.";
inline constexpr std::string_view kRemoteUnsafeMessage =
    "The remote Tovrin MCP catalog contains provenance that cannot be projected safely.";
inline constexpr std::string_view kRemoteDuplicateMessage = "The remote Tovrin MCP catalog contains duplicate names.";
inline constexpr std::string_view kWithheldDiagnosticText = "Tovrin reported a catalog diagnostic that was withheld.";

struct RemoteCatalogEntry {
  std::string name;
  std::string description;
  std::string source;
  std::string transport;
  std::vector<CatalogEnvironment> required_env;
  std::optional<std::string> auth_type;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::optional<std::string> install_url;
  std::optional<std::string> install_ref;
  std::vector<std::string> bootstrap;
  std::optional<std::vector<std::string>> default_enabled;
  bool needs_install = false;
  bool installed = false;
  bool enabled = false;
};

struct RemoteCatalogDiagnostic {
  std::string name;
  std::string kind;
  std::string message;
};

struct RemoteCatalogPayload {
  std::vector<RemoteCatalogEntry> entries;
  std::vector<RemoteCatalogDiagnostic> diagnostics;
};

// What a gateway's health endpoint answers: {"version": "..."} or ["..."].
struct TovrinMcpHealthPayload {
  std::string version;
};

struct RemoteCatalogInput {
  records::GatewayProfileRef context;
  std::string version;  // as the gateway reported it
  McpWallTime source_time{};
  McpWallTime now{};
  std::string_view document;
};

// The gate, the size, the document, the counts, then each entry (install
// rule, mapping, limits, kinds, provenance, duplicate name); the first
// failure is the reply.
McpInventoryAnswer project_remote_mcp_catalog(const RemoteCatalogInput& input);

// One text per diagnostic: its message when name, kind and message are
// within bounds and the message is safe to show, else the withheld text.
std::vector<std::string> project_remote_catalog_diagnostics(const std::vector<RemoteCatalogDiagnostic>& diagnostics);

// A whole document read as T (white space around one value, nothing else),
// refused when it nests deeper than kMaxRemoteDocumentDepth.
std::optional<RemoteCatalogPayload> read_remote_catalog_payload(std::string_view text);
std::optional<TovrinMcpHealthPayload> read_tovrin_health_payload(std::string_view text);

// Whether no more than `max_depth` arrays and objects are open at once
// anywhere in the JSON text (strings are skipped; the text is not checked).
bool json_nesting_within(std::string_view text, int max_depth);

}  // namespace ombrel::mcp

OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::CatalogEnvironment);
OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::RemoteCatalogEntry);
OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::RemoteCatalogDiagnostic);
OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::RemoteCatalogPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::TovrinMcpHealthPayload);
