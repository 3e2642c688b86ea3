#include "mcp/inventory/inventory_reply.hpp"

#include <nlohmann/json.hpp>

#include "core/time/time.hpp"
#include "json/record.hpp"

namespace ombrel::mcp {

namespace {

std::optional<std::string> cleaned_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  return sanitize_catalog_url(*url);
}

records::McpEntryTransport entry_transport(const CatalogTransport& t) {
  records::McpEntryTransport out;
  if (t.type == "stdio") {
    out.type = records::McpTransportType::stdio;
  } else if (t.type == "http") {
    out.type = records::McpTransportType::http;
  } else {
    out.type = records::McpTransportType::unknown;
  }
  out.command = t.command;
  out.args = t.args;
  out.url = cleaned_url(t.url);
  return out;
}

records::McpInstallRequirement install_requirement(const std::optional<CatalogInstall>& install) {
  records::McpInstallRequirement out;
  if (!install) return out;
  out.required = true;
  out.kind = install->type;
  out.url = sanitize_catalog_url(install->url);
  out.ref = install->ref;
  out.bootstrap = install->bootstrap;
  return out;
}

records::McpInventoryEntry inventory_entry(const CatalogManifest& m, const McpServerStateMap& states) {
  records::McpInventoryEntry e;
  e.name = m.name;
  e.description = m.description;
  if (!m.source.empty()) e.source = sanitize_catalog_url(m.source).value_or(std::string());
  e.transport = entry_transport(m.transport);
  for (const CatalogEnvironment& env : m.auth.env) {
    e.required_environment.push_back({env.name, env.prompt.empty() ? env.name : env.prompt, env.required});
  }
  e.default_tool_hints = m.tools.default_enabled;
  e.install_requirement = install_requirement(m.install);
  e.authorization.kind = m.auth.type;
  if (auto it = states.find(m.name); it != states.end()) {
    e.installed = it->second.first;
    e.enabled = it->second.second;
  }
  e.health = {records::McpHealthState::unsupported, std::string(kMcpHealthSummary), {}};
  return e;
}

}  // namespace

std::string_view standard_message(McpInventoryWarningCode code) {
  using C = McpInventoryWarningCode;
  switch (code) {
    case C::incomplete_scope:
      return "Gateway and profile must be supplied together for MCP inventory.";
    case C::unknown_gateway:
      return "The selected fleet gateway is unknown.";
    case C::unknown_profile:
      return "The selected profile is unknown on this fleet gateway.";
    case C::unreachable_gateway:
      return "The selected fleet gateway is unreachable.";
    case C::no_effective_context:
      return "No effective fleet gateway and profile are available.";
    case C::unsupported_runtime:
      return "The selected Tovrin runtime does not support the bounded MCP inventory contract.";
    case C::malformed_catalog:
      return "The Tovrin MCP catalog response was malformed.";
    case C::stale_source:
      return "The Tovrin MCP catalog source is stale.";
    case C::oversized_catalog:
      return "The Tovrin MCP catalog exceeded its bounded payload limits.";
    case C::unsafe_metadata:
      return "The Tovrin MCP catalog contains metadata that cannot be projected safely.";
  }
  return "The Tovrin MCP catalog response was malformed.";
}

std::string mcp_generated_at(McpWallTime t) { return core::format_time_text(core::DateTime::from_time_point(t)); }

McpInventoryReply mcp_inventory_failure_reply(std::optional<records::GatewayProfileRef> context,
                                              std::optional<std::string> version, McpInventoryWarningCode code,
                                              std::string message, McpWallTime now) {
  McpInventoryReply r;
  r.status = records::McpInventoryStatus::unsupported;
  r.read_only = true;
  r.supported = false;
  r.stale = code == McpInventoryWarningCode::stale_source;
  r.effective_context = std::move(context);
  r.source = {std::string(records::kMcpApprovedCatalogKind), std::move(version)};
  r.warning = records::McpInventoryWarning{code, std::move(message)};
  r.generated_at = mcp_generated_at(now);
  return r;
}

McpInventoryAnswer mcp_inventory_answer(McpInventoryReply reply) {
  std::string body = json::to_text(reply);
  return {std::move(reply), std::move(body)};
}

McpInventoryAnswer build_mcp_inventory_reply(const records::GatewayProfileRef& context, const std::string& version,
                                             std::string_view source_kind, McpWallTime generated_at,
                                             const McpCatalog& catalog, const McpServerStateMap& states,
                                             std::vector<std::string> diagnostics) {
  McpInventoryReply r;
  r.status = records::McpInventoryStatus::ready;
  r.read_only = true;
  r.supported = true;
  r.stale = false;
  r.effective_context = context;
  r.source = {std::string(source_kind), version};
  r.entries.reserve(catalog.size());
  for (const auto& [name, manifest] : catalog) r.entries.push_back(inventory_entry(manifest, states));
  r.diagnostics = std::move(diagnostics);
  r.generated_at = mcp_generated_at(generated_at);
  if (auto body = records::write_bounded_mcp_inventory(r)) return {std::move(r), std::move(*body)};
  return mcp_inventory_answer(mcp_inventory_failure_reply(context, version, McpInventoryWarningCode::oversized_catalog,
                                                          std::string(kMcpOversizedReplyMessage), generated_at));
}

void serialize_gateway_scope(json::Writer& w, std::string_view key,
                             const std::optional<records::GatewayProfileRef>& scope) {
  w.key(key);
  if (scope) {
    json::Codec<records::GatewayProfileRef>::write(w, *scope);
  } else {
    w.null();
  }
}

}  // namespace ombrel::mcp
