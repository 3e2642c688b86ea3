#include "mcp/catalogs/source_gate.hpp"

#include <charconv>

#include "core/text/text.hpp"

namespace ombrel::mcp {

namespace {

std::optional<std::uint64_t> version_part(std::string_view part) {
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

bool supported(const TovrinVersion& v) {
  return v.major > 0 || v.minor > 20 || (v.minor == 20 && v.patch >= 5);
}

}  // namespace

std::optional<TovrinVersion> parse_tovrin_version(std::string_view text) {
  std::string_view v = core::trim(text);
  while (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = v.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto part = version_part(v.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  return TovrinVersion{parts[0], parts[1], parts[2]};
}

std::optional<McpInventoryReply> check_mcp_catalog_source(const records::GatewayProfileRef& context,
                                                          const std::string& version, McpWallTime source_time,
                                                          McpWallTime now) {
  const auto parsed = parse_tovrin_version(version);
  if (!parsed || !supported(*parsed)) {
    const auto code = McpInventoryWarningCode::unsupported_runtime;
    return mcp_inventory_failure_reply(context, version, code, std::string(standard_message(code)), now);
  }
  if (now >= source_time && now - source_time > kMcpSourceMaxAge) {
    return mcp_inventory_failure_reply(context, version, McpInventoryWarningCode::stale_source,
                                       std::string(kMcpStaleSourceMessage), now);
  }
  return std::nullopt;
}

}  // namespace ombrel::mcp
