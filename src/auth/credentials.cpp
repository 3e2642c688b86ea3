#include "auth/credentials.hpp"

#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/encoding.hpp"
#include "core/env/env.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "store/places.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel::auth {

namespace fs = std::filesystem;

namespace {

// Files of this folder are a few dozen bytes; anything far larger is not ours.
constexpr std::size_t kCredentialFileLimit = 64 * 1024;

std::string shown(const fs::path& p) { return core::utf8_lossy(p.native()); }

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// The file's bytes; nothing when it does not exist. A file that exists but
// cannot be read whole (a link, not a regular file, unreadable, over the
// cap) is an error: it may be the operator's own, and generating a new one
// over it would destroy it. A file that group or others may read is
// tightened first: it holds a secret.
core::Result<std::optional<std::string>> read_private_file(const fs::path& path) {
  auto refuse = [&](std::string_view why) {
    // The reason in parentheses: after "session.secret: " the start-up
    // line's redaction would take it for a secret value.
    return core::fail(
        fmt::format("cannot use the existing {} ({}); refusing to generate a new one over it", shown(path), why),
        core::ErrorCode::invalid_input);
  };
  core::FileSystem& fsys = core::file_system();
  core::UniqueFd fd(fsys.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0));
  if (!fd) {
    // No file there (also when the folder is missing or not a folder: the
    // write that follows reports that).
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    if (errno == ELOOP) return refuse("it is a symbolic link");
    return refuse(os_error(errno));
  }
  struct stat st{};
  if (fsys.fstat(fd.get(), &st) != 0) return refuse(os_error(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if ((st.st_mode & 077) != 0) {
    if (fsys.fchmod(fd.get(), 0600) == 0) {
      core::DiagLine("WARN")
          .text("tightened a private credential file that group or others could read")
          .kv("path", shown(path))
          .kv("old_mode", fmt::format("{:o}", st.st_mode & 0777))
          .emit();
    } else {
      core::DiagLine("WARN")
          .text("cannot tighten a private credential file that group or others can read")
          .kv("path", shown(path))
          .kv("reason", os_error(errno))
          .emit();
    }
  }
  const std::string too_large = fmt::format("larger than {} bytes", kCredentialFileLimit);
  if (static_cast<std::uint64_t>(st.st_size) > kCredentialFileLimit) return refuse(too_large);
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = fsys.read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kCredentialFileLimit) return refuse(too_large);
  }
  return std::optional<std::string>(std::move(out));
}

core::Result<void> write_private_secret(const fs::path& dir, const fs::path& file, std::string_view content,
                                        std::string_view mode_message) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(fmt::format("failed to create {}: {}", shown(dir), ec.message()));
  if (::chmod(dir.c_str(), 0700) != 0) {
    return core::fail(fmt::format("failed to restrict {} to 0700: {}", shown(dir), os_error(errno)));
  }
  struct stat before{};
  if (::lstat(file.c_str(), &before) == 0 && S_ISREG(before.st_mode) && (before.st_mode & 0777) != 0600) {
    if (::chmod(file.c_str(), 0600) != 0) {
      return core::fail(fmt::format("failed to restrict {} to 0600 before writing secret material: {}", shown(file),
                                    os_error(errno)));
    }
  }
  if (auto written = core::write_file_atomic(file, content, 0600); !written) {
    return core::fail(fmt::format("failed to persist {}: {}", shown(file), written.error().message));
  }
  struct stat after{};
  if (::lstat(file.c_str(), &after) != 0) {
    return core::fail(fmt::format("failed to stat {}: {}", shown(file), os_error(errno)));
  }
  const unsigned bits = after.st_mode & 0777;
  if (bits != 0600) return core::fail(fmt::format(fmt::runtime(mode_message), shown(file), fmt::format("{:o}", bits)));
  return {};
}

}  // namespace

fs::path private_state_dir(const AuthPlaces& places) {
  if (auto raw = core::env_raw("OMBREL_DATA_DIR")) return fs::path(*raw);
  return places.private_dir;
}

std::optional<std::string> password_from_credentials_text(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim(line);
    if (line.empty()) continue;
    if (line.starts_with("password=")) {
      const std::string_view value = core::trim(line.substr(9));
      if (!value.empty()) return std::string(value);
      continue;
    }
    if (line.starts_with('#')) continue;
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view value = core::trim(line.substr(colon + 1));
      if (!value.empty()) return std::string(value);
    }
  }
  return std::nullopt;
}

core::Result<std::string> load_operator_password(const AuthPlaces& places, std::string_view username) {
  const fs::path dir = private_state_dir(places);
  const fs::path file = store::operator_credentials_file(dir.string());
  auto text = read_private_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text && core::is_valid_utf8(**text)) {
    if (auto password = password_from_credentials_text(**text)) return std::move(*password);
  }

  std::string bytes(18, '\0');
  if (auto ok = core::try_random_bytes({reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()}); !ok) {
    return core::fail("failed to generate operator password: the secure random generator failed");
  }
  std::string password = core::base64url_encode(bytes);
  const std::string content = fmt::format("# Ombrel Operator Credentials\nusername={}\npassword={}\n", username, password);
  if (auto written = write_private_secret(
          dir, file, content, "{} must be 0600 after write; refusing to expose the generated credential (mode {})");
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  core::DiagLine("auth")
      .text("generated an operator password; the sign-in user name and password are in")
      .kv("path", shown(file))
      .emit();
  return password;
}

core::Result<std::string> load_session_secret(const AuthPlaces& places) {
  if (auto configured = core::read_env_trimmed("OMBREL_SESSION_SECRET")) {
    if (configured->size() >= kSessionSecretMinBytes) return std::move(*configured);
    return core::fail(fmt::format("OMBREL_SESSION_SECRET must be at least {} bytes", kSessionSecretMinBytes));
  }
  const fs::path dir = private_state_dir(places);
  const fs::path file = store::session_secret_file(dir.string());
  auto bytes = read_private_file(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (*bytes && (*bytes)->size() >= kSessionSecretMinBytes) return std::move(**bytes);
  std::string secret(kSessionSecretMinBytes, '\0');
  if (auto ok = core::try_random_bytes({reinterpret_cast<unsigned char*>(secret.data()), secret.size()}); !ok) {
    return core::fail("failed to generate session secret: the secure random generator failed");
  }
  if (auto written = write_private_secret(
          dir, file, secret, "{} must be 0600 after write; refusing to expose the session secret (mode {})");
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return secret;
}

}  // namespace ombrel::auth
