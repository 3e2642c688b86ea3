#pragma once

// What the MCP routes take from the environment, read once at start-up
// (api/tool_settings/mcp_settings.hpp): where the optional MCP catalogue is and the local
// gateway's dashboard URL.

#include <optional>
#include <string>

namespace ombrel::mcp {

struct McpSettings {
  // TOVRIN_OPTIONAL_MCPS and TOVRIN_AGENT_DIR: trimmed, valid UTF-8, not blank.
  std::optional<std::string> optional_mcps_dir;
  std::optional<std::string> agent_dir;
  // The local gateway's dashboard (tovrin::resolve_local_dashboard_url).
  std::string local_dashboard_url;
};

}  // namespace ombrel::mcp
