#pragma once

// The authentication log: one JSON line per sign-in start, success, failure,
// sign-out and refused session, written owner-only, rotated at 1 MiB into at
// most nine older segments. It is a diagnostic record, separate from the
// hash-chained security audit ledger. A write that fails loses the event and
// nothing else: sign-ins never depend on it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/diag.hpp"
#include "core/error.hpp"

namespace ombrel::core {
class Clock;
}

namespace ombrel::auth {

inline constexpr std::uint64_t kAuthLogMaxBytes = 1'048'576;
inline constexpr int kAuthLogSegments = 9;

class AuthLog {
 public:
  // `clock` stamps the lines.
  AuthLog(std::filesystem::path path, core::Clock& clock);

  const std::filesystem::path& path() const { return path_; }

  // Appends {"event","fields","ts"}: fields with sensitive keys masked and
  // every string redacted; a line of 1 MiB or more carries
  // {"oversize_redacted_record":true} instead. Never fails to its caller: a
  // line that cannot be written is counted and reported on standard error
  // (rate-limited).
  void write(std::string_view event, const nlohmann::json& fields);
  std::uint64_t dropped_lines() const;

  // The line `write` would append now (without the final "\n").
  std::string format_line(std::string_view event, const nlohmann::json& fields) const;

 private:
  std::filesystem::path path_;
  core::Clock& clock_;
  std::mutex lock_;
  core::DropCounter drops_{"auth-log"};
};

// "<log>.<n>".
std::filesystem::path auth_log_segment_path(const std::filesystem::path& log, int n);

// Deletes "<log>.<n>" for every n above 9.
core::Result<void> prune_stale_auth_log_segments(const std::filesystem::path& log);

// Mode 0600 on the log and segments 1 to 9 that exist.
core::Result<void> secure_auth_log_files(const std::filesystem::path& log);

// The start-up step: when the log's folder exists, prune and tighten.
core::Result<void> secure_private_file_path(const std::filesystem::path& log);

}  // namespace ombrel::auth
