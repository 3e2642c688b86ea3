#include "records/mcp.hpp"

namespace ombrel::records {

std::optional<std::string> write_bounded_mcp_inventory(const McpInventoryResponse& inv) {
  std::string text = json::to_text(inv);
  if (text.size() > kMcpInventoryMaxBytes) return std::nullopt;
  return text;
}

}  // namespace ombrel::records
