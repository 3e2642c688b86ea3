#pragma once

// The MCP inventory of one profile of the local gateway, computed from files:
// the installation's approved catalogue says which servers exist, the
// profile's config.yaml which of them it has configured and enabled. One
// blocking job per request; nothing is cached and nothing is written.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "mcp/inventory/inventory_reply.hpp"
#include "mcp/catalogs/optional_catalog.hpp"

namespace ombrel::mcp {

inline constexpr std::string_view kLocalProbeDiagnostic =
    "Live MCP health probes are unsupported in this read-only phase.";
// config.yaml is read whole; a larger file counts as unreadable.
inline constexpr std::size_t kMaxProfileConfigBytes = 4 << 20;

// The profile's mcp_servers: name to enabled. Every problem (no file, not
// UTF-8, not one strict YAML document, no mcp_servers mapping) gives none.
std::map<std::string, bool> read_configured_mcp_servers(const std::filesystem::path& agent_home,
                                                        std::string_view profile_name);

// The gate, the profile's servers, the catalogue, then the ready reply; the
// first failure is the reply. `request_time` is both the gate's "now" and
// the reply's generation time.
McpInventoryAnswer merge_profile_mcp_servers(const records::GatewayProfileRef& context,
                                             const std::filesystem::path& agent_home,
                                             const OptionalMcpCatalogScan& scan, McpWallTime request_time);

// Scan, one wall-clock reading, merge. Blocks on the file system.
McpInventoryAnswer build_local_mcp_inventory(const records::GatewayProfileRef& context,
                                             const std::filesystem::path& agent_home, const McpSettings& settings,
                                             const core::Clock& clock);

// build_local_mcp_inventory as one job on `pool`. `clock` must outlive the
// job.
boost::asio::awaitable<McpInventoryAnswer> run_local_mcp_inventory(records::GatewayProfileRef context,
                                                                   std::filesystem::path agent_home,
                                                                   McpSettings settings, const core::Clock& clock,
                                                                   core::BlockingPool& pool);

}  // namespace ombrel::mcp
