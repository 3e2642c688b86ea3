#include "mcp/inventory/local_inventory.hpp"

#include <yaml-cpp/yaml.h>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "json/yaml.hpp"
#include "mcp/catalogs/source_gate.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::mcp {

namespace fs = std::filesystem;

namespace {

bool server_enabled(const json::YamlValue& entry) {
  if (!entry.is_mapping()) return true;
  const json::YamlValue* flag = entry.find("enabled");
  if (!flag || !flag->is_scalar()) return true;
  return tovrin::yaml_platform_bool(flag->scalar_node()).value_or(true);
}

std::optional<std::string> text_key(const json::YamlValue& key) {
  if (!key.is_scalar()) return std::nullopt;
  return tovrin::yaml_string(key.scalar_node());
}

// A profile name that would leave the profiles folder reads nothing.
bool plain_profile_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

McpWallTime wall_now(const core::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
}

}  // namespace

std::map<std::string, bool> read_configured_mcp_servers(const fs::path& agent_home, std::string_view profile_name) {
  std::map<std::string, bool> servers;
  if (profile_name != "default" && !plain_profile_name(profile_name)) return servers;
  const auto home = tovrin::ProfileHome::named(agent_home.string(), profile_name);
  const auto text = core::read_file(home.config_yaml(), kMaxProfileConfigBytes);
  if (!text || !core::is_valid_utf8(*text)) return servers;
  const auto root = json::read_strict_yaml(*text);
  if (!root || !(*root)->is_mapping()) return servers;
  for (const auto& [key, value] : (*root)->members) {
    if (!key->is_scalar() || key->text != "mcp_servers" || !text_key(*key)) continue;
    if (!value->is_mapping()) return servers;
    for (const auto& [server, entry] : value->members) {
      auto name = text_key(*server);
      if (!name) continue;
      servers.insert_or_assign(std::move(*name), server_enabled(*entry));
    }
    return servers;
  }
  return servers;
}

McpInventoryAnswer merge_profile_mcp_servers(const records::GatewayProfileRef& context, const fs::path& agent_home,
                                             const OptionalMcpCatalogScan& scan, McpWallTime request_time) {
  if (auto refused = check_mcp_catalog_source(context, scan.version, scan.newest_modified, request_time)) {
    return mcp_inventory_answer(std::move(*refused));
  }
  const auto configured = read_configured_mcp_servers(agent_home, context.profile_name);
  auto catalog = load_optional_mcp_catalog(scan.directory);
  if (!catalog) {
    return mcp_inventory_answer(mcp_inventory_failure_reply(context, scan.version, catalog.error().code,
                                                            std::move(catalog.error().message), request_time));
  }
  McpServerStateMap states;
  for (const auto& [name, enabled] : configured) states.insert_or_assign(name, std::pair{true, enabled});
  return build_mcp_inventory_reply(context, scan.version, records::kMcpApprovedCatalogKind, request_time, *catalog,
                                   states, {std::string(kLocalProbeDiagnostic)});
}

McpInventoryAnswer build_local_mcp_inventory(const records::GatewayProfileRef& context, const fs::path& agent_home,
                                             const McpSettings& settings, const core::Clock& clock) {
  auto scan = scan_optional_mcps(agent_home, settings);
  if (!scan) {
    return mcp_inventory_answer(mcp_inventory_failure_reply(context, std::nullopt, scan.error(),
                                                            std::string(standard_message(scan.error())),
                                                            wall_now(clock)));
  }
  return merge_profile_mcp_servers(context, agent_home, *scan, wall_now(clock));
}

boost::asio::awaitable<McpInventoryAnswer> run_local_mcp_inventory(records::GatewayProfileRef context,
                                                                   fs::path agent_home, McpSettings settings,
                                                                   const core::Clock& clock, core::BlockingPool& pool) {
  co_return co_await core::blocking(
      pool, [context = std::move(context), agent_home = std::move(agent_home), settings = std::move(settings), &clock] {
        return build_local_mcp_inventory(context, agent_home, settings, clock);
      });
}

}  // namespace ombrel::mcp
