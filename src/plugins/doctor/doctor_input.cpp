#include "plugins/doctor/doctor_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "plugins/doctor/doctor_command.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kExecutableReadSize = 65'536;

std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

bool is_left_out(const std::string& name) {
  return (name.size() >= 4 && name.starts_with(".env")) || name == "__pycache__" || name == "secrets";
}

std::string digest_hex(core::Sha256& digest) { return core::hex_encode(core::digest_bytes(digest.finish())); }

std::unexpected<std::string> os_failure(std::string_view what, const fs::path& path) {
  return std::unexpected(std::string(what) + " " + path.string() + ": " + core::errno_text(errno));
}

// The folder's entry names, all of them before any is handled, in byte order.
std::expected<std::vector<std::string>, std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec) return std::unexpected("list " + dir.string() + ": " + ec.message());
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) return std::unexpected("list " + dir.string() + ": " + ec.message());
    names.push_back(listing->path().filename().native());
  }
  if (ec) return std::unexpected("list " + dir.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the regular file `seen` described and writes it to `dest` (0600,
// never an existing name); the content is returned for the digest.
std::expected<std::string, std::string> copy_file(const fs::path& source, const struct stat& seen,
                                                  const fs::path& dest) {
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return os_failure("open", source);
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0) return os_failure("stat", source);
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    return std::unexpected("plugin file changed while copied: " + source.string());
  }
  const auto size = static_cast<std::size_t>(seen.st_size);
  auto content = core::read_capped(in.get(), size, size);
  if (!content) return std::unexpected("read " + source.string() + ": " + content.error().message);
  if (content->too_long) return std::unexpected("plugin file changed while copied: " + source.string());
  core::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return os_failure("create", dest);
  if (auto written = core::write_all(out.get(), content->bytes); !written) {
    return std::unexpected("write " + dest.string() + ": " + written.error().message);
  }
  return std::move(content->bytes);
}

// One entry of a walk: counted, refused or left out, then copied.
std::expected<void, std::string> walk_entry(const fs::path& source, const fs::path& dest, const std::string& name,
                                            WalkCounters& counters, core::Sha256& digest, std::size_t depth,
                                            const std::string& relative, const WalkLimits& limits) {
  if (counters.entries != UINT64_MAX) ++counters.entries;
  if (counters.entries > limits.max_entries) return std::unexpected(std::string(kEntryLimitError));
  const fs::path from = source / name;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return os_failure("stat", from);
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kSymlinkError));
  if (is_left_out(name)) return {};
  const std::string path = relative.empty() ? name : relative + "/" + name;
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    counters.bytes = size > UINT64_MAX - counters.bytes ? UINT64_MAX : counters.bytes + size;
    if (counters.bytes > limits.max_bytes) return std::unexpected(std::string(kInputLimitError));
    auto content = copy_file(from, st, dest / name);
    if (!content) return std::unexpected(std::move(content.error()));
    hash_tree_record(digest, "file", path, *content);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    hash_tree_record(digest, "directory_start", path, {});
    if (auto inner = walk_plugin_dir(from, dest / name, counters, digest, depth + 1, path, limits); !inner) {
      return inner;
    }
    hash_tree_record(digest, "directory_end", path, {});
  }
  return {};
}

std::optional<fs::path> find_executable(const std::optional<std::string>& path_var) {
  if (!path_var) return std::nullopt;
  std::string_view rest = *path_var;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view element = rest.substr(0, colon);
    const fs::path candidate = fs::path(element.empty() ? "." : std::string(element)) / "tovrin";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::error_code ec;
      fs::path canonical = fs::canonical(candidate, ec);
      if (ec) return std::nullopt;
      return canonical;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> file_sha256(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  core::Sha256 digest;
  std::string buffer(kExecutableReadSize, '\0');
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest_hex(digest);
}

void sort_unique(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// The entries of `dir` (none when it cannot be listed).
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) break;
    out.push_back(listing->path());
  }
  return out;
}

fs::path without_trailing_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

bool is_dir_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies every existing plugin folder into `plugins_copy/<index>`; the
// finished tree digest, or the first failure.
std::expected<std::string, std::string> copy_plugin_dirs(const DoctorEnvironment& env, const fs::path& plugins_copy,
                                                         const WalkLimits& limits) {
  core::Sha256 digest;
  digest.update(kTreeDigestTag);
  digest.update(std::string_view("\0", 1));
  WalkCounters counters;
  const auto dirs = plugin_dirs(plugin_roots(env));
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (!is_dir_followed(dirs[i])) continue;
    const std::string index = le64(i);
    hash_tree_record(digest, "root_start", {}, index);
    auto walked = walk_plugin_dir(dirs[i], plugins_copy / std::to_string(i), counters, digest, 0, {}, limits);
    if (!walked) return std::unexpected(std::move(walked.error()));
    hash_tree_record(digest, "root_end", {}, index);
  }
  return digest_hex(digest);
}

}  // namespace

DoctorInput::DoctorInput(DoctorInput&& other) noexcept
    : runtime_sha(std::move(other.runtime_sha)),
      plugin_digest(std::move(other.plugin_digest)),
      profile_config_generation(std::move(other.profile_config_generation)),
      cache_key(std::move(other.cache_key)),
      command(std::move(other.command)),
      copy_dir_(std::exchange(other.copy_dir_, {})) {}

DoctorInput& DoctorInput::operator=(DoctorInput&& other) noexcept {
  if (this != &other) {
    discard();
    runtime_sha = std::move(other.runtime_sha);
    plugin_digest = std::move(other.plugin_digest);
    profile_config_generation = std::move(other.profile_config_generation);
    cache_key = std::move(other.cache_key);
    command = std::move(other.command);
    copy_dir_ = std::exchange(other.copy_dir_, {});
  }
  return *this;
}

void DoctorInput::discard() {
  if (copy_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(copy_dir_, ec);
  copy_dir_.clear();
}

void hash_tree_record(core::Sha256& digest, std::string_view tag, std::string_view path, std::string_view value) {
  for (std::string_view field : {tag, path, value}) {
    digest.update(le64(field.size()));
    digest.update(field);
  }
}

std::expected<void, std::string> walk_plugin_dir(const fs::path& source, const fs::path& dest,
                                                 WalkCounters& counters, core::Sha256& digest, std::size_t depth,
                                                 const std::string& relative, const WalkLimits& limits) {
  if (depth > limits.max_depth) return std::unexpected(std::string(kDepthLimitError));
  if (::mkdir(dest.c_str(), 0700) != 0) return os_failure("create", dest);
  auto names = sorted_names(source);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    if (auto done = walk_entry(source, dest, name, counters, digest, depth, relative, limits); !done) return done;
  }
  return {};
}

std::vector<fs::path> plugin_roots(const DoctorEnvironment& env) {
  std::vector<fs::path> roots;
  if (env.home) roots.push_back(tovrin::platform_root_in(*env.home));
  if (env.tovrin_home && !env.tovrin_home->empty()) {
    const fs::path home = without_trailing_slash(*env.tovrin_home);
    roots.push_back(home);
    if (home.has_parent_path() && home.parent_path() != home) roots.push_back(home.parent_path());
  }
  sort_unique(roots);
  return roots;
}

std::vector<fs::path> plugin_dirs(const std::vector<fs::path>& roots) {
  std::vector<fs::path> dirs;
  for (const fs::path& root : roots) {
    const tovrin::ProfileHome platform(root.string());
    dirs.push_back(platform.plugins_dir());
    for (const fs::path& profile : entries_of(platform.profiles_dir())) {
      dirs.push_back(tovrin::ProfileHome(profile.string()).plugins_dir());
    }
  }
  sort_unique(dirs);
  return dirs;
}

std::string profile_config_generation(const DoctorEnvironment& env) {
  std::vector<fs::path> candidates;
  const auto add_configs = [&](const fs::path& dir) {
    const tovrin::ProfileHome home(dir.string());
    candidates.push_back(home.config_yaml());
    candidates.push_back(home.config_yml());
  };
  if (env.home) {
    const fs::path root = tovrin::platform_root_in(*env.home);
    add_configs(root);
    for (const fs::path& profile : entries_of(tovrin::ProfileHome(root.string()).profiles_dir())) add_configs(profile);
  }
  if (env.tovrin_home && !env.tovrin_home->empty()) add_configs(fs::path(*env.tovrin_home));
  sort_unique(candidates);
  core::Sha256 digest;
  for (const fs::path& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    digest.update(core::utf8_lossy(candidate.native()));
    digest.update(le64(static_cast<std::uint64_t>(st.st_size)));
    if (st.st_mtim.tv_sec >= 0) digest.update(le64(static_cast<std::uint64_t>(st.st_mtim.tv_sec)));
  }
  return digest_hex(digest);
}

std::expected<DoctorInput, DoctorFailureCode> digest_plugin_tree(const DoctorEnvironment& env,
                                                                 const WalkLimits& limits,
                                                                 std::string_view proc_root) {
  const auto denied = std::unexpected(DoctorFailureCode::spawn_denied);
  const auto executable = find_executable(env.path);
  if (!executable) return denied;
  auto runtime_sha = file_sha256(*executable);
  if (!runtime_sha) return denied;
  const fs::path tmp = env.tmpdir && !env.tmpdir->empty() ? fs::path(*env.tmpdir) : fs::path("/tmp");
  const fs::path copy_dir = tmp / (std::string(kCopyPrefix) + core::uuid_v4());
  // One mkdir that refuses an existing name: nobody else's folder is used.
  if (::mkdir(copy_dir.c_str(), 0700) != 0) return denied;
  DoctorInput input(copy_dir);
  const fs::path plugins_copy = tovrin::ProfileHome(copy_dir.string()).plugins_dir();
  if (::mkdir(plugins_copy.c_str(), 0700) != 0) return denied;
  auto tree = copy_plugin_dirs(env, plugins_copy, limits);
  if (!tree) return denied;
  input.runtime_sha = std::move(*runtime_sha);
  input.plugin_digest = std::move(*tree);
  input.profile_config_generation = profile_config_generation(env);
  input.cache_key = core::sha256_hex(input.plugin_digest + input.runtime_sha + input.profile_config_generation);
  input.command =
      probe_agent_runtime(executable->string(), plugins_copy.string(), input.profile_config_generation, proc_root);
  return input;
}

}  // namespace ombrel::plugins
