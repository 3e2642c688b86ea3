#pragma once

// The runtime and freshness gate every approved catalogue passes before it is
// read: the installation's own and a remote gateway's alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/inventory/inventory_reply.hpp"

namespace ombrel::mcp {

inline constexpr std::string_view kMcpStaleSourceMessage =
    "The approved MCP catalog source is stale and was not projected.";
// 90 days; exactly that old is still fresh.
inline constexpr std::chrono::seconds kMcpSourceMaxAge{7'776'000};

struct TovrinVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

// "v0.21.3-rc1" and the like: trimmed, every leading "v" dropped, cut at the
// first "-" or "+", then exactly three decimal parts that fit 64 bits.
std::optional<TovrinVersion> parse_tovrin_version(std::string_view text);

// Nothing when the catalogue may be read; otherwise the failure reply
// (unsupported_runtime for a version below 0.20.5 or not of that form,
// stale_source for a source more than 90 days older than `now`), carrying the
// context and the version as given, generated at `now`.
std::optional<McpInventoryReply> check_mcp_catalog_source(const records::GatewayProfileRef& context,
                                                          const std::string& version, McpWallTime source_time,
                                                          McpWallTime now);

}  // namespace ombrel::mcp
