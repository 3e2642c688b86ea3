#pragma once

// The MCP inventory of one profile on one gateway: the target resolved from
// the gateway fan-out, then the installation's own catalogue for the local
// gateway or the remote gateway's health and catalogue over two bounded
// requests. Every problem ends in a failure reply, never an error.

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "mcp/settings.hpp"
#include "http/client/client.hpp"
#include "mcp/inventory/inventory_reply.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace ombrel::mcp {

// Each remote request, from its start until its body has been read.
inline constexpr std::chrono::milliseconds kGatewayRequestLimit{5000};

struct McpEffectiveContext {
  std::string gateway_id;
  std::string profile_name;
  records::GatewayKind kind = records::GatewayKind::local;

  records::GatewayProfileRef ref() const { return {gateway_id, profile_name}; }
};

// What an inventory reads: the fan-out's sources, the settings of the local
// catalogue and the clock of `generated_at`.
struct McpInventorySources {
  tovrin::GatewaySources gateways;
  // Required; shared with every other fan-out of the process.
  tovrin::LastKnownInventory* last_known = nullptr;
  tovrin::FanoutOptions fanout;
  // The catalogue's place and the local dashboard, as start-up read them.
  McpSettings settings;
  // Required; must outlive every inventory (a local job finishes on the
  // blocking pool even when its request is gone).
  core::Clock* clock = nullptr;
  // The pool the local jobs, the config edits and the fan-out's requests
  // run on; required.
  core::BlockingPool* pool = nullptr;
  std::chrono::milliseconds gateway_request_limit = kGatewayRequestLimit;
};

// The two values are given together or not at all; neither takes the
// fan-out's default context. Compared byte for byte.
std::expected<McpEffectiveContext, McpInventoryWarningCode> resolve_mcp_effective_context(
    const tovrin::FleetSnapshot& fanout, const std::optional<std::string>& gateway_id,
    const std::optional<std::string>& profile_name);

// The client of one inventory's gateway requests: `limit` for the whole
// exchange, redirects not followed, bodies capped at the catalogue bound.
http::ClientOptions bounded_gateway_client(std::chrono::milliseconds limit);

// GET `url` (with ?profile= form-encoded when given), no Authorization.
// unsupported_runtime: not sent, no head in time, or not 2xx;
// oversized_catalog: more than 262,144 bytes, announced or received;
// malformed_catalog: the body failed to arrive whole. The exchange runs on
// `pool` where it cannot run on the caller's loop.
boost::asio::awaitable<std::expected<std::string, McpInventoryWarningCode>> fetch_bounded_gateway_body(
    core::BlockingPool& pool, std::string url, http::ClientOptions client, std::optional<std::string> profile_name);

// The inventory for a fan-out already taken.
boost::asio::awaitable<McpInventoryAnswer> build_mcp_inventory_for(const McpInventorySources& sources,
                                                                   const tovrin::FleetSnapshot& fanout,
                                                                   std::optional<std::string> gateway_id,
                                                                   std::optional<std::string> profile_name);

// One fan-out, then the inventory.
boost::asio::awaitable<McpInventoryAnswer> build_mcp_inventory(const McpInventorySources& sources,
                                                               std::optional<std::string> gateway_id,
                                                               std::optional<std::string> profile_name);

}  // namespace ombrel::mcp
