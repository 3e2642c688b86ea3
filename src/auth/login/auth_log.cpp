#include "auth/login/auth_log.hpp"

#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "redaction/json_redaction.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel::auth {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// A failed system call on `p`; reads errno before anything else can change it.
std::unexpected<core::Error> fail_on(const fs::path& p) {
  const int err = errno;
  return core::fail_errno(p.string() + ": " + os_error(err), err);
}

fs::path parent_or_current(const fs::path& log) {
  fs::path parent = log.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// chmod 0600 on an existing regular file; a missing file is fine. A link is
// left alone (chmod would change whatever it points to).
core::Result<void> restrict_if_present(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_on(p);
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) == 0600) return {};
  if (::chmod(p.c_str(), 0600) != 0) return fail_on(p);
  return {};
}

core::Result<void> move_if_present(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return fail_on(from);
  }
  return {};
}

core::Result<void> remove_if_present(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail_on(p);
  return {};
}

}  // namespace

AuthLog::AuthLog(fs::path path, core::Clock& clock) : path_(std::move(path)), clock_(clock) {}

fs::path auth_log_segment_path(const fs::path& log, int n) {
  fs::path out = log;
  out += "." + std::to_string(n);
  return out;
}

core::Result<void> prune_stale_auth_log_segments(const fs::path& log) {
  if (!log.has_filename()) return {};
  const std::string prefix = core::utf8_lossy(log.filename().native()) + ".";
  std::error_code ec;
  fs::directory_iterator it(parent_or_current(log), ec);
  if (ec) return core::fail_errno(ec.message(), ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = core::utf8_lossy(it->path().filename().native());
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.empty()) continue;
    bool digits = true;
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    const std::string_view significant = rest.substr(std::min(rest.find_first_not_of('0'), rest.size()));
    const bool above_nine = significant.size() > 1 || (significant.size() == 1 && significant[0] > '9');
    if (!above_nine) continue;
    if (auto removed = remove_if_present(it->path()); !removed) return removed;
  }
  if (ec) return core::fail_errno(ec.message(), ec.value());
  return {};
}

core::Result<void> secure_auth_log_files(const fs::path& log) {
  if (auto r = restrict_if_present(log); !r) return r;
  for (int n = 1; n <= kAuthLogSegments; ++n) {
    if (auto r = restrict_if_present(auth_log_segment_path(log, n)); !r) return r;
  }
  return {};
}

core::Result<void> secure_private_file_path(const fs::path& log) {
  struct stat st{};
  if (::stat(parent_or_current(log).c_str(), &st) != 0) return {};
  if (auto pruned = prune_stale_auth_log_segments(log); !pruned) return pruned;
  return secure_auth_log_files(log);
}

std::string AuthLog::format_line(std::string_view event, const nlohmann::json& fields) const {
  auto stamp = [&] { return core::format_time_text(core::DateTime::from_time_point(clock_.wall_now())); };
  nlohmann::json redacted = redaction::redact_json_strings(redaction::redact_sensitive_json_keys(fields),
                                                           redaction::PathPolicy::None);
  nlohmann::json line = nlohmann::json::object();
  line["event"] = std::string(event);
  line["fields"] = std::move(redacted);
  line["ts"] = stamp();
  std::string text = redaction::write_compact_json(line);
  if (text.size() >= kAuthLogMaxBytes) {
    line["fields"] = nlohmann::json{{"oversize_redacted_record", true}};
    line["ts"] = stamp();
    text = redaction::write_compact_json(line);
  }
  return text;
}

void AuthLog::write(std::string_view event, const nlohmann::json& fields) {
  std::string line;
  try {
    line = format_line(event, fields);
  } catch (const std::exception& e) {
    drops_.dropped(std::string("cannot format: ") + e.what());
    return;
  }
  line.push_back('\n');

  std::lock_guard guard(lock_);
  std::error_code ec;
  fs::create_directories(parent_or_current(path_), ec);
  if (ec) return drops_.dropped(path_.string() + ": " + ec.message());
  if (auto r = prune_stale_auth_log_segments(path_); !r) return drops_.dropped(r.error().message);
  if (auto r = secure_auth_log_files(path_); !r) return drops_.dropped(r.error().message);

  std::uint64_t would_be = line.size();
  struct stat st{};
  if (::stat(path_.c_str(), &st) == 0) would_be += static_cast<std::uint64_t>(st.st_size);
  if (would_be > kAuthLogMaxBytes) {
    if (auto r = remove_if_present(auth_log_segment_path(path_, kAuthLogSegments)); !r) {
      return drops_.dropped(r.error().message);
    }
    for (int n = kAuthLogSegments - 1; n >= 1; --n) {
      if (auto r = move_if_present(auth_log_segment_path(path_, n), auth_log_segment_path(path_, n + 1)); !r) {
        return drops_.dropped(r.error().message);
      }
    }
    if (auto r = move_if_present(path_, auth_log_segment_path(path_, 1)); !r) return drops_.dropped(r.error().message);
  }

  core::AppendOptions options;
  options.no_follow = true;
  if (auto r = core::append_file(path_, line, options); !r) drops_.dropped(path_.string() + ": " + r.error().message);
}

std::uint64_t AuthLog::dropped_lines() const { return drops_.total(); }

}  // namespace ombrel::auth
