#pragma once

// The CLI parity page (GET /api/admin/cli-parity): per profile, what a
// worker dispatched with it can use (toolsets, skills) and the gaps; what
// the CLI itself reports of tools, plugins and MCP servers; and the CLI
// commands for the changes this page leaves to the terminal.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "admin/pages/admin_pages.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "records/administration.hpp"

namespace ombrel::admin {

struct CliParityProfileRow {
  std::string profile;
  std::string display_name;
  std::string profile_home;
  std::string config_path;
  std::string tools_command;
  std::vector<std::string> toolsets;
  std::string skills_root;
  std::uint64_t skill_count = 0;
  std::vector<std::string> visibility_warnings;
};

struct CliParityInventory {
  std::string tovrin_home;
  std::vector<CliParityProfileRow> profiles;
  records::CliProbeResult tools_list;
  records::CliProbeResult plugins_list;
  records::CliProbeResult mcp_list;
  std::vector<records::CliFallbackEntry> fallbacks;
  std::vector<std::string> restart_guidance;
};

// One row per profile name of the platform root `root`. Blocking.
std::vector<CliParityProfileRow> read_cli_parity_rows(const std::string& root);

boost::asio::awaitable<http::Reply> get_cli_parity_inventory(AdminPagesState& state, http::Request& request);

}  // namespace ombrel::admin

OMBREL_JSON_DECLARE_CODEC(ombrel::admin::CliParityProfileRow);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::CliParityInventory);
