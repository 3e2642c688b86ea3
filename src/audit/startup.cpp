#include "audit/startup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/ledger/io_util.hpp"
#include "audit/ledger/ledger_files.hpp"
#include "core/time/clock.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"

namespace ombrel::audit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartupRequestId = "startup";

// Leftovers of manifest rewrites that never reached their rename. Failures
// are ignored: a leftover is harmless, only untidy.
void remove_manifest_leftovers(const fs::path& log) {
  fs::path manifest = continuity_manifest_path(log);
  std::string prefix = "." + manifest.filename().string() + ".tmp-";
  fs::path dir = audit_log_dir(log);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    (void)::unlink((dir / entry->d_name).c_str());
  }
  ::closedir(d);
}

AuditResult<void> tighten_modes(const fs::path& log, std::uint64_t max_files) {
  for (std::uint64_t g = 0; g < max_files; ++g) {
    fs::path path = generation_path(log, g);
    if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) return audit_failure(SecurityAuditError::io_errno(errno));
  }
  return {};
}

AuditResult<ContinuityOutcome> continuity_outcome(const fs::path& log, std::span<const AuditRecord> records,
                                                  const AuditResult<void>& loaded) {
  if (loaded) return ContinuityOutcome::Verified;
  const SecurityAuditError& error = loaded.error();
  if (error.is_not_found()) {
    if (!records.empty() && records.front().prev_hash != kAuditGenesisHash) {
      return audit_failure(SecurityAuditError::broken(fmt::format(
          "continuity manifest is missing and the first retained record does not link to genesis (first_prev_hash={})",
          records.front().prev_hash)));
    }
    if (auto w = write_continuity_manifest(log, kAuditMaxFiles); !w) return audit_failure(std::move(w.error()));
    return ContinuityOutcome::Created;
  }
  if (auto w = write_continuity_manifest(log, kAuditMaxFiles); !w) return audit_failure(std::move(w.error()));
  return ContinuityOutcome::Rederived;
}

}  // namespace

AuditResult<ContinuityOutcome> verify_audit_continuity_at_start(const fs::path& log,
                                                                std::span<const AuditRecord> records) {
  return continuity_outcome(log, records, load_continuity_manifest(log, kAuditMaxFiles));
}

AuditResult<ContinuityOutcome> verify_audit_continuity_at_start(const fs::path& log,
                                                                std::span<const AuditRecord> records,
                                                                const ContinuityManifest& derived) {
  return continuity_outcome(log, records, check_continuity_manifest(log, kAuditMaxFiles, derived));
}

AuditResult<AuditRecord> self_heal_audit_continuity(const fs::path& log, ContinuityLock& continuity,
                                                    const core::Clock& clock) {
  return self_heal_audit_continuity(log, continuity, nlohmann::json{{"reason", std::string(kDegradedBootReason)}},
                                    clock);
}

AuditResult<AuditRecord> self_heal_audit_continuity(const fs::path& log, ContinuityLock& continuity,
                                                    const nlohmann::json& details, const core::Clock& clock) {
  auto records = read_retained_audit_records(log, kAuditMaxFiles, kAuditBytesPerFile);
  if (!records) return audit_failure(std::move(records.error()));
  if (auto v = verify_audit_chain(*records); !v) return audit_failure(std::move(v.error()));
  std::string_view prev = records->empty() ? kAuditGenesisHash : std::string_view(records->back().record_hash);
  auto record = build_continuity_self_heal_record(
      prev, kStartupRequestId, details, core::DateTime::from_time_point(clock.wall_now()));
  if (!record) return audit_failure(std::move(record.error()));
  std::string line = serialize_audit_record(*record);
  line.push_back('\n');
  if (line.size() > kAuditBytesPerFile) return audit_failure(SecurityAuditError::invalid("record exceeds audit bound"));

  // Only a missing live file counts as empty.
  auto live = io::stat_path(log);
  if (!live) return audit_failure(std::move(live.error()));
  bool exists = live->has_value();
  if (exists && static_cast<std::uint64_t>((*live)->st_size) + line.size() > kAuditBytesPerFile) {
    if (auto r = rotate_audit_segments(log, kAuditMaxFiles); !r) return audit_failure(std::move(r.error()));
    exists = false;
  }
  core::FileSystem& fsys = core::file_system();
  auto opened = io::open_regular(log, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return audit_failure(std::move(opened.error()));
  io::Fd fd = std::move(*opened);
  struct stat before{};
  if (fsys.fstat(fd.get(), &before) != 0) return audit_failure(SecurityAuditError::io_errno(errno));
  if (fsys.fchmod(fd.get(), 0600) != 0) return audit_failure(SecurityAuditError::io_errno(errno));
  auto written = io::write_all(fd.get(), line);
  if (written) written = flush_to_device(fd.get());
  if (!written) {
    // A partial line would make the ledger unreadable at every later start.
    if (fsys.ftruncate(fd.get(), before.st_size) == 0) (void)flush_to_device(fd.get());
    return audit_failure(std::move(written.error()));
  }
  fd.reset();
  if (!exists) {
    if (auto r = io::sync_dir(audit_log_dir(log)); !r) return audit_failure(std::move(r.error()));
  }

  std::lock_guard guard(continuity.mutex);
  if (continuity.poisoned) return audit_failure(SecurityAuditError::invalid("continuity writer lock poisoned"));
  if (auto w = write_continuity_manifest(log, kAuditMaxFiles); !w) return audit_failure(std::move(w.error()));
  return std::move(*record);
}

AuditResult<std::optional<TornAuditTail>> cut_torn_audit_tail(const fs::path& log) {
  using None = std::optional<TornAuditTail>;
  auto live = io::stat_path(log);
  if (!live || !*live || !S_ISREG((*live)->st_mode) || (*live)->st_size == 0) return None();
  auto read = io::read_file(log, static_cast<std::size_t>(kAuditBytesPerFile));
  if (!read || read->too_long || read->bytes.back() == '\n') return None();
  const std::string& bytes = read->bytes;
  std::size_t kept = bytes.rfind('\n');
  kept = kept == std::string::npos ? 0 : kept + 1;
  std::string_view whole(bytes.data(), kept);

  // The lines that stay must verify as they would at any start.
  std::vector<AuditRecord> records;
  std::vector<ContinuitySegment> rotated;  // oldest first, as the manifest lists them
  for (std::uint64_t n = kAuditMaxFiles - 1; n >= 1; --n) {
    fs::path path = rotated_segment_path(log, n);
    auto st = io::stat_path(path);
    if (!st) return None();
    if (!*st) continue;
    if (!S_ISREG((*st)->st_mode)) return None();
    auto generation = io::read_file(path, static_cast<std::size_t>(kAuditBytesPerFile));
    if (!generation || generation->too_long || !core::is_valid_utf8(generation->bytes)) return None();
    auto parsed = parse_audit_lines(generation->bytes);
    if (!parsed) return None();
    rotated.push_back(describe_segment(n, generation->bytes.size(), sha256_hex(generation->bytes), *parsed));
    records.insert(records.end(), std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
  }
  if (!core::is_valid_utf8(whole) || !parse_audit_lines_into(whole, records)) return None();
  if (!verify_audit_chain(records)) return None();

  // Nothing but the interrupted append may have happened since the manifest
  // was written: the rotated files are as it lists them (or, when that append
  // rotated first, each one generation older) and the whole lines kept begin
  // with the live file it describes.
  bool agrees = false;
  auto stored = io::read_file(continuity_manifest_path(log), 1 << 20);
  if (!stored) {
    agrees = stored.error().is_not_found() && rotated.empty() &&
             (records.empty() || records.front().prev_hash == kAuditGenesisHash);
  } else if (!stored->too_long) {
    if (auto manifest = parse_continuity_manifest(stored->bytes); manifest && manifest->max_files == kAuditMaxFiles) {
      std::vector<ContinuitySegment> stored_rotated;
      std::vector<ContinuitySegment> shifted;
      std::optional<ContinuitySegment> stored_live;
      for (const ContinuitySegment& segment : manifest->segments) {
        if (segment.generation == 0) {
          stored_live = segment;
        } else {
          stored_rotated.push_back(segment);
        }
        if (segment.generation + 1 < kAuditMaxFiles) {
          shifted.push_back(segment);
          shifted.back().generation += 1;
        }
      }
      bool live_is_prefix = !stored_live || (stored_live->byte_length <= kept &&
                                             sha256_hex(whole.substr(0, stored_live->byte_length)) ==
                                                 stored_live->content_hash);
      agrees = (stored_rotated == rotated && live_is_prefix) || (kept == 0 && shifted == rotated);
    }
  }
  if (!agrees) return None();

  TornAuditTail tail{bytes.size() - kept, sha256_hex(std::string_view(bytes).substr(kept))};
  auto opened = io::open_regular(log, O_WRONLY | O_NOFOLLOW);
  if (!opened) return audit_failure(std::move(opened.error()));
  if (core::file_system().ftruncate(opened->get(), static_cast<off_t>(kept)) != 0) {
    return audit_failure(SecurityAuditError::io_errno(errno));
  }
  io::Fd fd = std::move(*opened);
  if (auto r = flush_to_device(fd.get()); !r) return audit_failure(std::move(r.error()));
  return tail;
}

AuditResult<std::shared_ptr<SecurityAuditLog>> open_security_audit_log(const fs::path& log, core::Clock& clock) {
  if (auto r = ensure_audit_log_dir(log); !r) return audit_failure(std::move(r.error()));
  if (auto r = prune_stale_audit_segments(log, kAuditMaxFiles); !r) return audit_failure(std::move(r.error()));
  if (auto r = tighten_modes(log, kAuditMaxFiles); !r) return audit_failure(std::move(r.error()));
  remove_manifest_leftovers(log);
  auto torn = cut_torn_audit_tail(log);
  if (!torn) return audit_failure(std::move(torn.error()));

  auto retained = read_retained_ledger(log, kAuditMaxFiles, kAuditBytesPerFile);
  if (!retained) return audit_failure(std::move(retained.error()));
  std::vector<AuditRecord>* records = &retained->records;
  if (auto v = verify_audit_chain(*records); !v) return audit_failure(std::move(v.error()));

  std::string head = records->empty() ? std::string(kAuditGenesisHash) : records->back().record_hash;
  SecurityAuditLog::Options options;
  options.continuity = std::make_shared<ContinuityLock>();
  if (*torn) {
    // The cut goes on the record with what was cut; the manifest is then
    // rewritten over the files as they now are.
    core::DiagLine("security-audit")
        .text(kTornTailReason)
        .kv("level", "warning")
        .kv("bytes_cut", std::to_string((*torn)->bytes_cut))
        .kv("sha256", (*torn)->sha256)
        .emit();
    auto healed = self_heal_audit_continuity(log, *options.continuity,
                                             nlohmann::json{{"reason", std::string(kTornTailReason)},
                                                            {"bytes_cut", (*torn)->bytes_cut},
                                                            {"cut_sha256", (*torn)->sha256}},
                                             clock);
    if (!healed) return audit_failure(std::move(healed.error()));
    auto handle = SecurityAuditLog::create(log, healed->record_hash, clock, std::move(options));
    handle->prime();
    return handle;
  }

  auto outcome = verify_audit_continuity_at_start(log, *records, retained->manifest);
  if (!outcome) return audit_failure(std::move(outcome.error()));
  if (*outcome == ContinuityOutcome::Rederived) {
    core::DiagLine("security-audit").text(kDegradedBootReason).kv("level", "warning").emit();
    // The manifest has just been rewritten over the evidence; without the
    // repair record nothing would show it ever differed. Refuse to start
    // rather than go on without it.
    auto healed = self_heal_audit_continuity(log, *options.continuity, clock);
    if (!healed) return audit_failure(std::move(healed.error()));
    head = healed->record_hash;
  }
  records->clear();
  records->shrink_to_fit();

  auto handle = SecurityAuditLog::create(log, std::move(head), clock, std::move(options));
  handle->prime();
  return handle;
}

std::string security_audit_startup_failure(const SecurityAuditError& error) {
  return "Ombrel security audit is not configured safely: " + error.text();
}

}  // namespace ombrel::audit
