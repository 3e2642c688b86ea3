#pragma once

// What a plugin doctor run needs, gathered on the blocking pool before the
// sandbox starts: the agent executable and its digest, a private copy of
// every plugin folder (the only plugin files the doctor sees) with the
// digest of what was copied, the digest of the profiles' configuration
// files, the cache key over the three, and the sandbox command line.
//
// The copy lives in a folder of its own below the temporary directory,
// made with mode 0700 by one mkdir that refuses an existing name; the files
// in it are 0600. Each source file is opened without following links and
// must be the regular file its listing showed. Symbolic links anywhere in a
// plugin folder refuse the copy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "plugins/doctor/doctor_report.hpp"

namespace ombrel::plugins {

// What the preparation reads of the service's environment, taken once at
// start-up.
struct DoctorEnvironment {
  // PATH: where the agent executable is looked for.
  std::optional<std::string> path;
  // TOVRIN_HOME: a platform root (and its parent another).
  std::optional<std::string> tovrin_home;
  // TMPDIR: where the copy is made (none: /tmp).
  std::optional<std::string> tmpdir;
  // The account's home (HOME, else the account record).
  std::optional<std::string> home;
};

// The bounds of one preparation's copy, over all plugin folders together.
struct WalkLimits {
  std::size_t max_depth = 32;
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_bytes = 67'108'864;
};

inline constexpr std::string_view kDepthLimitError = "plugin depth limit";
inline constexpr std::string_view kEntryLimitError = "plugin entry limit";
inline constexpr std::string_view kInputLimitError = "plugin input limit";
inline constexpr std::string_view kSymlinkError = "plugin symlinks are not accepted by the isolated copy";
inline constexpr std::string_view kCopyPrefix = "ombrel-plugin-doctor-";
inline constexpr std::string_view kTreeDigestTag = "ombrel-plugin-tree-v1";

// Counted across every plugin folder of one preparation.
struct WalkCounters {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// Owns the copy folder: dropping it removes the folder and all in it.
class DoctorInput {
 public:
  DoctorInput() = default;
  explicit DoctorInput(std::filesystem::path copy_dir) : copy_dir_(std::move(copy_dir)) {}
  DoctorInput(DoctorInput&& other) noexcept;
  DoctorInput& operator=(DoctorInput&& other) noexcept;
  DoctorInput(const DoctorInput&) = delete;
  DoctorInput& operator=(const DoctorInput&) = delete;
  ~DoctorInput() { discard(); }

  const std::filesystem::path& copy_dir() const { return copy_dir_; }
  // Removes the copy now (errors ignored); idempotent.
  void discard();

  std::string runtime_sha;
  std::string plugin_digest;
  std::string profile_config_generation;
  std::string cache_key;
  std::vector<std::string> command;

 private:
  std::filesystem::path copy_dir_;
};

// Feeds one tree record: tag, path and value, each as its length (8 bytes,
// little-endian) then its bytes.
void hash_tree_record(core::Sha256& digest, std::string_view tag, std::string_view path, std::string_view value);

// Copies `source` into `dest` (created with mode 0700), recording every
// folder and file it copies; names beginning ".env" (4 characters or more),
// "__pycache__" and "secrets" are left out. The error is one of the texts
// above or the file system's.
std::expected<void, std::string> walk_plugin_dir(const std::filesystem::path& source,
                                                 const std::filesystem::path& dest, WalkCounters& counters,
                                                 core::Sha256& digest, std::size_t depth,
                                                 const std::string& relative, const WalkLimits& limits = {});

// The platform roots: home/.tovrin, TOVRIN_HOME and its parent, in path
// order without repeats.
std::vector<std::filesystem::path> plugin_roots(const DoctorEnvironment& env);

// Each root's "plugins" and every "<root>/profiles/<entry>/plugins", in
// path order without repeats; whether they exist is not checked.
std::vector<std::filesystem::path> plugin_dirs(const std::vector<std::filesystem::path>& roots);

// The digest of the profiles' configuration files: path, size and
// modification second of each that exists.
std::string profile_config_generation(const DoctorEnvironment& env);

// The whole preparation; every failure is spawn denied, with no copy left.
// `proc_root` is for tests.
std::expected<DoctorInput, DoctorFailureCode> digest_plugin_tree(const DoctorEnvironment& env,
                                                                 const WalkLimits& limits, std::string_view proc_root);

}  // namespace ombrel::plugins
