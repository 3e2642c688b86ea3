#pragma once

// The installation's approved catalogue of optional MCP servers: a folder
// with one sub-folder per server, each holding a manifest.yaml, beside the
// installation's pyproject.toml. Scanned for its fingerprint (version and
// newest modification time), then loaded into a catalogue ordered by name
// under fixed bounds, every manifest checked before it is accepted. Read-only;
// both block on the file system.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mcp/settings.hpp"
#include "mcp/catalogs/catalog.hpp"
#include "mcp/inventory/inventory_reply.hpp"

namespace ombrel::mcp {

inline constexpr std::size_t kMaxCatalogEntries = 256;
inline constexpr std::size_t kMaxManifestBytes = 65'536;
inline constexpr std::size_t kMaxCatalogBytes = 262'144;

struct OptionalMcpCatalogScan {
  std::filesystem::path directory;  // as resolved, not canonicalised
  std::string version;              // between the quotes of pyproject.toml's version line
  McpWallTime newest_modified{};    // the folder's own time and every entry's manifest.yaml
};

struct McpLoadFailure {
  McpInventoryWarningCode code = McpInventoryWarningCode::malformed_catalog;
  std::string message;
};

// The catalogue folder: TOVRIN_OPTIONAL_MCPS, else TOVRIN_AGENT_DIR joined
// with "optional-mcps", else the agent home's "tovrin-agent/optional-mcps"
// (a variable counts when it is UTF-8 and not blank; its trimmed value is
// used). Fails with unsupported_runtime or malformed_catalog only.
std::filesystem::path optional_mcps_directory(const std::filesystem::path& agent_home, const McpSettings& settings);
std::expected<OptionalMcpCatalogScan, McpInventoryWarningCode> scan_optional_mcps(
    const std::filesystem::path& agent_home, const McpSettings& settings);

// The version between the quotes of the first line "version = \"...\"";
// nothing when there is none.
std::optional<std::string> pyproject_version(std::string_view text);

std::expected<McpCatalog, McpLoadFailure> load_optional_mcp_catalog(const std::filesystem::path& directory);

// One manifest's text as a record, or why it does not read (never shown).
std::expected<CatalogManifest, std::string> read_catalog_manifest(std::string_view text);

}  // namespace ombrel::mcp
