#pragma once

// The MCP inventory reply: the ten warning codes with their standard
// messages, the failure reply, and the ready reply projected from a checked
// catalogue, which refuses to grow past the reply bound. The reply is
// serialised once, to measure it, and those bytes are the body a route sends.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/catalogs/catalog.hpp"
#include "records/platform/mcp.hpp"

namespace ombrel::json {
class Writer;
}

namespace ombrel::mcp {

using McpInventoryReply = records::McpInventoryResponse;
using McpInventoryWarningCode = records::McpDiagnosticCode;
// Wall-clock time with nanoseconds.
using McpWallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A reply with the compact JSON text it is sent as.
struct McpInventoryAnswer {
  McpInventoryReply reply;
  std::string body;
};

// Server name to (installed, enabled); a later insertion replaces the pair.
using McpServerStateMap = std::map<std::string, std::pair<bool, bool>>;
// Server name to its checked manifest, in byte order of the names.
using McpCatalog = std::map<std::string, CatalogManifest>;

inline constexpr std::string_view kMcpHealthSummary = "No fixed GET-only MCP probe is available for this runtime.";
inline constexpr std::string_view kMcpOversizedReplyMessage =
    "The MCP inventory response exceeded its bounded payload size.";

std::string_view standard_message(McpInventoryWarningCode code);

// "2026-03-01T08:15:30.250+00:00": UTC, a fraction of 3, 6 or 9 digits or
// none.
std::string mcp_generated_at(McpWallTime t);

// One warning, no entries, status "unsupported", generated at `now`.
McpInventoryReply mcp_inventory_failure_reply(std::optional<records::GatewayProfileRef> context,
                                              std::optional<std::string> version, McpInventoryWarningCode code,
                                              std::string message, McpWallTime now);

// The failure reply with its body.
McpInventoryAnswer mcp_inventory_answer(McpInventoryReply reply);

// The ready reply, or the oversized_catalog failure reply (same context and
// version, generated at `generated_at`) when its compact form would pass
// 262,144 bytes.
McpInventoryAnswer build_mcp_inventory_reply(const records::GatewayProfileRef& context, const std::string& version,
                                             std::string_view source_kind, McpWallTime generated_at,
                                             const McpCatalog& catalog, const McpServerStateMap& states,
                                             std::vector<std::string> diagnostics);

// `key` and an optional gateway and profile: {"gateway_id":..,"profile_name":..}
// or null.
void serialize_gateway_scope(json::Writer& w, std::string_view key,
                             const std::optional<records::GatewayProfileRef>& scope);

}  // namespace ombrel::mcp
