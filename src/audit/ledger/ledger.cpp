#include "audit/ledger/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/ledger/io_util.hpp"
#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "core/async/waiter.hpp"

namespace ombrel::audit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppendSelfHealRequestId = "continuity-check";
constexpr std::string_view kAppendSelfHealReason =
    "security audit continuity manifest was stale or unreadable at append; re-derived from the hash-verified "
    "retained ledger";

// What identifies one version of a file without reading it.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileKey of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  friend bool operator==(const FileKey& a, const FileKey& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
  }
};

// File timestamps come from the kernel's coarse clock. A change stamped
// before this moment cannot share its ctime with a later change.
timespec coarse_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

std::int64_t elapsed_ns(const core::Clock& clock, core::Clock::MonoTime since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.mono_now() - since).count();
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// SHA-256 over a growing file, readable at any point.
class RunningSha {
 public:
  RunningSha() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~RunningSha() { EVP_MD_CTX_free(ctx_); }
  RunningSha(const RunningSha&) = delete;
  RunningSha& operator=(const RunningSha&) = delete;

  void reset() {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
  }
  std::string hex() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, digest, &length) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) throw std::bad_alloc();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One retained file as last verified.
struct Generation {
  bool present = false;
  FileKey key;
  // The key alone cannot prove the content unchanged: the file was changed
  // too recently before it was looked at.
  bool racy = true;
  std::vector<AuditRecord> records;
  ContinuitySegment segment;
  // Every record matches its hash and links to the one before it in this file.
  bool sound = false;
  // The content, kept for the live file (compared instead of re-hashed).
  std::string bytes;
  bool have_bytes = false;
  std::unique_ptr<RunningSha> running;  // live file only

  void clear() { *this = Generation(); }
};

bool records_sound(std::span<const AuditRecord> records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (audit_record_hash(records[i]) != records[i].record_hash) return false;
    if (i >= 1 && records[i].prev_hash != records[i - 1].record_hash) return false;
  }
  return true;
}

// Marks the continuity lock poisoned when an exception unwinds through its
// holder.
struct PoisonOnUnwind {
  ContinuityLock& lock;
  int exceptions = std::uncaught_exceptions();
  explicit PoisonOnUnwind(ContinuityLock& l) : lock(l) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions) lock.poisoned = true;
  }
};

void info_event(std::string_view message) { core::DiagLine("security-audit").text(message).kv("level", "info").emit(); }

void warning_event(std::string_view message, const SecurityAuditError* error = nullptr) {
  core::DiagLine line("security-audit");
  line.text(message).kv("level", "warning");
  if (error != nullptr) line.kv("error", error->text());
  line.emit();
}

}  // namespace

// ---------------------------------------------------------------------------
// The verified-state cache. Used only under the writer lock.

struct SecurityAuditLog::Cache {
  fs::path log;
  std::uint64_t max_files;
  std::uint64_t bound;
  std::vector<Generation> generations;  // index = generation number
  std::string scratch;

  Cache(fs::path p, std::uint64_t files, std::uint64_t bytes) : log(std::move(p)), max_files(files), bound(bytes) {
    generations.resize(max_files);
  }

  // Brings every retained file's entry up to date, in the order (and with
  // the errors) of reading the retained records oldest first.
  AuditResult<void> refresh() {
    for (std::uint64_t g = max_files; g-- > 0;) {
      if (auto r = refresh_one(g); !r) {
        generations[g].clear();
        return r;
      }
    }
    return {};
  }

  AuditResult<void> refresh_one(std::uint64_t g) {
    Generation& e = generations[g];
    fs::path path = generation_path(log, g);
    timespec looked = coarse_now();
    auto st = io::stat_path(path);
    if (!st) return audit_failure(std::move(st.error()));
    if (!*st) {
      e.clear();
      return {};
    }
    if (!S_ISREG((*st)->st_mode)) return audit_failure(SecurityAuditError::io("not a regular file"));
    if (static_cast<std::uint64_t>((*st)->st_size) > bound) {
      return audit_failure(SecurityAuditError::invalid("audit generation exceeds configured bound"));
    }
    FileKey key = FileKey::of(**st);
    bool same_key = e.present && e.key == key;
    if (same_key && !e.racy) return {};
    if (same_key && e.have_bytes && io::file_content_equals(path, e.bytes, scratch)) {
      // The usual case after an append of our own: the file is what we wrote.
      e.racy = !before(key.ctime, looked);
      if (g != 0 && !e.racy) {
        e.bytes.clear();
        e.bytes.shrink_to_fit();
        e.have_bytes = false;
      }
      return {};
    }

    // Read into a buffer kept from look to look: a fresh megabyte each time
    // costs more in page faults than the read itself.
    std::string& bytes = scratch;
    auto too_long = io::read_file_into(path, static_cast<std::size_t>(bound), bytes);
    if (!too_long) {
      if (too_long.error().is_not_found()) {
        e.clear();
        return {};
      }
      return audit_failure(std::move(too_long.error()));
    }
    if (*too_long) return audit_failure(SecurityAuditError::invalid("audit generation exceeds configured bound"));
    bool trusted_later = before(key.ctime, looked);

    if (same_key) {
      bool unchanged = e.have_bytes ? bytes == e.bytes : core::sha256_hex(bytes) == e.segment.content_hash;
      if (unchanged) {
        e.racy = !trusted_later;
        if (g != 0 && !e.racy) {
          e.bytes.clear();
          e.bytes.shrink_to_fit();
          e.have_bytes = false;
        }
        return {};
      }
    }

    if (!core::is_valid_utf8(bytes)) return audit_failure(SecurityAuditError::io("stream did not contain valid UTF-8"));
    std::vector<AuditRecord> records;
    if (auto r = parse_audit_lines_into(bytes, records); !r) return r;
    Generation fresh;
    fresh.present = true;
    fresh.key = key;
    fresh.racy = !trusted_later;
    fresh.sound = records_sound(records);
    fresh.segment = describe_segment(g, static_cast<std::uint64_t>(key.size), core::sha256_hex(bytes), records);
    fresh.records = std::move(records);
    if (g == 0) {
      fresh.running = std::make_unique<RunningSha>();
      fresh.running->update(bytes);
    }
    if (g == 0 || fresh.racy) {
      fresh.bytes = bytes;
      fresh.have_bytes = true;
    }
    e = std::move(fresh);
    return {};
  }

  AuditResult<void> verify() const {
    bool ok = true;
    const AuditRecord* previous = nullptr;
    for (std::uint64_t g = max_files; g-- > 0 && ok;) {
      const Generation& e = generations[g];
      if (!e.present || e.records.empty()) continue;
      if (!e.sound) ok = false;
      if (previous != nullptr && e.records.front().prev_hash != previous->record_hash) ok = false;
      previous = &e.records.back();
    }
    if (ok) return {};
    // Rare: find the exact record with the plain verification.
    std::vector<AuditRecord> all;
    for (std::uint64_t g = max_files; g-- > 0;) {
      const Generation& e = generations[g];
      all.insert(all.end(), e.records.begin(), e.records.end());
    }
    return verify_audit_chain(all);
  }

  const AuditRecord* last_record() const {
    for (std::uint64_t g = 0; g < max_files; ++g) {
      const Generation& e = generations[g];
      if (e.present && !e.records.empty()) return &e.records.back();
    }
    return nullptr;
  }

  ContinuityManifest manifest() const {
    ContinuityManifest m;
    m.max_files = max_files;
    for (std::uint64_t g = max_files; g-- > 0;) {
      if (generations[g].present) m.segments.push_back(generations[g].segment);
    }
    return m;
  }

  // The stored manifest against the files, as load_continuity_manifest
  // does it (the files were refreshed just before).
  AuditResult<void> check_manifest() const {
    auto stored_text = io::read_file(continuity_manifest_path(log));
    if (!stored_text) return audit_failure(std::move(stored_text.error()));
    ContinuityManifest derived = manifest();
    if (stored_text->bytes == serialize_continuity_manifest(derived)) return {};
    auto stored = parse_continuity_manifest(stored_text->bytes);
    if (!stored) return audit_failure(std::move(stored.error()));
    if (*stored == derived) return {};
    return audit_failure(
        SecurityAuditError::broken("continuity manifest mismatch: " + continuity_manifest_differences(*stored, derived)));
  }

  std::vector<std::span<const AuditRecord>> spans() const {
    std::vector<std::span<const AuditRecord>> out;
    for (std::uint64_t g = max_files; g-- > 0;) {
      const Generation& e = generations[g];
      if (e.present && !e.records.empty()) out.emplace_back(e.records);
    }
    return out;
  }

  // The live file grew by `text`, holding `records`, and now has `key`.
  void appended(std::string_view text, std::vector<AuditRecord>&& records, const struct stat& st) {
    Generation& e = generations[0];
    if (!e.present) {
      e.clear();
      e.present = true;
      e.sound = true;
      e.have_bytes = true;
      e.running = std::make_unique<RunningSha>();
      e.segment.generation = 0;
    }
    e.bytes.append(text);
    e.running->update(text);
    e.records.insert(e.records.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    e.key = FileKey::of(st);
    // Written just now: the next look compares the content.
    e.racy = true;
    e.segment = describe_segment(0, static_cast<std::uint64_t>(st.st_size), e.running->hex(), e.records);
  }

  // Every file moved up one generation; the live file is gone.
  void rotated() {
    for (std::uint64_t g = max_files - 1; g >= 1; --g) {
      generations[g] = std::move(generations[g - 1]);
      Generation& e = generations[g];
      if (!e.present) continue;
      e.segment.generation = g;
      e.running.reset();
      // The rename changed the ctime: take the new key, and have the next
      // look compare the content (the hash when the bytes are not kept).
      struct stat st{};
      if (::stat(generation_path(log, g).c_str(), &st) != 0) {
        e.clear();
        continue;
      }
      e.key = FileKey::of(st);
      e.racy = true;
    }
    generations[0].clear();
  }
};

AuditResult<AuditRecord> build_continuity_self_heal_record(std::string_view prev_hash, std::string_view request_id,
                                                           std::string_view reason, const core::DateTime& now) {
  return build_continuity_self_heal_record(prev_hash, request_id, nlohmann::json{{"reason", std::string(reason)}}, now);
}

AuditResult<AuditRecord> build_continuity_self_heal_record(std::string_view prev_hash, std::string_view request_id,
                                                           const nlohmann::json& details, const core::DateTime& now) {
  AuditRecord record;
  record.version = kAuditRecordVersion;
  record.event_id = core::uuid_v4();
  record.request_id = std::string(request_id);
  record.timestamp = now;
  record.actor = AuditActor{std::string(kSystemActorSub), std::string(kSystemActorEmail),
                            std::string(kSystemActorProvider)};
  auto action = validate_audit_field(kContinuitySelfHealAction, "action", kFieldLimit);
  if (!action) return audit_failure(std::move(action.error()));
  auto target = validate_audit_field("manifest", "target", kFieldLimit);
  if (!target) return audit_failure(std::move(target.error()));
  auto result = validate_audit_field("healed", "result", kFieldLimit);
  if (!result) return audit_failure(std::move(result.error()));
  record.action = std::move(*action);
  record.target = std::move(*target);
  record.result = std::move(*result);
  record.source = "system";
  auto digest = audit_metadata_digest(details);
  if (!digest) return audit_failure(std::move(digest.error()));
  record.after_digest = std::move(*digest);
  record.prev_hash = std::string(prev_hash);
  record.record_hash = audit_record_hash(record);
  return record;
}

// ---------------------------------------------------------------------------
// The handle.

struct SecurityAuditLog::Pending {
  AuditEvent event;
  std::optional<AuditResult<AuditRecord>> result;
  core::detail::WaiterPtr waiter;
  bool may_wait = false;
  core::Clock::MonoTime queued_at{};
};

SecurityAuditLog::SecurityAuditLog(fs::path path, std::string head, core::Clock& clock, Options options)
    : path_(std::move(path)),
      clock_(clock),
      options_(std::move(options)),
      head_(std::move(head)),
      cache_(std::make_unique<Cache>(path_, options_.max_files, options_.bytes_per_file)) {
  if (!options_.continuity) options_.continuity = std::make_shared<ContinuityLock>();
}

core::DateTime SecurityAuditLog::now() const {
  return core::DateTime::from_time_point(clock_.wall_now());
}

SecurityAuditLog::~SecurityAuditLog() = default;

std::shared_ptr<SecurityAuditLog> SecurityAuditLog::create(fs::path path, std::string head, core::Clock& clock,
                                                          Options options) {
  return std::shared_ptr<SecurityAuditLog>(
      new SecurityAuditLog(std::move(path), std::move(head), clock, std::move(options)));
}

std::string SecurityAuditLog::head() const {
  std::lock_guard lock(writer_);
  return head_;
}

void SecurityAuditLog::prime() {
  std::lock_guard lock(writer_);
  (void)cache_->refresh();
}

void SecurityAuditLog::inspect(const std::function<void(const LedgerInspection&)>& visit) {
  std::lock_guard lock(writer_);
  LedgerInspection view;
  if (poisoned_) {
    view.poisoned = true;
    visit(view);
    return;
  }
  if (auto r = cache_->refresh(); !r) {
    view.read_error = std::move(r.error());
  } else if (auto v = cache_->verify(); !v) {
    view.chain_error = std::move(v.error());
  } else {
    view.manifest = cache_->check_manifest();
    view.generations = cache_->spans();
  }
  visit(view);
}

AuditResult<AuditRecord> SecurityAuditLog::append_blocking(AuditEvent event) {
  Pending pending{std::move(event), std::nullopt, nullptr};
  Pending* batch[] = {&pending};
  commit(batch);
  return std::move(*pending.result);
}

void SecurityAuditLog::commit(std::span<Pending* const> batch) {
  std::lock_guard lock(writer_);
  if (poisoned_) {
    for (Pending* p : batch) p->result = audit_failure(SecurityAuditError::invalid("writer lock poisoned"));
    return;
  }
  try {
    commit_locked(batch);
  } catch (...) {
    // Something unexpected unwound through an append: the cache and the head
    // can no longer be trusted to match the files.
    poisoned_ = true;
    for (Pending* p : batch) {
      if (!p->result) p->result = audit_failure(SecurityAuditError::invalid("writer lock poisoned"));
    }
  }
}

// A batch is written in three steps: its lines are built and chained
// (prepare_lines), written to the live file chunk by chunk with rotations
// (write_lines), and the continuity manifest is rewritten to describe the
// result (finish_manifest). Each step undoes what it cannot complete.

struct SecurityAuditLog::Line {
  Pending* owner = nullptr;  // null for the ledger's own repair record
  AuditRecord record;
  std::string text;
};

struct SecurityAuditLog::ManifestWrite {
  std::unique_lock<std::mutex> guard;
  std::optional<PoisonOnUnwind> poison;
  std::optional<SecurityAuditError> error;
  // The manifest was staged with the last chunk (or failed to be).
  bool done = false;
  std::optional<StagedManifest> staged;

  ContinuityLock& continuity;

  explicit ManifestWrite(ContinuityLock& lock) : continuity(lock) {}
  void lock() {
    guard = std::unique_lock<std::mutex>(continuity.mutex);
    poison.emplace(continuity);
  }
  bool poisoned() const { return continuity.poisoned; }
};

void SecurityAuditLog::commit_locked(std::span<Pending* const> batch) {
  std::vector<Line> lines;
  if (!prepare_lines(batch, lines)) return;
  ManifestWrite manifest(*options_.continuity);
  batch_flush_ns_ = 0;
  // A batch cut short by a failure leaves the manifest to the next append,
  // which finds it stale and records the repair.
  if (write_lines(lines, manifest)) finish_manifest(lines, manifest);
  last_flush_ns_.store(batch_flush_ns_, std::memory_order_relaxed);
}

bool SecurityAuditLog::prepare_lines(std::span<Pending* const> batch, std::vector<Line>& lines) {
  auto fail_all = [&](const SecurityAuditError& e) {
    for (Pending* p : batch) {
      if (!p->result) p->result = audit_failure(e);
    }
  };

  // The retained ledger must be whole before anything is added to it.
  if (auto r = cache_->refresh(); !r) {
    fail_all(r.error());
    return false;
  }
  if (auto r = cache_->verify(); !r) {
    fail_all(r.error());
    return false;
  }

  bool heal = false;
  if (auto m = cache_->check_manifest(); !m) {
    if (m.error().is_not_found()) {
      info_event("security audit continuity manifest missing at append; re-deriving");
    } else {
      warning_event("security audit continuity manifest stale or unreadable at append; re-deriving", &m.error());
      heal = true;
    }
  }

  const AuditRecord* last = cache_->last_record();
  std::string_view retained_head = last != nullptr ? std::string_view(last->record_hash) : kAuditGenesisHash;
  if (retained_head != head_) {
    fail_all(SecurityAuditError::broken(
        fmt::format("ledger head moved: expected {}", core::truncate_scalars(head_, 8))));
    return false;
  }

  // The lines of this batch, chained in order. A record that fails its
  // checks takes no place in the chain.
  lines.reserve(batch.size() + 1);
  std::string running = head_;
  // `text` is the record's line, "\n" included.
  auto add_line = [&](Pending* owner, AuditRecord record, std::string text) {
    if (text.size() > options_.bytes_per_file) {
      if (owner != nullptr) owner->result = audit_failure(SecurityAuditError::invalid("record exceeds audit bound"));
      return;
    }
    running = record.record_hash;
    lines.push_back(Line{owner, std::move(record), std::move(text)});
  };

  if (heal) {
    // The evidence of the mismatch goes into the ledger before the manifest
    // is rewritten over it.
    auto record = build_continuity_self_heal_record(running, kAppendSelfHealRequestId, kAppendSelfHealReason, now());
    if (!record) {
      fail_all(record.error());
      return false;
    }
    std::string text;
    append_audit_record_line(text, *record);
    text.push_back('\n');
    add_line(nullptr, std::move(*record), std::move(text));
  }

  for (Pending* p : batch) {
    if (p->result) continue;
    const AuditEvent& ev = p->event;
    AuditRecord record;
    record.version = kAuditRecordVersion;
    record.event_id = core::uuid_v4();
    auto request_id = validate_audit_field(ev.request_id, "request", kRequestIdLimit);
    if (!request_id) {
      p->result = audit_failure(std::move(request_id.error()));
      continue;
    }
    record.request_id = std::move(*request_id);
    record.timestamp = now();
    auto actor = validate_audit_actor(ev.actor);
    if (!actor) {
      p->result = audit_failure(std::move(actor.error()));
      continue;
    }
    record.actor = std::move(*actor);
    std::optional<SecurityAuditError> invalid;
    for (auto [value, name, out] : {std::tuple{&ev.action, "action", &record.action},
                                    std::tuple{&ev.target, "target", &record.target},
                                    std::tuple{&ev.result, "result", &record.result},
                                    std::tuple{&ev.source, "source", &record.source}}) {
      auto checked = validate_audit_field(*value, name, kFieldLimit);
      if (!checked) {
        invalid = std::move(checked.error());
        break;
      }
      *out = std::move(*checked);
    }
    if (invalid) {
      p->result = audit_failure(std::move(*invalid));
      continue;
    }
    record.before_digest = normalize_audit_digest(ev.before_digest);
    record.after_digest = normalize_audit_digest(ev.after_digest);
    record.prev_hash = running;
    std::string text;
    text.reserve(640);
    append_hashed_audit_record_line(text, record);
    text.push_back('\n');
    add_line(p, std::move(record), std::move(text));
  }
  return !lines.empty();
}

bool SecurityAuditLog::write_lines(std::vector<Line>& lines, ManifestWrite& manifest) {
  auto fail_from = [&](std::size_t first, const SecurityAuditError& e) {
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (lines[i].owner != nullptr && !lines[i].owner->result) lines[i].owner->result = audit_failure(e);
    }
    return false;
  };
  core::FileSystem& fsys = core::file_system();
  auto sys_error = [] { return SecurityAuditError::io_errno(errno); };

  if (auto r = ensure_audit_log_dir(path_); !r) return fail_from(0, r.error());
  if (auto r = prune_stale_audit_segments(path_, options_.max_files); !r) return fail_from(0, r.error());

  // Only a missing live file counts as empty: any other failure to measure
  // it would let the file grow past its bound.
  auto live = io::stat_path(path_);
  if (!live) return fail_from(0, live.error());
  std::uint64_t live_size = *live ? static_cast<std::uint64_t>((*live)->st_size) : 0;
  bool live_exists = live->has_value();

  std::size_t index = 0;
  while (index < lines.size()) {
    std::size_t begin = index;
    std::uint64_t chunk_bytes = 0;
    while (index < lines.size() && live_size + chunk_bytes + lines[index].text.size() <= options_.bytes_per_file) {
      chunk_bytes += lines[index].text.size();
      ++index;
    }
    if (index == begin) {
      // The next line does not fit: the live file becomes generation 1.
      if (auto r = rotate_audit_segments(path_, options_.max_files); !r) return fail_from(begin, r.error());
      cache_->rotated();
      if (auto r = io::sync_dir(audit_log_dir(path_)); !r) return fail_from(begin, r.error());
      live_size = 0;
      live_exists = false;
      continue;
    }
    const bool last_chunk = index == lines.size();

    std::string chunk;
    chunk.reserve(chunk_bytes);
    std::vector<AuditRecord> chunk_records;
    chunk_records.reserve(index - begin);
    for (std::size_t i = begin; i < index; ++i) {
      chunk.append(lines[i].text);
      chunk_records.push_back(lines[i].record);
    }

    auto opened = io::open_regular(path_, O_WRONLY | O_APPEND | O_CREAT);
    if (!opened) return fail_from(begin, opened.error());
    io::Fd fd = std::move(*opened);
    struct stat before_write{};
    if (fsys.fstat(fd.get(), &before_write) != 0) return fail_from(begin, sys_error());
    if (fsys.fchmod(fd.get(), 0600) != 0) return fail_from(begin, sys_error());
    // Someone else changed the live file since it was measured.
    const bool foreign = static_cast<std::uint64_t>(before_write.st_size) != live_size;
    bool described = false;
    auto undo = [&] {
      // A partly written or unflushed line would leave a ledger that can
      // neither be read nor continued; take the file back to where it was.
      if (fsys.ftruncate(fd.get(), before_write.st_size) == 0) (void)flush_to_device(fd.get());
      if (described) cache_->generations[0].clear();
      if (manifest.staged) {
        manifest.staged->discard();
        manifest.staged.reset();
      }
    };
    if (auto r = io::write_all(fd.get(), chunk); !r) {
      undo();
      return fail_from(begin, r.error());
    }
    struct stat after_write{};
    if (last_chunk && !foreign && fsys.fstat(fd.get(), &after_write) == 0) {
      // Describe the files as they are once this chunk is durable, and send
      // the manifest on its way to the disk together with the lines: the two
      // flushes then mostly share one journal commit. The manifest only
      // replaces the old one after both are durable.
      cache_->appended(chunk, std::move(chunk_records), after_write);
      described = true;
      manifest.lock();
      if (manifest.poisoned()) {
        manifest.error = SecurityAuditError::invalid("continuity writer lock poisoned");
      } else if (auto m = StagedManifest::stage(path_, serialize_continuity_manifest(cache_->manifest())); m) {
        manifest.staged.emplace(std::move(*m));
      } else {
        manifest.error = std::move(m.error());
      }
      manifest.done = true;
    }
    const auto flush_start = clock_.mono_now();
    auto flushed = flush_to_device(fd.get());
    batch_flush_ns_ += elapsed_ns(clock_, flush_start);
    if (!flushed) {
      undo();
      return fail_from(begin, flushed.error());
    }
    if (!live_exists) {
      if (auto r = io::sync_dir(audit_log_dir(path_)); !r) {
        undo();
        return fail_from(begin, r.error());
      }
    }
    if (!described) {
      if (!foreign && fsys.fstat(fd.get(), &after_write) == 0) {
        cache_->appended(chunk, std::move(chunk_records), after_write);
      } else {
        // Describe the file as it is on disk; the next append verifies it
        // again before adding to it.
        cache_->generations[0].clear();
        if (!cache_->refresh_one(0)) cache_->generations[0].clear();
      }
    }
    // The head moves with every durable line, whatever happens afterwards.
    head_ = lines[index - 1].record.record_hash;
    for (std::size_t i = begin; i < index; ++i) {
      if (lines[i].owner != nullptr) lines[i].owner->result = std::move(lines[i].record);
    }
    live_size += chunk_bytes;
    live_exists = true;
  }
  return true;
}

void SecurityAuditLog::finish_manifest(std::vector<Line>& lines, ManifestWrite& manifest) {
  if (manifest.staged) {
    const auto flush_start = clock_.mono_now();
    if (auto r = manifest.staged->commit(); !r) manifest.error = std::move(r.error());
    batch_flush_ns_ += elapsed_ns(clock_, flush_start);
  } else if (!manifest.done) {
    manifest.lock();
    if (manifest.poisoned()) {
      manifest.error = SecurityAuditError::invalid("continuity writer lock poisoned");
    } else if (auto r = replace_continuity_manifest(path_, serialize_continuity_manifest(cache_->manifest())); !r) {
      manifest.error = std::move(r.error());
    }
  }
  if (manifest.error) {
    // The lines are written and the head has moved on; the next append
    // finds the stale manifest, records the repair and rewrites it.
    warning_event("security audit continuity manifest could not be rewritten after an append", &*manifest.error);
    for (Line& line : lines) {
      if (line.owner != nullptr && line.owner->result && line.owner->result->has_value()) {
        line.owner->result = audit_failure(*manifest.error);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Group commit.

// Held records that make a batch worth writing without waiting out the hold:
// beyond this the batch's fixed costs are spread thin already.
constexpr std::size_t kHeldBatchEnough = 256;

void SecurityAuditLog::enqueue(std::shared_ptr<Pending> pending) {
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    // A held record does not wake the committer: nothing it waits for
    // changes until the hold ends, a record that may not wait comes, or the
    // batch is full.
    if (pending->may_wait) {
      pending->queued_at = clock_.mono_now();
    } else {
      ++urgent_queued_;
    }
    wake = !pending->may_wait || queue_.size() + 1 == kHeldBatchEnough;
    queue_.push_back(std::move(pending));
    if (!committer_running_) {
      committer_running_ = true;
      start = true;
    }
  }
  if (!start) {
    if (wake) queue_grew_.notify_one();
    return;
  }
  try {
    core::default_blocking_pool().submit([self = shared_from_this()] { self->run_committer(); });
  } catch (const std::exception& e) {
    std::vector<std::shared_ptr<Pending>> failed;
    {
      std::lock_guard lock(queue_mutex_);
      failed.swap(queue_);
      urgent_queued_ = 0;
      committer_running_ = false;
    }
    for (auto& p : failed) {
      core::detail::wake_with(p->waiter, [&] {
        p->result = audit_failure(SecurityAuditError::io(std::string("blocking pool unavailable: ") + e.what()));
      });
    }
  }
}

std::vector<std::shared_ptr<SecurityAuditLog::Pending>> SecurityAuditLog::take_batch(
    std::unique_lock<std::mutex>& lock) {
  if (urgent_queued_ == 0) {
    // Only records nobody waits on: hold them for company. The oldest sets
    // the end of the hold, so no record is held longer than hold_wait.
    const auto until = queue_.front()->queued_at + options_.hold_wait;
    clock_.wait_until(queue_grew_, lock, until,
                      [&] { return urgent_queued_ > 0 || queue_.size() >= kHeldBatchEnough; });
  } else {
    // Callers that were in the last batch are usually about to come back
    // (an intent record is followed by its outcome); a short wait for them
    // saves a pair of flushes each.
    const auto wait = std::min<std::chrono::nanoseconds>(
        options_.gather_wait, std::chrono::nanoseconds(last_flush_ns_.load(std::memory_order_relaxed)));
    if (urgent_queued_ < last_batch_size_ && wait.count() > 0) {
      clock_.wait_until(queue_grew_, lock, clock_.mono_now() + wait,
                        [&] { return urgent_queued_ >= last_batch_size_; });
    }
  }
  std::vector<std::shared_ptr<Pending>> batch;
  batch.swap(queue_);
  last_batch_size_ = urgent_queued_;
  urgent_queued_ = 0;
  return batch;
}

void SecurityAuditLog::run_committer() {
  while (true) {
    std::vector<std::shared_ptr<Pending>> batch;
    {
      std::unique_lock lock(queue_mutex_);
      if (queue_.empty()) {
        committer_running_ = false;
        return;
      }
      batch = take_batch(lock);
    }
    std::vector<Pending*> raw;
    raw.reserve(batch.size());
    for (auto& p : batch) raw.push_back(p.get());
    commit(raw);
    for (auto& p : batch) {
      // A caller that stopped waiting (cancelled, or its context gone) just
      // does not hear about its record; the record stays written.
      core::detail::wake(*p->waiter, nullptr, nullptr);
    }
  }
}

boost::asio::awaitable<AuditResult<AuditRecord>> append_security_audit_record(std::shared_ptr<SecurityAuditLog> log,
                                                                              AuditEvent event, AppendWait wait) {
  auto pending = std::make_shared<SecurityAuditLog::Pending>();
  pending->event = std::move(event);
  pending->may_wait = wait == AppendWait::may_wait;
  auto park = [&](const core::detail::WaiterPtr& waiter) {
    pending->waiter = waiter;
    log->enqueue(pending);
  };
  co_await core::detail::suspend_with(park);
  if (!pending->result) co_return audit_failure(SecurityAuditError::invalid("writer lock poisoned"));
  co_return std::move(*pending->result);
}

}  // namespace ombrel::audit
