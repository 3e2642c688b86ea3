#include "tovrin/discovery.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "redaction/registry.hpp"
#include "store/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel::tovrin {

namespace fs = std::filesystem;
using store::join_path;

namespace {

std::optional<std::string> env_utf8(const char* name) { return core::env_text(name); }

// Set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> env_trimmed(const char* name) {
  return core::env_text(name, {.trim = true, .empty_is_unset = true});
}

bool exists_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string_view> last_component(std::string_view path) {
  auto parts = store::path_components(path);
  if (parts.empty()) return std::nullopt;
  return parts.back();
}

// The parent's last component, for the "<root>/profiles/<name>" tests.
bool parent_is_named(std::string_view path, std::string_view name) {
  auto parts = store::path_components(path);
  return parts.size() >= 2 && parts[parts.size() - 2] == name;
}

// <root> of <root>/profiles/<name>.
std::string grandparent_path(std::string_view path) {
  auto parts = store::path_components(path);
  std::string out = (!path.empty() && path.front() == '/') ? "/" : "";
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) out = join_path(out, parts[i]);
  return out;
}

// Reads a regular file without following a link at its name; none when it
// is not one or holds more than `limit` bytes.
std::optional<std::string> read_regular_nofollow(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
    std::string data;
    data.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    while (true) {
      if (got == data.size()) data.resize(data.size() * 2);
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) {
          data.resize(got);
          if (got <= limit) out = std::move(data);
        }
        break;
      }
      got += static_cast<std::size_t>(n);
      if (got > limit) break;
    }
  }
  ::close(fd);
  return out;
}

// The script folder must be a real folder of this user that nobody else can
// write to; otherwise another account could swap the code we run.
core::Result<void> check_script_dir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    return core::fail(fmt::format("embedded script folder {} is unusable: {}", dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::fail(fmt::format("embedded script folder {} is not a folder", dir));
  }
  if (st.st_uid != ::geteuid()) {
    return core::fail(fmt::format("embedded script folder {} belongs to another user", dir));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return core::fail(fmt::format("embedded script folder {} is writable by other users", dir));
  }
  return {};
}

}  // namespace

std::string discovery_home_dir() {
  if (auto home = env_utf8("HOME")) return *home;
  if (auto raw = core::env_raw("HOME"); raw && !raw->empty()) return *raw;
  return store::home_dir();
}

std::string resolve_agent_home() {
  if (auto value = env_utf8("TOVRIN_HOME")) return *value;
  return join_path(discovery_home_dir(), ".tovrin");
}

std::string resolve_agent_home_trimmed() {
  if (auto value = env_trimmed("TOVRIN_HOME")) return *value;
  return join_path(discovery_home_dir(), ".tovrin");
}

std::pair<std::string, std::optional<std::string>> resolve_profile_home(std::string_view name) {
  std::string root = store::resolve_agent_root();
  if (name == kDefaultAgentId) return {root, std::nullopt};
  return {join_path(join_path(root, "profiles"), name), std::string(name)};
}

std::string resolve_agent_profile_home(std::string_view agent_id) { return resolve_profile_home(agent_id).first; }

std::vector<std::string> list_profile_names(std::string_view agent_home) {
  std::vector<std::string> names{std::string(kDefaultProfileName)};
  std::string profiles = join_path(agent_home, "profiles");
  std::error_code ec;
  fs::directory_iterator it(profiles, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name) || name.starts_with('.')) continue;
    if (!is_dir_following_links(join_path(profiles, name))) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string profile_config_path(std::string_view profile_name, std::string_view agent_home) {
  if (profile_name == kDefaultProfileName) return join_path(agent_home, "config.yaml");
  return join_path(join_path(join_path(agent_home, "profiles"), profile_name), "config.yaml");
}

std::string profile_skills_dir(std::string_view profile_name, std::string_view agent_home) {
  if (profile_name == kDefaultProfileName) return join_path(agent_home, "skills");
  return join_path(join_path(join_path(agent_home, "profiles"), profile_name), "skills");
}

std::string redact_and_truncate_output(std::string output) {
  std::string redacted =
      redaction::redact_owned_text(std::move(output), redaction::PathPolicy::Basename, true).text;
  // Measured in characters, the unit the cut is made in: a byte count would
  // add the marker to multibyte output that loses nothing.
  if (core::count_scalars(redacted) <= kOutputDisplayLimit) return redacted;
  std::string out(core::truncate_scalars(redacted, kOutputDisplayLimit));
  out += "\n\u2026 output truncated by Ombrel \u2026";
  return out;
}

bool is_agent_install_dir(std::string_view dir) {
  return is_regular_following_links(join_path(join_path(dir, "tovrin_cli"), "models.py"));
}

std::optional<std::string> resolve_agent_install_dir() {
  if (auto dir = env_trimmed("TOVRIN_AGENT_DIR")) return dir;
  std::string home = resolve_agent_home_trimmed();
  if (std::string candidate = join_path(home, "tovrin-agent"); is_agent_install_dir(candidate)) return candidate;
  if (parent_is_named(home, "profiles")) {
    std::string candidate = join_path(grandparent_path(home), "tovrin-agent");
    if (is_agent_install_dir(candidate)) return candidate;
  }
  std::string candidate = join_path(join_path(discovery_home_dir(), ".tovrin"), "tovrin-agent");
  if (is_agent_install_dir(candidate)) return candidate;
  return std::nullopt;
}

std::string resolve_agent_venv_python(const std::optional<std::string>& install_dir) {
  std::vector<std::string> candidates;
  if (install_dir) {
    candidates.push_back(join_path(*install_dir, "venv/bin/python"));
    candidates.push_back(join_path(*install_dir, ".venv/bin/python"));
  }
  std::string agent = join_path(resolve_agent_home_trimmed(), "tovrin-agent");
  candidates.push_back(join_path(agent, "venv/bin/python"));
  candidates.push_back(join_path(agent, ".venv/bin/python"));
  for (const auto& c : candidates) {
    if (exists_following_links(c)) return core::utf8_lossy(c);
  }
  return "python3";
}

std::optional<std::string> build_agent_pythonpath(const std::optional<std::string>& install_dir) {
  if (auto explicit_path = core::env_text("TOVRIN_MODEL_CATALOG_PYTHONPATH");
      explicit_path && !core::trim(*explicit_path).empty()) {
    return explicit_path;
  }
  std::vector<std::string> entries;
  if (install_dir) entries.push_back(*install_dir);
  if (auto current = core::env_raw("PYTHONPATH")) {
    std::string_view rest = *current;
    while (true) {
      auto colon = rest.find(':');
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (entries.empty()) return std::nullopt;
  if (install_dir && install_dir->find(':') != std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

core::Result<std::string> write_embedded_script(std::string_view script) {
  auto digest = core::sha256(script);
  std::string stem = core::hex_encode(core::digest_bytes(digest).substr(0, 8));
  std::string dir = join_path(store::resolve_agent_root(), ".ombrel-scripts");
  std::string path = join_path(dir, stem + ".py");
  const std::size_t limit = script.size();

  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(fs::path(dir).parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) {
      ::chmod(dir.c_str(), 0700);
    } else if (errno != EEXIST) {
      return core::fail(fmt::format("failed to create embedded script folder {}: {}", dir, std::strerror(errno)));
    }
  }
  if (auto ok = check_script_dir(dir); !ok) return std::unexpected(ok.error());

  if (auto current = read_regular_nofollow(path, limit); current && *current == script) return path;

  if (auto written = core::write_file_atomic(path, script, 0600); !written) {
    return core::fail(fmt::format("failed to write embedded script {}: {}", path, written.error().message));
  }
  auto check = read_regular_nofollow(path, limit);
  if (!check || *check != script) {
    return core::fail(fmt::format("embedded script {} does not hold the script after writing", path));
  }
  return path;
}

std::string find_agent_executable(std::string_view home) {
  if (auto exe = env_trimmed("OMBREL_TOVRIN_EXECUTABLE")) return *exe;
  for (std::string candidate : {std::string("/usr/local/bin/tovrin"), std::string("/usr/bin/tovrin"),
                                join_path(home, ".local/bin/tovrin"), join_path(home, ".cargo/bin/tovrin")}) {
    if (exists_following_links(candidate)) return candidate;
  }
  return "tovrin";
}

std::string resolve_current_profile_name() {
  if (auto profile = core::env_text("TOVRIN_PROFILE"); profile && !core::trim(*profile).empty()) return *profile;
  if (auto home = core::env_raw("TOVRIN_HOME"); home && parent_is_named(*home, "profiles")) {
    auto name = last_component(*home);
    if (name && core::is_valid_utf8(*name)) return std::string(*name);
    return std::string(kDefaultProfileName);
  }
  return std::string(kDefaultProfileName);
}

}  // namespace ombrel::tovrin
