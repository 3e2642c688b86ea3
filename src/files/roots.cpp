#include "files/roots.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/text/text.hpp"
#include "json/record.hpp"
#include "store/paths.hpp"
#include "tovrin/gateways/gateways.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::files {

// The registry file as its owner writes it: unknown or repeated members, a
// missing one or a value of another type make the whole file unusable.
struct CapabilityRoot {
  std::string id;
  std::string label;
  std::string path;
  records::ManagedFileRootKind kind = records::ManagedFileRootKind::project;
};

struct CapabilityDocument {
  std::uint8_t version = 0;
  std::optional<std::string> terminal_cwd;
  std::vector<CapabilityRoot> roots;
};

}  // namespace ombrel::files

template <>
struct ombrel::json::Record<ombrel::files::CapabilityRoot> {
  using T = ombrel::files::CapabilityRoot;
  static constexpr std::string_view name = "CapabilityRoot";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {field<&T::id>("id"), field<&T::label>("label"), field<&T::path>("path"),
                                         field<&T::kind>("kind")};
};

template <>
struct ombrel::json::Record<ombrel::files::CapabilityDocument> {
  using T = ombrel::files::CapabilityDocument;
  static constexpr std::string_view name = "CapabilityDocument";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {field<&T::version>("version"), field<&T::terminal_cwd>("terminal_cwd"),
                                         field<&T::roots>("roots").or_default()};
};

namespace ombrel::files {

namespace {

constexpr std::size_t kLabelLimit = 80;

bool is_control_scalar(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool holds_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const core::Utf8Step step = core::utf8_decode_at(text, pos);
    if (is_control_scalar(step.scalar)) return true;
    pos += step.length;
  }
  return false;
}

// Whether `path` is `base` or lies beneath it, by whole components.
bool is_at_or_beneath(std::string_view path, std::string_view base) {
  if (path == base) return true;
  if (base == "/") return path.starts_with('/');
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

// The kernel's own trees: process memory and environments, device nodes and
// kernel settings are never files an operator browses.
bool is_kernel_tree(int fd, std::string_view real_path) {
  for (const std::string_view tree : {"/proc", "/sys", "/dev"}) {
    if (is_at_or_beneath(real_path, tree)) return true;
  }
  // The same file systems mounted somewhere else.
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return true;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

std::optional<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// The target of a descriptor's link under `folder` (/proc/self/fd,
// /dev/fd), when it names the very directory (same device and inode).
std::optional<std::string> link_target_of(std::string_view folder, int fd, const struct stat& pinned) {
  const std::string link = std::string(folder) + "/" + std::to_string(fd);
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() || buffer[0] != '/') return std::nullopt;
  std::string target(buffer.data(), static_cast<std::size_t>(n));
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_dev != pinned.st_dev || st.st_ino != pinned.st_ino) return std::nullopt;
  return target;
}

bool label_is_valid(std::string_view label) {
  return !label.empty() && label.size() <= kLabelLimit && !holds_control(label);
}

// NAME of a component for the deny rules and the type table: ASCII letters
// lower-cased.
std::string lowered(std::string_view component) {
  std::string name = core::utf8_lossy(component);
  for (char& c : name) c = core::ascii_lower(c);
  return name;
}

// The text after the last "." when that "." is not the first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool is_denied_name(std::string_view name) {
  static constexpr std::string_view kExact[] = {
      ".env",      ".ssh",     ".aws",       ".git",       ".kube",        ".azure",      ".netrc",
      "id_rsa",    "chrome",   ".gcloud",    ".docker",    tovrin::kPlatformFolderName, "session",     "firefox",
      "mozilla",   "cookies",  "sessions",   "chromium",   "id_ed25519",   "transcript",  "login data",
      "known_hosts", "transcripts", "local state", "google-chrome"};
  for (const std::string_view exact : kExact) {
    if (name == exact) return true;
  }
  if (name.starts_with(".env.")) return true;
  for (const std::string_view part : {"credential", "secret", "token"}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  if (name.ends_with(".db-wal") || name.ends_with(".db-shm")) return true;
  const auto extension = extension_of(name);
  if (!extension) return false;
  if (*extension == "sqlite3" || *extension == "sqlite" || *extension == "db") return true;
  const std::string_view stem = name.substr(0, name.size() - extension->size() - 1);
  if (stem != "auth") return false;
  for (const std::string_view ext : {"yml", "ini", "json", "yaml", "toml", "conf", "config"}) {
    if (*extension == ext) return true;
  }
  return false;
}

bool is_normal_component(std::string_view component) {
  return !component.empty() && component != "." && component != "..";
}

FilesResult<CapabilityDocument> read_registry(const FilePlaces& places, std::string_view profile_name) {
  auto text = core::read_file(registry_path(places, profile_name), kRegistryLimit);
  if (!text) return std::unexpected(ManagedFileError::capability_unavailable);
  auto document = json::from_text<CapabilityDocument>(*text);
  if (!document || document->version != 1 || document->roots.size() > kMaxDeclaredRoots) {
    return std::unexpected(ManagedFileError::capability_unavailable);
  }
  return std::move(*document);
}

}  // namespace

std::string registry_path(const FilePlaces& places, std::string_view profile_name) {
  return tovrin::ProfileHome::named(places.agent_home, profile_name).files_registry();
}

FilesResult<FileRoots> load_file_roots(const FilePlaces& places, std::string_view profile_name) {
  auto document = read_registry(places, profile_name);
  if (!document) return std::unexpected(document.error());
  FileRoots roots;
  std::set<std::string, std::less<>> seen;
  if (document->terminal_cwd) {
    const records::ManagedFileRoot terminal{std::string(kTerminalRootId), std::string(kTerminalRootLabel),
                                            records::ManagedFileRootKind::terminal_cwd};
    if (auto resolved = real_path_of_fd(terminal, *document->terminal_cwd, places)) {
      roots.push_back(std::move(*resolved));
      seen.emplace(kTerminalRootId);
    }
  }
  for (const CapabilityRoot& declared : document->roots) {
    if (declared.kind == records::ManagedFileRootKind::terminal_cwd) continue;
    if (!tovrin::is_fleet_identifier_text(declared.id)) continue;
    const std::string_view label = core::trim(declared.label);
    if (!label_is_valid(label)) continue;
    // The first root of an id holds it even when it does not resolve.
    if (!seen.insert(declared.id).second) continue;
    const records::ManagedFileRoot root{declared.id, std::string(label), declared.kind};
    if (auto resolved = real_path_of_fd(root, declared.path, places)) roots.push_back(std::move(*resolved));
  }
  return roots;
}

std::optional<ResolvedFileRoot> real_path_of_fd(const records::ManagedFileRoot& root, std::string_view path,
                                                const FilePlaces& places) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  core::FileSystem& files = *places.files;
  core::UniqueFd fd(files.open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  struct stat pinned{};
  if (files.fstat(fd.get(), &pinned) != 0 || !S_ISDIR(pinned.st_mode)) return std::nullopt;
  auto real_path = link_target_of("/proc/self/fd", fd.get(), pinned);
  if (!real_path) real_path = link_target_of("/dev/fd", fd.get(), pinned);
  if (!real_path) return std::nullopt;
  const auto home = canonical(places.home);
  const auto agent_home = canonical(places.agent_home);
  if (!home || !agent_home) return std::nullopt;
  if (is_at_or_beneath(*home, *real_path)) return std::nullopt;
  if (is_at_or_beneath(*real_path, *agent_home)) return std::nullopt;
  if (is_kernel_tree(fd.get(), *real_path)) return std::nullopt;
  if (is_denied_path(std::string_view(*real_path))) return std::nullopt;
  return ResolvedFileRoot{root.id,
                          root.label,
                          root.kind,
                          std::move(*real_path),
                          std::make_shared<const core::UniqueFd>(std::move(fd)),
                          pinned.st_uid == places.service_uid,
                          &files};
}

FilesResult<const ResolvedFileRoot*> find_file_root(const FileRoots& roots, std::string_view root_id) {
  if (!tovrin::is_fleet_identifier_text(root_id)) return std::unexpected(ManagedFileError::invalid_path);
  for (const ResolvedFileRoot& root : roots) {
    if (root.id == root_id) return &root;
  }
  return std::unexpected(ManagedFileError::path_unavailable);
}

FilesResult<RelativePath> parse_relative_path(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  const auto invalid = std::unexpected(ManagedFileError::invalid_path);
  if (trimmed.size() > kRelativePathLimit || holds_control(trimmed)) return invalid;
  if (trimmed.find('\\') != std::string_view::npos) return invalid;
  if (trimmed.starts_with('/') || trimmed.starts_with('~')) return invalid;
  if (trimmed.size() >= 2 && trimmed[1] == ':') return invalid;
  RelativePath path;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('/', start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view component = trimmed.substr(start, end - start);
    if (component == "..") return invalid;
    if (!component.empty() && component != ".") path.emplace_back(component);
    start = end + 1;
  }
  return path;
}

std::string join_relative_path(std::span<const std::string> path) {
  std::string out;
  for (const std::string& component : path) {
    if (!is_normal_component(component)) continue;
    if (!out.empty()) out.push_back('/');
    out += core::utf8_lossy(component);
  }
  return out;
}

bool is_denied_path(std::span<const std::string> components) {
  for (const std::string& component : components) {
    if (is_normal_component(component) && is_denied_name(lowered(component))) return true;
  }
  return false;
}

bool is_denied_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (is_normal_component(component) && is_denied_name(lowered(component))) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string_view> managed_content_type(std::string_view name) {
  static constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  if (!is_normal_component(name) || !core::is_valid_utf8(name)) return std::nullopt;
  const std::string lower = lowered(name);
  for (const std::string_view plain_name : {"readme", "notice", "license", "makefile", "dockerfile"}) {
    if (lower == plain_name) return kPlain;
  }
  const auto extension = extension_of(lower);
  if (!extension) return std::nullopt;
  struct Typed {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Typed kTypes[] = {
      {"md", "text/markdown; charset=utf-8"},   {"markdown", "text/markdown; charset=utf-8"},
      {"json", "application/json; charset=utf-8"}, {"jsonl", "application/json; charset=utf-8"},
      {"yaml", "application/yaml; charset=utf-8"}, {"yml", "application/yaml; charset=utf-8"},
      {"toml", "application/toml; charset=utf-8"}, {"xml", "application/xml; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},     {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"csv", "text/csv; charset=utf-8"},
  };
  for (const Typed& typed : kTypes) {
    if (*extension == typed.extension) return typed.type;
  }
  static constexpr std::string_view kPlainExtensions[] = {
      "c",    "h",    "js",   "ts",    "rs",     "py",      "go",        "kt",          "cc",  "cs",  "rb",
      "sh",   "txt",  "rst",  "ini",   "cfg",    "tsv",     "mjs",       "cjs",         "jsx", "tsx", "kts",
      "cpp",  "hpp",  "php",  "zsh",   "ps1",    "sql",     "gql",       "vue",         "adoc", "conf", "scss",
      "sass", "less", "java", "bash",  "fish",   "lock",    "swift",     "proto",       "svelte", "graphql",
      "gitignore", "editorconfig"};
  for (const std::string_view plain : kPlainExtensions) {
    if (*extension == plain) return kPlain;
  }
  return std::nullopt;
}

int open_component(core::FileSystem& files, int dir_fd, const char* name, int extra_flags) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  return files.openat(dir_fd, name, kFlags | extra_flags, 0);
}

std::expected<OpenedNode, NodeRefusal> open_node(core::FileSystem& files, int dir_fd, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::unexpected(NodeRefusal::unavailable);
  struct stat seen{};
  if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(NodeRefusal::unavailable);
  }
  if (S_ISLNK(seen.st_mode)) return std::unexpected(NodeRefusal::link);
  if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) return std::unexpected(NodeRefusal::other_type);
  // A folder is opened as one, so whatever took its place meanwhile is
  // refused before it is opened.
  OpenedNode node;
  node.fd = core::UniqueFd(open_component(files, dir_fd, name.c_str(), S_ISDIR(seen.st_mode) ? O_DIRECTORY : 0));
  if (!node.fd) return std::unexpected(errno == ELOOP ? NodeRefusal::link : NodeRefusal::unavailable);
  if (files.fstat(node.fd.get(), &node.st) != 0) return std::unexpected(NodeRefusal::unavailable);
  const bool same = node.st.st_dev == seen.st_dev && node.st.st_ino == seen.st_ino &&
                    (node.st.st_mode & S_IFMT) == (seen.st_mode & S_IFMT);
  if (!same) return std::unexpected(NodeRefusal::unavailable);
  return node;
}

bool is_foreign_hard_link(const ResolvedFileRoot& root, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink > 1 && !root.owned_by_service;
}

FilesResult<core::UniqueFd> open_beneath_root(const ResolvedFileRoot& root, std::span<const std::string> path,
                                              WantedType wanted) {
  auto current = open_node(*root.files, root.dir_fd(), ".");
  if (!current) {
    return std::unexpected(current.error() == NodeRefusal::link ? ManagedFileError::escapes_root
                                                                : ManagedFileError::path_unavailable);
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    const bool last = i + 1 == path.size();
    auto next = open_node(*root.files, current->fd.get(), path[i]);
    current->fd.reset();
    if (!next) {
      if (next.error() == NodeRefusal::link) return std::unexpected(ManagedFileError::escapes_root);
      if (next.error() == NodeRefusal::unavailable || !last) return std::unexpected(ManagedFileError::path_unavailable);
      return std::unexpected(wanted == WantedType::regular_file ? ManagedFileError::not_regular_file
                                                                : ManagedFileError::not_directory);
    }
    if (!last && !S_ISDIR(next->st.st_mode)) return std::unexpected(ManagedFileError::path_unavailable);
    current = std::move(next);
  }
  const struct stat& st = current->st;
  if (wanted == WantedType::regular_file && !S_ISREG(st.st_mode)) {
    return std::unexpected(ManagedFileError::not_regular_file);
  }
  if (wanted == WantedType::directory && !S_ISDIR(st.st_mode)) return std::unexpected(ManagedFileError::not_directory);
  if (is_foreign_hard_link(root, st)) return std::unexpected(ManagedFileError::escapes_root);
  return std::move(current->fd);
}

FilesResult<std::string> read_bounded(core::UniqueFd fd, std::size_t limit, core::FileSystem& files) {
  struct stat st{};
  const std::size_t hint = files.fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  auto read = core::read_capped(fd.get(), limit, std::min(hint, limit));
  fd.reset();
  if (!read) return std::unexpected(ManagedFileError::unreadable);
  if (read->too_long) return std::unexpected(ManagedFileError::too_large);
  return std::move(read->bytes);
}

}  // namespace ombrel::files
