#pragma once

// The ledger on disk: a live JSON-lines file, older generations "<log>.1"
// (newest) to "<log>.<max_files - 1>", and the continuity manifest
// ".<name>.continuity.json", which records for every retained file its size,
// content hash, record count and edge hashes. The hash chain cannot tell a
// rotation from a deleted or truncated file; the manifest can.
//
// These are the plain, uncached operations: start-up and tests use them, and
// the ledger handle (ledger.hpp) reproduces their results from its cache.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/error.hpp"
#include "audit/ledger/record.hpp"
#include "core/files/fs.hpp"

namespace ombrel::audit {

inline constexpr std::uint64_t kAuditBytesPerFile = 1'048'576;
inline constexpr std::uint64_t kAuditMaxFiles = 10;
inline constexpr std::uint8_t kContinuityManifestVersion = 1;

struct ContinuitySegment {
  std::uint64_t generation = 0;
  std::uint64_t byte_length = 0;
  std::string content_hash;
  std::uint64_t record_count = 0;
  std::optional<std::string> first_prev_hash;
  std::optional<std::string> first_record_hash;
  std::optional<std::string> last_record_hash;

  friend bool operator==(const ContinuitySegment&, const ContinuitySegment&) = default;
};

struct ContinuityManifest {
  std::uint8_t version = kContinuityManifestVersion;
  std::uint64_t max_files = kAuditMaxFiles;
  // Oldest generation first, down to the live file (generation 0).
  std::vector<ContinuitySegment> segments;

  friend bool operator==(const ContinuityManifest&, const ContinuityManifest&) = default;
};

// "<log>.<n>"
std::filesystem::path rotated_segment_path(const std::filesystem::path& log, std::uint64_t n);
// Generation 0 is the log itself.
std::filesystem::path generation_path(const std::filesystem::path& log, std::uint64_t generation);
// ".<name>.continuity.json" beside the log.
std::filesystem::path continuity_manifest_path(const std::filesystem::path& log);
// The log's directory ("." when the path has none).
std::filesystem::path audit_log_dir(const std::filesystem::path& log);

// Creates the log's directory and its missing parents with mode 0700 (the
// ledger is private whatever the umask). Existing directories are left as
// they are: the log may live in a shared folder the service does not own.
AuditResult<void> ensure_audit_log_dir(const std::filesystem::path& log);

// Deletes "<log>.<n>" for every decimal n >= max_files (an optional "+" is
// allowed). Other names are left alone.
AuditResult<void> prune_stale_audit_segments(const std::filesystem::path& log, std::uint64_t max_files);

// Drops the oldest generation and shifts the others up by one; the live file
// becomes generation 1. Missing files are skipped.
AuditResult<void> rotate_audit_segments(const std::filesystem::path& log, std::uint64_t max_files);

// Every retained record, oldest first.
AuditResult<std::vector<AuditRecord>> read_retained_audit_records(const std::filesystem::path& log,
                                                                  std::uint64_t max_files,
                                                                  std::uint64_t bytes_per_file);

// The segment of one file: its size, the hex SHA-256 of its content and the
// hashes at the edges of its records.
ContinuitySegment describe_segment(std::uint64_t generation, std::uint64_t byte_length, std::string content_hash,
                                   std::span<const AuditRecord> records);

AuditResult<ContinuityManifest> derive_continuity_manifest(const std::filesystem::path& log, std::uint64_t max_files);

// Every retained record, oldest first, with the manifest the files they were
// read from imply: one read and one parse of each file, where the records
// and then the derived manifest take two of each.
struct RetainedLedger {
  std::vector<AuditRecord> records;
  ContinuityManifest manifest;
};
AuditResult<RetainedLedger> read_retained_ledger(const std::filesystem::path& log, std::uint64_t max_files,
                                                 std::uint64_t bytes_per_file);

// The manifest's file content: compact JSON, no final newline.
std::string serialize_continuity_manifest(const ContinuityManifest& manifest);
AuditResult<ContinuityManifest> parse_continuity_manifest(std::string_view text);

// Replaces the manifest through a private temporary file beside it
// (flushed, then renamed).
AuditResult<void> replace_continuity_manifest(const std::filesystem::path& log, std::string_view content);

// The same in two steps, so the temporary file can be written while other
// data is still on its way to the disk: stage writes it (not yet flushed),
// commit flushes and renames it, discard removes it (so does the end of an
// object neither committed nor discarded).
class StagedManifest {
 public:
  static AuditResult<StagedManifest> stage(const std::filesystem::path& log, std::string_view content);
  StagedManifest(StagedManifest&& other) noexcept = default;
  StagedManifest& operator=(StagedManifest&&) = delete;

  AuditResult<void> commit();
  void discard() { file_.discard(); }

 private:
  explicit StagedManifest(core::StagedFile file) : file_(std::move(file)) {}
  core::StagedFile file_;
};
// Derives the manifest from the files and replaces the stored one with it.
AuditResult<void> write_continuity_manifest(const std::filesystem::path& log, std::uint64_t max_files);

// Why a stored manifest differs from the derived one, as a "; "-joined list
// (for manifests already found unequal).
std::string continuity_manifest_differences(const ContinuityManifest& stored, const ContinuityManifest& derived);

// Succeeds when the stored manifest equals the one the files imply. A missing
// manifest is an Io error with the code ErrorCode::not_found.
AuditResult<void> load_continuity_manifest(const std::filesystem::path& log, std::uint64_t max_files);
// The same against a manifest already derived from the files.
AuditResult<void> check_continuity_manifest(const std::filesystem::path& log, std::uint64_t max_files,
                                            const ContinuityManifest& derived);

// The lock held while one ledger's manifest is rewritten: by the start-up
// repair and then by the ledger handle after each write (always taken after
// the handle's own writer lock). One per ledger, shared by everything that
// rewrites its manifest.
struct ContinuityLock {
  std::mutex mutex;
  bool poisoned = false;
};

// Flushes an open file's data to the storage device.
AuditResult<void> flush_to_device(int fd);

}  // namespace ombrel::audit
