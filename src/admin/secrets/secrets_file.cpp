#include "admin/secrets/secrets_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "core/time/clock.hpp"
#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "redaction/command_output.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::admin {

namespace fs = std::filesystem;

namespace {

// Large enough for any secrets file a person keeps; a bigger one is refused
// as "file too large" rather than read into memory.
constexpr std::size_t kMaxSecretsFileBytes = 16 * 1024 * 1024;

core::Error server_error(std::string_view prefix, const core::Error& e) {
  return core::Error{std::string(prefix) + std::string(io_error_kind_text(e)), core::ErrorCode::unspecified};
}

std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_key_rest(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

bool is_bare_value_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '+':
    case '-':
    case '.':
    case '/':
    case ':':
    case '@':
    case '_':
      return true;
    default:
      return false;
  }
}

// Where the quoted value that starts at `from` (just after its opening
// quote) closes in `text`: the index of the closing quote, or npos. Inside
// double quotes a backslash escapes the next character.
std::size_t closing_quote(std::string_view text, std::size_t from, char quote) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == quote) return i;
  }
  return std::string_view::npos;
}

// One assignment with the lines its value spans, or one uninterpreted line.
// `unclosed`: the value opens a quote that no later line closes, so a line
// placed after it that holds that quote would be read as part of it.
struct EnvEntry {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
  std::optional<std::string> key;
  bool unclosed = false;
};

// Where the value of key line `i` ends: the last line of the quoted value
// it opens, or `i` when the value is not quoted, closes on its own line, or
// never closes (then the following lines are left alone: they are not known
// to belong to it).
struct ValueSpan {
  std::size_t last = 0;
  bool unclosed = false;
};

ValueSpan value_span(const std::vector<std::string_view>& lines, std::size_t i) {
  const std::string_view line = lines[i];
  const std::size_t eq = line.find('=');
  const std::string_view value = core::trim_start(line.substr(eq + 1));
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) return {i, false};
  const char quote = value.front();
  if (closing_quote(value, 1, quote) != std::string_view::npos) return {i, false};
  for (std::size_t j = i + 1; j < lines.size(); ++j) {
    if (closing_quote(lines[j], 0, quote) != std::string_view::npos) return {j, false};
  }
  return {i, true};
}

std::vector<EnvEntry> env_entries(const std::vector<std::string_view>& lines) {
  std::vector<EnvEntry> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EnvEntry entry{i, i, parse_env_line(lines[i])};
    if (entry.key) {
      const ValueSpan span = value_span(lines, i);
      entry.last = span.last;
      entry.unclosed = span.unclosed;
    }
    i = entry.last;
    out.push_back(std::move(entry));
  }
  return out;
}

// The first entry of another key whose quote never closes, or the count of
// entries: the set line has to stay before it.
std::size_t first_open_entry(const std::vector<EnvEntry>& entries, std::string_view key) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].unclosed && *entries[i].key != key) return i;
  }
  return entries.size();
}

// Every line written is followed by a line feed. A line that ends in a
// carriage return of its own (read from "\r\r\n", or last in the file) gets
// one more, which goes with the line feed when the text is read again.
void append_line(std::string& out, bool& first, std::string_view line) {
  if (!first) out.push_back('\n');
  out.append(line);
  if (line.ends_with('\r')) out.push_back('\r');
  first = false;
}

}  // namespace

fs::path agent_secrets_env_path(const std::string& home) {
  return fs::path(tovrin::platform_root_in(home)) / std::string(kSecretsEnvFileName);
}

core::TempNamePattern secrets_temp_pattern(std::string_view file_name) {
  return core::TempNamePattern{"." + std::string(file_name) + ".ombrel.", core::TempNamePattern::Random::uuid, ".tmp"};
}

fs::path secrets_catalog_path(const std::string& home) {
  return fs::path(tovrin::platform_root_in(home)) / std::string(kSecretsCatalogFileName);
}

AdminResult<void> guard_secrets_path(const std::string& home, const fs::path& path, std::string_view file_name) {
  const fs::path expected = fs::path(tovrin::platform_root_in(home)) / std::string(file_name);
  if (path.is_absolute() == expected.is_absolute() && components_of(path) == components_of(expected)) return {};
  return std::unexpected(core::Error{"Tovrin secrets path is outside the approved global Tovrin storage directory",
                                     core::ErrorCode::unspecified});
}

bool is_secret_key(std::string_view text) {
  if (text.empty() || !is_key_start(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!is_key_rest(c)) return false;
  }
  return true;
}

AdminResult<std::string> validate_secret_key(std::string_view text) {
  const std::string_view key = core::trim(text);
  if (key.empty()) return std::unexpected(core::Error{"Secret name is required", core::ErrorCode::invalid_input});
  if (!is_secret_key(key))
    return std::unexpected(core::Error{"Secret name must match [A-Z_][A-Z0-9_]*", core::ErrorCode::invalid_input});
  return std::string(key);
}

std::optional<std::string> parse_env_line(std::string_view line) {
  std::string_view rest = core::trim_start(line);
  if (rest.empty() || rest.front() == '#') return std::nullopt;
  if (rest.starts_with("export ")) rest.remove_prefix(7);
  const std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = core::trim(rest.substr(0, eq));
  if (!is_secret_key(key)) return std::nullopt;
  return std::string(key);
}

std::vector<std::string_view> split_env_lines(std::string_view text) { return redaction::split_output_lines(text); }

std::vector<std::string> env_keys(std::string_view text) {
  std::vector<std::string> out;
  for (auto& entry : env_entries(split_env_lines(text))) {
    if (entry.key) out.push_back(std::move(*entry.key));
  }
  return out;
}

std::vector<EnvAssignment> env_assignments(std::string_view text) {
  const auto lines = split_env_lines(text);
  std::vector<EnvAssignment> out;
  for (auto& entry : env_entries(lines)) {
    if (!entry.key) continue;
    out.push_back({std::move(*entry.key), {lines.begin() + static_cast<std::ptrdiff_t>(entry.first),
                                           lines.begin() + static_cast<std::ptrdiff_t>(entry.last) + 1}});
  }
  return out;
}

AdminResult<std::string> read_secrets_env_file(const fs::path& path) {
  auto text = read_text_if_present(path);
  if (!text) return std::unexpected(server_error("Failed to read Tovrin env file: ", text.error()));
  return text->value_or(std::string());
}

core::Result<std::optional<std::string>> read_text_if_present(const fs::path& path) {
  auto bytes = core::read_file(path, kMaxSecretsFileBytes);
  if (!bytes) {
    core::Error e = std::move(bytes.error());
    if (e.errno_value == ENOENT) return std::nullopt;
    if (e.errno_value == 0 && e.message.ends_with(core::kNotRegularFile)) {
      std::error_code ec;
      if (fs::is_directory(path, ec)) e.errno_value = EISDIR;
    }
    return std::unexpected(std::move(e));
  }
  if (!core::is_valid_utf8(*bytes)) return core::fail("stream did not contain valid UTF-8", core::ErrorCode::invalid_input);
  return std::optional<std::string>(std::move(*bytes));
}

std::string encode_env_value(std::string_view value) {
  bool bare = true;
  for (char c : value) bare = bare && is_bare_value_char(c);
  if (bare) return std::string(value);
  std::string out;
  out.reserve(value.size() + 8);
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string render_env_with_secret(std::string_view text, std::string_view key, std::string_view value) {
  const auto lines = split_env_lines(text);
  std::string new_line(key);
  new_line += '=';
  new_line += encode_env_value(value);

  // The key's lines before another key's unclosed quote are set in place;
  // after it they would be read as part of that value, so they go, and the
  // line is set just before that entry instead (when the key has none before
  // it). Every other line stays as it is.
  const auto entries = env_entries(lines);
  const std::size_t open = first_open_entry(entries, key);
  std::string out;
  out.reserve(text.size() + new_line.size() + 2);
  bool first = true;
  bool placed = false;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const EnvEntry& entry = entries[e];
    if (e == open && !placed) {
      append_line(out, first, new_line);
      placed = true;
    }
    if (entry.key && *entry.key == key) {
      if (e < open) {
        append_line(out, first, new_line);
        placed = true;
      }
      continue;
    }
    for (std::size_t i = entry.first; i <= entry.last; ++i) append_line(out, first, lines[i]);
  }
  if (!placed) {
    if (!lines.empty() && !core::trim(lines.back()).empty()) append_line(out, first, "");
    append_line(out, first, new_line);
  }
  out.push_back('\n');
  return out;
}

std::string render_env_without_secret(std::string_view text, std::string_view key) {
  const auto lines = split_env_lines(text);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (const auto& entry : env_entries(lines)) {
    if (entry.key && *entry.key == key) continue;
    for (std::size_t i = entry.first; i <= entry.last; ++i) append_line(out, first, lines[i]);
  }
  if (!out.empty() || text.ends_with('\n')) out.push_back('\n');
  return out;
}

AdminResult<void> write_secrets_file_atomically(const std::string& home, const fs::path& path, std::string_view content,
                                                std::string_view file_name, core::FileSystem& files) {
  if (auto guard = guard_secrets_path(home, path, file_name); !guard) return guard;
  const fs::path dir = path.parent_path();
  if (dir.empty())
    return std::unexpected(
        core::Error{"Tovrin secrets path is missing a parent directory", core::ErrorCode::unspecified});
  if (auto made = core::ensure_private_dir(dir, core::ExistingDir::leave); !made) {
    return std::unexpected(server_error("Failed to create Tovrin secrets directory: ", made.error()));
  }

  core::AtomicWriteOptions options;
  options.mode = 0600;
  const core::TempNamePattern temp = secrets_temp_pattern(file_name);
  options.temp_name = temp.prefix + core::uuid_v4() + temp.suffix;
  core::AtomicWriteStep step = core::AtomicWriteStep::write;
  if (auto written = core::write_file_atomic(path, content, options, &step); !written) {
    switch (step) {
      case core::AtomicWriteStep::set_mode:
        return std::unexpected(server_error("Failed to set Tovrin secrets file permissions: ", written.error()));
      case core::AtomicWriteStep::rename:
        return std::unexpected(server_error("Failed to replace Tovrin secrets file: ", written.error()));
      case core::AtomicWriteStep::sync_folder:
        return std::unexpected(server_error("Failed to flush Tovrin secrets directory: ", written.error()));
      default:
        return std::unexpected(server_error("Failed to write Tovrin secrets temp file: ", written.error()));
    }
  }

  // Whatever the file was before, it ends private; the name is not followed
  // if something swapped a link in after the rename.
  core::FileSystem& fsys = files;
  core::UniqueFd fd(fsys.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0));
  if (!fd || fsys.fchmod(fd.get(), 0600) != 0) {
    const int err = errno;
    return std::unexpected(
        server_error("Failed to set Tovrin secrets file permissions: ", core::Error("", core::ErrorCode::io, err)));
  }
  return {};
}

std::string_view io_errno_kind_text(int err) {
  switch (err) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "entity already exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "quota exceeded";
    case EFBIG:
      return "file too large";
    case ENAMETOOLONG:
      return "invalid filename";
    case EXDEV:
      return "cross-device link or rename";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case EIO:
      return "input/output error";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case EBUSY:
      return "resource busy";
    case ETXTBSY:
      return "executable file busy";
    case EINTR:
      return "operation interrupted";
    case EINVAL:
      return "invalid input parameter";
    case ETIMEDOUT:
      return "timed out";
    case ENOMEM:
      return "out of memory";
    case EAGAIN:
      return "operation would block";
    case ENOSYS:
    case EOPNOTSUPP:
      return "unsupported";
    case EMLINK:
      return "too many links";
    case ESPIPE:
      return "seek on unseekable file";
    default:
      return "uncategorized error";
  }
}

std::string_view io_error_kind_text(const core::Error& error) {
  if (error.errno_value != 0) return io_errno_kind_text(error.errno_value);
  if (error.code == core::ErrorCode::invalid_input) return "invalid data";
  return "uncategorized error";
}

std::optional<std::string> file_modified_at(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto t = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)) +
                 std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return core::format_time_text(core::DateTime::from_time_point(t));
}

std::string utc_now_rfc3339(const core::Clock& clock) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  return core::format_time_text(core::DateTime::from_time_point(now));
}

}  // namespace ombrel::admin
