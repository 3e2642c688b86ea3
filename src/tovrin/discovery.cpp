#include "tovrin/discovery.hpp"

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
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

std::vector<std::string> list_profile_names(std::string_view agent_home) {
  std::vector<std::string> names{std::string(kDefaultProfileName)};
  for (ProfileEntry& entry : list_profile_entries(agent_home)) {
    if (!core::is_valid_utf8(entry.name) || entry.name.starts_with('.') || !entry.is_folder) continue;
    if (std::find(names.begin(), names.end(), entry.name) != names.end()) continue;
    names.push_back(std::move(entry.name));
  }
  std::sort(names.begin(), names.end());
  return names;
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

core::Result<std::string> write_embedded_script(const Layout& layout, std::string_view script) {
  auto digest = core::sha256(script);
  std::string stem = core::hex_encode(core::digest_bytes(digest).substr(0, 8));
  std::string dir = layout.scripts_dir();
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

}  // namespace ombrel::tovrin
