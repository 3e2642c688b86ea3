#include "mcp/catalogs/optional_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <system_error>

#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "json/yaml.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListFailed = "The installed Tovrin runtime does not expose its approved MCP catalog.";
constexpr std::string_view kTooManyEntries = "The approved MCP catalog exceeded the bounded entry count.";
constexpr std::string_view kUnreadable = "The approved MCP catalog could not be read safely.";
constexpr std::string_view kTooLarge = "The approved MCP catalog exceeded the bounded source payload size.";
constexpr std::string_view kInvalidText = "The approved MCP catalog contains invalid text.";
constexpr std::string_view kMalformed = "The approved MCP catalog is malformed or uses an unsupported manifest version.";
constexpr std::string_view kOutsideLimits =
    "The approved MCP catalog contains metadata outside the bounded projection limits.";
constexpr std::string_view kUnsafe = "The approved MCP catalog contains provenance that cannot be projected safely.";
// pyproject.toml is read for one line near its top; no real one comes close.
constexpr std::size_t kMaxPyprojectBytes = 1 << 20;

McpWallTime modified_time(const struct stat& st) {
  return McpWallTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::optional<struct stat> stat_following(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// "a/b/" names the folder "a/b", whose parent is "a".
fs::path without_trailing_separators(fs::path dir) {
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// ---- manifest fields --------------------------------------------------------

struct BadManifest {
  std::string why;
};

[[noreturn]] void bad(std::string why) { throw BadManifest{std::move(why)}; }

using json::YamlValue;

bool null_word(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

const YamlValue& required(const YamlValue& map, const char* key) {
  const YamlValue* v = map.find(key);
  if (!v) bad(std::string("missing ") + key);
  return *v;
}

// Any scalar reads as its text.
std::string text_of(const YamlValue& n, const char* key) {
  if (!n.is_scalar()) bad(std::string(key) + " is not text");
  return n.text;
}

std::string optional_text(const YamlValue& map, const char* key) {
  const YamlValue* v = map.find(key);
  return v ? text_of(*v, key) : std::string();
}

// An unquoted empty value or null word is no value.
std::optional<std::string> nullable_text(const YamlValue& map, const char* key) {
  const YamlValue* v = map.find(key);
  if (!v || (v->is_plain() && null_word(v->text))) return std::nullopt;
  return text_of(*v, key);
}

// An unquoted empty value gives the default; any other scalar (a tilde
// among them) is the wrong type.
bool defaulted(const YamlValue* v) { return !v || (v->is_plain() && v->text.empty()); }

std::vector<std::string> text_list(const YamlValue& map, const char* key) {
  const YamlValue* v = map.find(key);
  if (defaulted(v)) return {};
  if (!v->is_sequence()) bad(std::string(key) + " is not a list");
  std::vector<std::string> out;
  out.reserve(v->items.size());
  for (const json::YamlRef& item : v->items) out.push_back(text_of(*item, key));
  return out;
}

void need_map(const YamlValue& v, const char* key) {
  if (!v.is_mapping()) bad(std::string(key) + " is not a mapping");
}

std::uint32_t u32_of(const YamlValue& v, const char* key) {
  if (!v.is_plain()) bad(std::string(key) + " is not a number");
  std::string_view s = v.text;
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) bad(std::string(key) + " is not a number");
  return out;
}

CatalogTransport read_transport(const YamlValue& v) {
  need_map(v, "transport");
  CatalogTransport t;
  t.type = text_of(required(v, "type"), "type");
  t.command = nullable_text(v, "command");
  t.args = text_list(v, "args");
  t.url = nullable_text(v, "url");
  return t;
}

CatalogEnvironment read_environment(const YamlValue& v) {
  need_map(v, "env");
  CatalogEnvironment e;
  e.name = text_of(required(v, "name"), "name");
  e.prompt = optional_text(v, "prompt");
  if (const YamlValue* r = v.find("required")) {
    const auto flag = r->is_scalar() ? tovrin::yaml_bool(r->scalar_node()) : std::nullopt;
    if (!flag) bad("required is not a boolean");
    e.required = *flag;
  }
  return e;
}

CatalogAuth read_auth(const YamlValue* v) {
  CatalogAuth a;
  if (defaulted(v)) return a;
  need_map(*v, "auth");
  if (const YamlValue* t = v->find("type")) a.type = text_of(*t, "type");
  const YamlValue* env = v->find("env");
  if (defaulted(env)) return a;
  if (!env->is_sequence()) bad("env is not a list");
  for (const json::YamlRef& item : env->items) a.env.push_back(read_environment(*item));
  return a;
}

CatalogTools read_tools(const YamlValue* v) {
  CatalogTools tools;
  if (defaulted(v)) return tools;
  need_map(*v, "tools");
  tools.default_enabled = text_list(*v, "default_enabled");
  return tools;
}

std::optional<CatalogInstall> read_install(const YamlValue* v) {
  if (!v || (v->is_plain() && null_word(v->text))) return std::nullopt;
  need_map(*v, "install");
  CatalogInstall install;
  install.type = text_of(required(*v, "type"), "type");
  install.url = text_of(required(*v, "url"), "url");
  install.ref = text_of(required(*v, "ref"), "ref");
  install.bootstrap = text_list(*v, "bootstrap");
  return install;
}

CatalogManifest read_manifest_root(const YamlValue& root) {
  need_map(root, "manifest");
  CatalogManifest m;
  m.manifest_version = u32_of(required(root, "manifest_version"), "manifest_version");
  m.name = text_of(required(root, "name"), "name");
  m.description = text_of(required(root, "description"), "description");
  m.source = optional_text(root, "source");
  m.transport = read_transport(required(root, "transport"));
  m.auth = read_auth(root.find("auth"));
  m.tools = read_tools(root.find("tools"));
  m.install = read_install(root.find("install"));
  return m;
}

// ---- loading ----------------------------------------------------------------

std::unexpected<McpLoadFailure> load_failure(McpInventoryWarningCode code, std::string_view message) {
  return std::unexpected(McpLoadFailure{code, std::string(message)});
}

// Reads at most one byte past the manifest bound, so a huge file is refused
// without being read whole.
std::optional<core::CappedRead> read_manifest_bytes(const fs::path& path) {
  auto fd = core::open_regular_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto read = core::read_capped(fd->get(), kMaxManifestBytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The checks a manifest passes after it has been read, in order.
std::optional<McpLoadFailure> check_manifest_text(const std::string& bytes, CatalogManifest& out) {
  using C = McpInventoryWarningCode;
  if (!core::is_valid_utf8(bytes)) return McpLoadFailure{C::malformed_catalog, std::string(kInvalidText)};
  auto manifest = read_catalog_manifest(bytes);
  if (!manifest) return McpLoadFailure{C::malformed_catalog, std::string(kMalformed)};
  if (!mcp_manifest_within_limits(*manifest)) return McpLoadFailure{C::oversized_catalog, std::string(kOutsideLimits)};
  if (manifest->manifest_version != 1 || !mcp_manifest_supported(*manifest)) {
    return McpLoadFailure{C::malformed_catalog, std::string(kMalformed)};
  }
  if (!mcp_manifest_provenance_safe(*manifest)) return McpLoadFailure{C::unsafe_metadata, std::string(kUnsafe)};
  out = std::move(*manifest);
  return std::nullopt;
}

}  // namespace

std::filesystem::path optional_mcps_directory(const fs::path& agent_home, const McpSettings& settings) {
  if (settings.optional_mcps_dir) return fs::path(*settings.optional_mcps_dir);
  if (settings.agent_dir) return fs::path(tovrin::optional_mcps_dir_in(*settings.agent_dir));
  return fs::path(tovrin::optional_mcps_dir_in(tovrin::install_dir_in(agent_home.string())));
}

std::optional<std::string> pyproject_version(std::string_view text) {
  constexpr std::string_view kPrefix = "version = ";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim(line);
    if (!line.starts_with(kPrefix)) continue;
    const std::string_view value = core::trim(line.substr(kPrefix.size()));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      return std::string(value.substr(1, value.size() - 2));
    }
  }
  return std::nullopt;
}

std::expected<OptionalMcpCatalogScan, McpInventoryWarningCode> scan_optional_mcps(const fs::path& agent_home,
                                                                                   const McpSettings& settings) {
  using C = McpInventoryWarningCode;
  OptionalMcpCatalogScan scan;
  scan.directory = optional_mcps_directory(agent_home, settings);
  const auto first = stat_following(scan.directory);
  if (!first || !S_ISDIR(first->st_mode)) return std::unexpected(C::unsupported_runtime);
  const fs::path folder = without_trailing_separators(scan.directory);
  if (folder.relative_path().empty()) return std::unexpected(C::unsupported_runtime);
  auto pyproject = core::read_file(tovrin::install_pyproject(folder.parent_path().string()), kMaxPyprojectBytes);
  if (!pyproject || !core::is_valid_utf8(*pyproject)) return std::unexpected(C::unsupported_runtime);
  auto version = pyproject_version(*pyproject);
  if (!version) return std::unexpected(C::unsupported_runtime);
  scan.version = std::move(*version);

  const auto second = stat_following(scan.directory);
  if (!second) return std::unexpected(C::malformed_catalog);
  scan.newest_modified = modified_time(*second);
  std::error_code ec;
  fs::directory_iterator it(scan.directory, ec);
  if (ec) return std::unexpected(C::malformed_catalog);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (const auto st = stat_following(tovrin::optional_mcp_manifest(it->path().string()))) {
      scan.newest_modified = std::max(scan.newest_modified, modified_time(*st));
    }
  }
  return scan;
}

std::expected<McpCatalog, McpLoadFailure> load_optional_mcp_catalog(const fs::path& directory) {
  using C = McpInventoryWarningCode;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return load_failure(C::unsupported_runtime, kListFailed);
  McpCatalog catalog;
  std::size_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path manifest_path = tovrin::optional_mcp_manifest(it->path().string());
    const auto st = stat_following(manifest_path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (catalog.size() >= kMaxCatalogEntries) return load_failure(C::oversized_catalog, kTooManyEntries);
    const auto read = read_manifest_bytes(manifest_path);
    if (!read) return load_failure(C::malformed_catalog, kUnreadable);
    const std::size_t size = read->too_long ? kMaxManifestBytes + 1 : read->bytes.size();
    if (size > kMaxManifestBytes || size > kMaxCatalogBytes - total) return load_failure(C::oversized_catalog, kTooLarge);
    total += size;
    CatalogManifest manifest;
    if (auto failure = check_manifest_text(read->bytes, manifest)) return std::unexpected(std::move(*failure));
    std::string name = manifest.name;
    catalog.insert_or_assign(std::move(name), std::move(manifest));
  }
  return catalog;
}

std::expected<CatalogManifest, std::string> read_catalog_manifest(std::string_view text) {
  auto root = json::read_strict_yaml(text);
  if (!root) return std::unexpected("the manifest is not one strict YAML document");
  try {
    return read_manifest_root(**root);
  } catch (const BadManifest& e) {
    return std::unexpected(e.why);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace ombrel::mcp
