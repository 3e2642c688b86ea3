#pragma once

// The record every approved MCP catalogue is read into (the installation's
// manifest files and a remote gateway's catalogue document alike), the three
// groups of checks a record passes before anything of it is shown, the
// safe-URL rule that also cleans every URL an inventory lists, and the two
// unsafe-text tests. All of it is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::mcp {

struct CatalogTransport {
  std::string type;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
};

// One environment variable the server needs.
struct CatalogEnvironment {
  std::string name;
  std::string prompt;
  bool required = true;
};

struct CatalogAuth {
  std::string type = "none";
  std::vector<CatalogEnvironment> env;
};

struct CatalogTools {
  std::vector<std::string> default_enabled;
};

struct CatalogInstall {
  std::string type;
  std::string url;
  std::string ref;
  std::vector<std::string> bootstrap;
};

struct CatalogManifest {
  std::uint32_t manifest_version = 0;
  std::string name;
  std::string description;
  std::string source;
  CatalogTransport transport;
  CatalogAuth auth;
  CatalogTools tools;
  std::optional<CatalogInstall> install;
};

// Lengths, counts and not-blank rules, tested in declaration order. Lengths
// count the bytes as written; "not blank" means something is left after
// trimming Unicode White_Space.
bool mcp_manifest_within_limits(const CatalogManifest& m);
// Transport, authorization and install kinds, compared exactly.
bool mcp_manifest_supported(const CatalogManifest& m);
// No private path, no inline secret, only clean http(s) URLs.
bool mcp_manifest_provenance_safe(const CatalogManifest& m);

// An absolute http or https URL with a host and no user name or password,
// that neither text test flags: serialised without its query and fragment and
// without trailing "/". Nothing for anything else.
std::optional<std::string> sanitize_catalog_url(std::string_view text);

// A user's home directory named together with a credential location.
bool looks_like_private_path(std::string_view text);
// A secret-looking assignment or bearer value that is not a "${...}"
// placeholder filled in by the agent.
bool looks_like_inline_secret(std::string_view text);

}  // namespace ombrel::mcp
