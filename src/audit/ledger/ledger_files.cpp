#include "audit/ledger/ledger_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "audit/ledger/io_util.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "json/record.hpp"

template <>
struct ombrel::json::Record<ombrel::audit::ContinuitySegment> {
  using T = ombrel::audit::ContinuitySegment;
  static constexpr std::string_view name = "ContinuitySegment";
  static constexpr FieldInfo fields[] = {
      field<&T::generation>("generation"),
      field<&T::byte_length>("byte_length"),
      field<&T::content_hash>("content_hash"),
      field<&T::record_count>("record_count"),
      field<&T::first_prev_hash>("first_prev_hash"),
      field<&T::first_record_hash>("first_record_hash"),
      field<&T::last_record_hash>("last_record_hash"),
  };
};

template <>
struct ombrel::json::Record<ombrel::audit::ContinuityManifest> {
  using T = ombrel::audit::ContinuityManifest;
  static constexpr std::string_view name = "ContinuityManifest";
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),
      field<&T::max_files>("max_files"),
      field<&T::segments>("segments"),
  };
};

namespace ombrel::audit {

namespace fs = std::filesystem;

namespace {

// "<name>.<n>": the generation number, when the rest after the dot is an
// optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> generation_suffix(std::string_view entry, std::string_view log_name) {
  if (entry.size() <= log_name.size() + 1 || !entry.starts_with(log_name) || entry[log_name.size()] != '.') {
    return std::nullopt;
  }
  std::string_view rest = entry.substr(log_name.size() + 1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::string short_hash(const std::optional<std::string>& hash) {
  if (!hash) return "none";
  return std::string(core::truncate_scalars(*hash, 8));
}

std::string describe(const ContinuitySegment& s) {
  return fmt::format(
      "gen {} byte_length={} record_count={} content_hash={}\u2026 first_prev_hash={}\u2026 first_record_hash={}\u2026 "
      "last_record_hash={}\u2026",
      s.generation, s.byte_length, s.record_count, short_hash(s.content_hash), short_hash(s.first_prev_hash),
      short_hash(s.first_record_hash), short_hash(s.last_record_hash));
}

AuditResult<void> rename_if_present(const fs::path& from, const fs::path& to) {
  if (core::file_system().renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0 && errno != ENOENT) {
    return audit_failure(SecurityAuditError::io_errno(errno));
  }
  return {};
}

}  // namespace

fs::path rotated_segment_path(const fs::path& log, std::uint64_t n) {
  fs::path out = log;
  out += "." + std::to_string(n);
  return out;
}

fs::path generation_path(const fs::path& log, std::uint64_t generation) {
  return generation == 0 ? log : rotated_segment_path(log, generation);
}

fs::path continuity_manifest_path(const fs::path& log) {
  return audit_log_dir(log) / ("." + log.filename().string() + ".continuity.json");
}

fs::path audit_log_dir(const fs::path& log) {
  fs::path parent = log.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

AuditResult<void> ensure_audit_log_dir(const fs::path& log) {
  if (auto r = core::ensure_private_dir(audit_log_dir(log), core::ExistingDir::leave); !r) {
    return audit_failure(io::from_core(r.error()));
  }
  return {};
}

AuditResult<void> prune_stale_audit_segments(const fs::path& log, std::uint64_t max_files) {
  std::string name = log.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  fs::path dir = audit_log_dir(log);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return audit_failure(SecurityAuditError::io_errno(errno));
  AuditResult<void> outcome;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) outcome = audit_failure(SecurityAuditError::io_errno(errno));
      break;
    }
    auto generation = generation_suffix(entry->d_name, name);
    if (!generation || *generation < max_files) continue;
    fs::path victim = dir / entry->d_name;
    if (::unlink(victim.c_str()) != 0 && errno != ENOENT) {
      outcome = audit_failure(SecurityAuditError::io_errno(errno));
      break;
    }
  }
  ::closedir(d);
  return outcome;
}

AuditResult<void> rotate_audit_segments(const fs::path& log, std::uint64_t max_files) {
  if (max_files < 2) {
    if (::unlink(log.c_str()) != 0 && errno != ENOENT) return audit_failure(SecurityAuditError::io_errno(errno));
    return {};
  }
  fs::path oldest = rotated_segment_path(log, max_files - 1);
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) return audit_failure(SecurityAuditError::io_errno(errno));
  for (std::uint64_t k = max_files - 2; k >= 1; --k) {
    if (auto r = rename_if_present(rotated_segment_path(log, k), rotated_segment_path(log, k + 1)); !r) return r;
  }
  return rename_if_present(log, rotated_segment_path(log, 1));
}

AuditResult<std::vector<AuditRecord>> read_retained_audit_records(const fs::path& log, std::uint64_t max_files,
                                                                  std::uint64_t bytes_per_file) {
  std::vector<AuditRecord> records;
  for (std::uint64_t n = max_files; n-- > 1;) {
    if (auto r = read_audit_generation(rotated_segment_path(log, n), bytes_per_file, records); !r) {
      return audit_failure(std::move(r.error()));
    }
  }
  if (auto r = read_audit_generation(log, bytes_per_file, records); !r) return audit_failure(std::move(r.error()));
  return records;
}

AuditResult<RetainedLedger> read_retained_ledger(const fs::path& log, std::uint64_t max_files,
                                                 std::uint64_t bytes_per_file) {
  RetainedLedger out;
  out.manifest.max_files = max_files;
  for (std::uint64_t g = max_files; g-- > 0;) {
    auto read = read_audit_generation_bytes(generation_path(log, g), bytes_per_file);
    if (!read) return audit_failure(std::move(read.error()));
    if (!*read) continue;
    const std::size_t first = out.records.size();
    if (auto r = parse_audit_lines_into((*read)->bytes, out.records); !r) return audit_failure(std::move(r.error()));
    out.manifest.segments.push_back(describe_segment(g, (*read)->size, core::sha256_hex((*read)->bytes),
                                                     std::span<const AuditRecord>(out.records).subspan(first)));
  }
  return out;
}

ContinuitySegment describe_segment(std::uint64_t generation, std::uint64_t byte_length, std::string content_hash,
                                   std::span<const AuditRecord> records) {
  ContinuitySegment s;
  s.generation = generation;
  s.byte_length = byte_length;
  s.content_hash = std::move(content_hash);
  s.record_count = records.size();
  if (!records.empty()) {
    s.first_prev_hash = records.front().prev_hash;
    s.first_record_hash = records.front().record_hash;
    s.last_record_hash = records.back().record_hash;
  }
  return s;
}

AuditResult<ContinuityManifest> derive_continuity_manifest(const fs::path& log, std::uint64_t max_files) {
  ContinuityManifest manifest;
  manifest.max_files = max_files;
  for (std::uint64_t g = max_files; g-- > 0;) {
    fs::path path = generation_path(log, g);
    auto st = io::stat_path(path);
    if (!st) return audit_failure(std::move(st.error()));
    if (!*st) continue;
    if (!S_ISREG((*st)->st_mode)) {
      return audit_failure(SecurityAuditError::broken(fmt::format("retained generation {} is not a regular file", g)));
    }
    auto read = io::read_file(path);
    if (!read) return audit_failure(std::move(read.error()));
    const std::string& bytes = read->bytes;
    if (!core::is_valid_utf8(bytes)) {
      return audit_failure(SecurityAuditError::invalid(fmt::format(
          "audit generation is not UTF-8: invalid utf-8 sequence from index {}", core::utf8_valid_prefix_length(bytes))));
    }
    auto records = parse_audit_lines(bytes);
    if (!records) return audit_failure(std::move(records.error()));
    manifest.segments.push_back(
        describe_segment(g, static_cast<std::uint64_t>((*st)->st_size), core::sha256_hex(bytes), *records));
  }
  return manifest;
}

std::string serialize_continuity_manifest(const ContinuityManifest& manifest) { return json::to_text(manifest); }

AuditResult<ContinuityManifest> parse_continuity_manifest(std::string_view text) {
  auto parsed = json::from_text<ContinuityManifest>(text);
  if (!parsed) return audit_failure(SecurityAuditError::invalid("invalid continuity metadata: " + parsed.error().text()));
  return std::move(*parsed);
}

namespace {

core::AtomicWriteOptions manifest_write_options() {
  core::AtomicWriteOptions options;
  options.mode = 0600;
  options.flush = core::SyncKind::data;
  // The manifest is derived from the ledger files: one lost with a crash is
  // re-derived at the next start, and the repair is recorded.
  options.sync_folder = false;
  return options;
}

}  // namespace

AuditResult<StagedManifest> StagedManifest::stage(const fs::path& log, std::string_view content) {
  auto staged = core::StagedFile::stage(continuity_manifest_path(log), content, manifest_write_options());
  if (!staged) return audit_failure(io::from_core(staged.error()));
  return StagedManifest(std::move(*staged));
}

AuditResult<void> StagedManifest::commit() {
  if (auto r = file_.commit(); !r) return audit_failure(io::from_core(r.error()));
  return {};
}

AuditResult<void> replace_continuity_manifest(const fs::path& log, std::string_view content) {
  auto staged = StagedManifest::stage(log, content);
  if (!staged) return audit_failure(std::move(staged.error()));
  return staged->commit();
}

AuditResult<void> write_continuity_manifest(const fs::path& log, std::uint64_t max_files) {
  auto manifest = derive_continuity_manifest(log, max_files);
  if (!manifest) return audit_failure(std::move(manifest.error()));
  return replace_continuity_manifest(log, serialize_continuity_manifest(*manifest));
}

std::string continuity_manifest_differences(const ContinuityManifest& stored, const ContinuityManifest& derived) {
  std::vector<std::string> differences;
  for (std::size_t j = 0; j < derived.segments.size(); ++j) {
    const ContinuitySegment& d = derived.segments[j];
    if (stored.segments.size() < j + 1) {
      differences.push_back(fmt::format("manifest segment {} (gen {}) is missing from the manifest", j, d.generation));
    } else if (stored.segments[j] != d) {
      differences.push_back(fmt::format("manifest segment {} != ledger {}", j, describe(d)));
    }
  }
  for (std::size_t j = derived.segments.size(); j < stored.segments.size(); ++j) {
    differences.push_back(fmt::format("manifest lists extra segment (gen {}) not present in the ledger",
                                      stored.segments[j].generation));
  }
  if (stored.max_files != derived.max_files) {
    differences.push_back(
        fmt::format("manifest max_files {} != configured max_files {}", stored.max_files, derived.max_files));
  }
  if (stored.version != derived.version) {
    differences.push_back(
        fmt::format("manifest version {} != supported version {}", stored.version, kContinuityManifestVersion));
  }
  if (differences.empty()) differences.emplace_back("manifest does not match the retained ledger");
  std::string joined;
  for (const auto& d : differences) {
    if (!joined.empty()) joined += "; ";
    joined += d;
  }
  return joined;
}

namespace {

AuditResult<void> compare_continuity_manifest(const fs::path& log, std::uint64_t max_files,
                                              const ContinuityManifest& stored, const ContinuityManifest& derived) {
  if (stored == derived) return {};
  // The ledger may have changed between the two reads; describe it as it is now.
  auto again = derive_continuity_manifest(log, max_files);
  if (!again) {
    return audit_failure(
        SecurityAuditError::broken(fmt::format("continuity manifest mismatch ({})", again.error().text())));
  }
  return audit_failure(
      SecurityAuditError::broken("continuity manifest mismatch: " + continuity_manifest_differences(stored, *again)));
}

}  // namespace

AuditResult<void> load_continuity_manifest(const fs::path& log, std::uint64_t max_files) {
  auto text = io::read_file(continuity_manifest_path(log));
  if (!text) return audit_failure(std::move(text.error()));
  auto stored = parse_continuity_manifest(text->bytes);
  if (!stored) return audit_failure(std::move(stored.error()));
  auto derived = derive_continuity_manifest(log, max_files);
  if (!derived) return audit_failure(std::move(derived.error()));
  return compare_continuity_manifest(log, max_files, *stored, *derived);
}

AuditResult<void> check_continuity_manifest(const fs::path& log, std::uint64_t max_files,
                                            const ContinuityManifest& derived) {
  auto text = io::read_file(continuity_manifest_path(log));
  if (!text) return audit_failure(std::move(text.error()));
  auto stored = parse_continuity_manifest(text->bytes);
  if (!stored) return audit_failure(std::move(stored.error()));
  return compare_continuity_manifest(log, max_files, *stored, derived);
}

AuditResult<void> flush_to_device(int fd) {
  // On Linux fdatasync flushes the data, the size and the device's write
  // cache; nothing else is needed to read the same bytes after a crash.
  if (auto r = core::flush_file(fd, core::SyncKind::data); !r) return audit_failure(io::from_core(r.error()));
  return {};
}

}  // namespace ombrel::audit
