#include "audit/ledger/ledger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "audit/ledger/io_util.hpp"
#include "audit/ledger/ledger_files.hpp"
#include "core/time/clock.hpp"
#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "fixture.hpp"
#include "support/async.hpp"
#include "support/faulty_file_system.hpp"
#include "support/flush_gate.hpp"
#include "support/scoped_file_system.hpp"

namespace ombrel::audit {
namespace {

using testing::edit_file;
using testing::event;
using testing::LedgerDir;
using testing::lines_of;
using testing::mode_of;
using testing::retained;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;

// Runs with a permissive umask so the modes seen are the ones the ledger
// sets, not what the umask left.
class UmaskZero {
 public:
  UmaskZero() : old_(::umask(0)) {}
  ~UmaskZero() { ::umask(old_); }

 private:
  mode_t old_;
};

std::size_t line_length(const AuditRecord& r) { return serialize_audit_record(r).size() + 1; }

TEST(AuditLedger, FirstAppendCreatesAPrivateLedger) {
  UmaskZero umask_zero;
  LedgerDir d;
  ::chmod(d.dir.path().c_str(), 0755);
  auto log = d.handle();
  auto r = log->append_blocking(event());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->prev_hash, kAuditGenesisHash);
  EXPECT_EQ(r->record_hash, audit_record_hash(*r));
  EXPECT_EQ(log->head(), r->record_hash);

  EXPECT_EQ(mode_of(d.log.parent_path()), 0700u);
  EXPECT_EQ(mode_of(d.dir.path()), 0755u) << "an existing folder is left as it was";
  EXPECT_EQ(mode_of(d.log), 0600u);
  EXPECT_EQ(mode_of(continuity_manifest_path(d.log)), 0600u);

  auto manifest = parse_continuity_manifest(slurp(continuity_manifest_path(d.log)));
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->segments.size(), 1u);
  const auto& s = manifest->segments[0];
  EXPECT_EQ(s.generation, 0u);
  EXPECT_EQ(s.record_count, 1u);
  EXPECT_EQ(s.first_prev_hash, std::string(kAuditGenesisHash));
  EXPECT_EQ(s.last_record_hash, r->record_hash);
  EXPECT_EQ(s.content_hash, sha256_hex(slurp(d.log)));
  EXPECT_TRUE(load_continuity_manifest(d.log, kAuditMaxFiles));

  // An existing live file with a loose mode is tightened on the next append.
  ::chmod(d.log.c_str(), 0644);
  ASSERT_TRUE(log->append_blocking(event()));
  EXPECT_EQ(mode_of(d.log), 0600u);
}

TEST(AuditLedger, FieldsAreCheckedRedactedAndDigestsNormalised) {
  LedgerDir d;
  auto log = d.handle();
  AuditEvent ev = event("task.update", "  note token=abc  ");
  ev.before_digest = "sha256:" + std::string(64, 'A');
  ev.after_digest = "sha256:short";
  auto r = log->append_blocking(ev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "note [REDACTED]");
  EXPECT_EQ(r->before_digest, ev.before_digest);
  EXPECT_FALSE(r->after_digest);

  std::string head = log->head();
  auto bad = log->append_blocking(event("task.update", "kanban-task", std::string(161, 'r')));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "security audit record is invalid: invalid request");
  EXPECT_EQ(log->head(), head) << "a refused record takes no place in the chain";
  EXPECT_EQ(retained(d.log).size(), 1u);
}

// A clock at a whole second makes every line of the same fields the same length.
struct FixedClockLedger : LedgerDir {
  core::ManualClock clock;
  std::shared_ptr<SecurityAuditLog> fixed_handle() { return handle({}, &clock); }
};

TEST(AuditLedger, RotationBoundary) {
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    FixedClockLedger d;
    auto log = d.fixed_handle();
    auto first = log->append_blocking(event());
    ASSERT_TRUE(first);
    std::size_t length = line_length(*first);
    // Blank lines hold no records: pad the live file so that exactly one
    // more line of this length fits (or misses by one byte).
    std::string text = slurp(d.log);
    text.append(kAuditBytesPerFile - 2 * length + extra, '\n');
    spit(d.log, text);
    ASSERT_TRUE(write_continuity_manifest(d.log, kAuditMaxFiles));

    auto second = log->append_blocking(event());
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_EQ(line_length(*second), length);
    if (extra == 0) {
      EXPECT_EQ(fs::file_size(d.log), kAuditBytesPerFile) << "a line that fills the file exactly is not rotated";
      EXPECT_FALSE(fs::exists(rotated_segment_path(d.log, 1)));
      ASSERT_TRUE(log->append_blocking(event()));
    }
    // Now the live file was full: it became generation 1 and the new line
    // started a new live file.
    EXPECT_TRUE(fs::exists(rotated_segment_path(d.log, 1)));
    EXPECT_EQ(fs::file_size(d.log), length);
    auto records = retained(d.log);
    EXPECT_TRUE(verify_audit_chain(records));
    EXPECT_TRUE(load_continuity_manifest(d.log, kAuditMaxFiles));
  }
}

// The start reads each file once for both its records and the manifest;
// what it derives must be what the files imply when read again.
TEST(AuditLedger, OneReadGivesTheRecordsAndTheDerivedManifest) {
  LedgerDir d;
  SecurityAuditLog::Options small;
  small.bytes_per_file = 1400;  // two records per file
  auto log = d.handle(small);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(log->append_blocking(event()));
  spit(rotated_segment_path(d.log, 5), "");  // an empty generation is a segment too
  ASSERT_TRUE(write_continuity_manifest(d.log, kAuditMaxFiles));
  auto retained_ledger = read_retained_ledger(d.log, kAuditMaxFiles, small.bytes_per_file);
  ASSERT_TRUE(retained_ledger) << retained_ledger.error().text();
  auto derived = derive_continuity_manifest(d.log, kAuditMaxFiles);
  ASSERT_TRUE(derived);
  EXPECT_EQ(retained_ledger->manifest, *derived);
  ASSERT_GE(derived->segments.size(), 4u);
  const auto records = retained(d.log, kAuditMaxFiles, small.bytes_per_file);
  ASSERT_EQ(retained_ledger->records.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(retained_ledger->records[i].record_hash, records[i].record_hash);
  }
  EXPECT_TRUE(check_continuity_manifest(d.log, kAuditMaxFiles, retained_ledger->manifest));

  // A file changed since the manifest was written no longer matches it.
  spit(rotated_segment_path(d.log, 5), "\n");
  auto reread = read_retained_ledger(d.log, kAuditMaxFiles, small.bytes_per_file);
  ASSERT_TRUE(reread);
  auto mismatch = check_continuity_manifest(d.log, kAuditMaxFiles, reread->manifest);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().text().find("continuity manifest mismatch") != std::string::npos)
      << mismatch.error().text();
}

TEST(AuditLedger, TenGenerationShift) {
  LedgerDir d;
  SecurityAuditLog::Options small;
  small.bytes_per_file = 1400;  // two records per file
  auto log = d.handle(small);
  auto append_until_rotation = [&] {
    for (int i = 0; i < 10; ++i) {
      auto before = fs::exists(d.log) ? fs::file_size(d.log) : 0;
      auto r = log->append_blocking(event());
      ASSERT_TRUE(r) << r.error().text();
      if (fs::file_size(d.log) < before) return;
    }
    FAIL() << "no rotation";
  };
  while (!fs::exists(rotated_segment_path(d.log, 9))) append_until_rotation();
  std::string eighth = slurp(rotated_segment_path(d.log, 8));
  auto all_before = retained(d.log, 10, small.bytes_per_file);
  append_until_rotation();
  EXPECT_EQ(slurp(rotated_segment_path(d.log, 9)), eighth) << "generation 8 moved up; the old 9 is gone";
  EXPECT_FALSE(fs::exists(rotated_segment_path(d.log, 10)));
  auto manifest = parse_continuity_manifest(slurp(continuity_manifest_path(d.log)));
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->segments.size(), 10u);
  for (std::size_t j = 0; j < 10; ++j) EXPECT_EQ(manifest->segments[j].generation, 9 - j);
  auto records = retained(d.log, 10, small.bytes_per_file);
  EXPECT_TRUE(verify_audit_chain(records));
  EXPECT_NE(records.front().prev_hash, kAuditGenesisHash) << "the oldest retained record links to a dropped one";
  EXPECT_NE(records.front().event_id, all_before.front().event_id);
}

TEST(AuditLedger, RecordOverTheBoundChangesNothing) {
  LedgerDir d;
  SecurityAuditLog::Options tiny;
  tiny.bytes_per_file = 300;
  auto log = d.handle(tiny);
  auto r = log->append_blocking(event());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "security audit record is invalid: record exceeds audit bound");
  EXPECT_FALSE(fs::exists(d.log.parent_path()));
  EXPECT_EQ(log->head(), kAuditGenesisHash);
}

TEST(AuditLedger, StrayGenerationsArePruned) {
  LedgerDir d;
  auto log = d.handle();
  ASSERT_TRUE(log->append_blocking(event()));
  std::string base = d.log.string();
  for (const char* suffix : {".10", ".12", ".099", ".+12", ".a12", ".12a", ".-1", ".", ".9x"}) spit(base + suffix, "x");
  ASSERT_TRUE(log->append_blocking(event()));
  for (const char* gone : {".10", ".12", ".099", ".+12"}) EXPECT_FALSE(fs::exists(base + gone)) << gone;
  for (const char* kept : {".a12", ".12a", ".-1", ".", ".9x"}) EXPECT_TRUE(fs::exists(base + kept)) << kept;
}

TEST(AuditLedger, ManifestDeletedBetweenAppendsIsRewritten) {
  LedgerDir d;
  auto log = d.handle();
  ASSERT_TRUE(log->append_blocking(event()));
  fs::remove(continuity_manifest_path(d.log));
  ASSERT_TRUE(log->append_blocking(event()));
  EXPECT_TRUE(load_continuity_manifest(d.log, kAuditMaxFiles));
  auto records = retained(d.log);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].action, "task.update") << "a missing manifest is not recorded as a repair";
}

// Files of several generations, a warm handle.
struct MultiGeneration : LedgerDir {
  SecurityAuditLog::Options options;
  std::shared_ptr<SecurityAuditLog> log;

  MultiGeneration() {
    options.bytes_per_file = 1400;
    log = handle(options);
    for (int i = 0; i < 100 && !fs::exists(rotated_segment_path(log->path(), 3)); ++i) {
      EXPECT_TRUE(log->append_blocking(event("task.update", "t" + std::to_string(i))));
    }
    EXPECT_TRUE(fs::exists(rotated_segment_path(log->path(), 3)));
  }
  std::vector<AuditRecord> records() const { return retained(log->path(), 10, options.bytes_per_file); }
};

TEST(AuditLedger, EditedGenerationIsAMismatchThatGetsRecorded) {
  MultiGeneration m;
  fs::path third = rotated_segment_path(m.log->path(), 3);
  edit_file(third, "\"result\":", "\"result\": ");  // layout only: the chain stays valid
  EXPECT_TRUE(verify_audit_chain(m.records()));
  auto mismatch = load_continuity_manifest(m.log->path(), 10);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, SecurityAuditError::Kind::ChainBroken);
  EXPECT_TRUE(mismatch.error().message.starts_with("continuity manifest mismatch: manifest segment "))
      << mismatch.error().message;
  EXPECT_NE(mismatch.error().message.find(" != ledger gen 3 byte_length=" + std::to_string(fs::file_size(third))),
            std::string::npos)
      << mismatch.error().message;

  auto r = m.log->append_blocking(event("task.delete"));
  ASSERT_TRUE(r) << r.error().text();
  auto records = m.records();
  ASSERT_GE(records.size(), 2u);
  const AuditRecord& heal = records[records.size() - 2];
  EXPECT_EQ(heal.action, "audit.continuity_self_heal");
  EXPECT_EQ(heal.actor.sub, "system:ombrel");
  EXPECT_EQ(heal.target, "manifest");
  EXPECT_EQ(heal.result, "healed");
  EXPECT_TRUE(heal.after_digest);
  EXPECT_EQ(records.back().action, "task.delete");
  EXPECT_EQ(records.back().prev_hash, heal.record_hash);
  EXPECT_TRUE(verify_audit_chain(records));
  EXPECT_TRUE(load_continuity_manifest(m.log->path(), 10));
}

TEST(AuditLedger, ReplacedNewestRecordMovesTheHead) {
  LedgerDir d;
  auto log = d.handle();
  ASSERT_TRUE(log->append_blocking(event()));
  auto second = log->append_blocking(event());
  ASSERT_TRUE(second);
  AuditRecord forged = *second;
  forged.target = "forged";
  forged.event_id = core::uuid_v4();
  forged.record_hash = audit_record_hash(forged);
  auto lines = lines_of(slurp(d.log));
  spit(d.log, lines[0] + "\n" + serialize_audit_record(forged) + "\n");
  ASSERT_TRUE(verify_audit_chain(retained(d.log)));
  auto r = log->append_blocking(event());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "security audit chain verification failed: ledger head moved: expected " + second->record_hash.substr(0, 8));
}

TEST(AuditLedger, TamperingWithACachedFileIsFoundAtTheNextAppend) {
  struct Tamper {
    const char* name;
    void (*apply)(const fs::path& log);
  } tampers[] = {
      {"same-size edit of the live file",
       [](const fs::path& log) { edit_file(log, "\"target\":\"t8\"", "\"target\":\"t9\""); }},
      {"same-size edit of generation 1 with its mtime put back",
       [](const fs::path& log) {
         fs::path g1 = rotated_segment_path(log, 1);
         struct stat st{};
         ::stat(g1.c_str(), &st);
         edit_file(g1, "\"result\":\"authorized\"", "\"result\":\"AUTHORIZED\"");
         timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, g1.c_str(), times, 0);
       }},
      {"a record dropped from the middle",
       [](const fs::path& log) {
         fs::path g2 = rotated_segment_path(log, 2);
         auto lines = lines_of(slurp(g2));
         spit(g2, lines.back() + "\n");
       }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    MultiGeneration m;
    ASSERT_TRUE(m.log->append_blocking(event("task.update", "t8")));
    t.apply(m.log->path());
    auto r = m.log->append_blocking(event());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SecurityAuditError::Kind::ChainBroken) << r.error().text();
    // And it stays refused: nothing was appended over the evidence.
    EXPECT_FALSE(m.log->append_blocking(event()));
  }

  // Deleting the oldest generation keeps the chain valid; the manifest
  // notices, and the repair is recorded before the manifest is rewritten.
  MultiGeneration m;
  fs::path oldest;
  for (std::uint64_t g = 9; g >= 1; --g) {
    if (fs::exists(rotated_segment_path(m.log->path(), g))) {
      oldest = rotated_segment_path(m.log->path(), g);
      break;
    }
  }
  fs::remove(oldest);
  auto r = m.log->append_blocking(event("task.delete"));
  ASSERT_TRUE(r) << r.error().text();
  auto records = m.records();
  EXPECT_EQ(records[records.size() - 2].action, "audit.continuity_self_heal");
}

// Reads of one file see one byte changed, as if someone had edited the file
// within its timestamps' granularity: its key stays the same, only the
// content can tell.
class EditedBehindTheKey : public core::RealFileSystem {
 public:
  EditedBehindTheKey(fs::path file, std::size_t at, char to) : file_(std::move(file)), at_(at), to_(to) {}
  int open(const char* path, int flags, mode_t mode) override {
    int fd = core::RealFileSystem::open(path, flags, mode);
    if (fd >= 0 && fs::path(path) == file_) offsets_[fd] = 0;
    return fd;
  }
  ssize_t read(int fd, void* buf, std::size_t n) override {
    ssize_t got = core::RealFileSystem::read(fd, buf, n);
    auto it = offsets_.find(fd);
    if (got <= 0 || it == offsets_.end()) return got;
    if (at_ >= it->second && at_ < it->second + static_cast<std::size_t>(got)) {
      static_cast<char*>(buf)[at_ - it->second] = to_;
    }
    it->second += static_cast<std::size_t>(got);
    return got;
  }
  int close(int fd) override {
    offsets_.erase(fd);
    return core::RealFileSystem::close(fd);
  }

 private:
  fs::path file_;
  std::size_t at_;
  char to_;
  std::map<int, std::size_t> offsets_;
};

TEST(AuditLedger, ContentChangedBehindAnUnchangedKeyIsFound) {
  // The live file spans several of the pieces the check reads; the change
  // lands in the first, a middle or the last record, right after an append
  // of the ledger's own (so the key alone cannot vouch for the file).
  constexpr int kRecords = 400;
  enum Where { first, middle, last };
  for (Where where : {first, middle, last}) {
    SCOPED_TRACE(where);
    LedgerDir d;
    auto log = d.handle();
    {
      test::ContextThread thread;
      std::vector<std::future<AuditResult<AuditRecord>>> appends;
      for (int i = 0; i < kRecords; ++i) {
        appends.push_back(
            thread.spawn(append_security_audit_record(log, event("task.update", "t" + std::to_string(i)))));
      }
      for (auto& f : appends) ASSERT_TRUE(test::get(f));
    }
    ASSERT_TRUE(log->append_blocking(event()));
    const std::string written = slurp(d.log);
    ASSERT_GT(written.size(), 2u * 64 * 1024);
    const std::size_t from = where == first    ? 0
                             : where == middle ? written.size() / 2
                                               : written.rfind('\n', written.size() - 2);
    // A hex digit of a prev_hash: the line still parses, its hash no longer
    // matches.
    const std::string marker = "\"prev_hash\":\"";
    const std::size_t at = written.find(marker, from) + marker.size();
    ASSERT_LT(at, written.size());
    EditedBehindTheKey edited(d.log, at, written[at] == '0' ? '1' : '0');
    test::ScopedFileSystem seam(edited);
    auto r = log->append_blocking(event());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SecurityAuditError::Kind::ChainBroken) << r.error().text();
    EXPECT_EQ(slurp(d.log), written) << "nothing was appended over the change";
  }
}

TEST(AuditLedgerFiles, ContentComparedPieceByPiece) {
  test::TempDir dir;
  const fs::path file = dir.path() / "f";
  std::string text(3 * 64 * 1024 + 17, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string on_disk;
    bool equal;
  };
  auto flipped = [&](std::size_t at) {
    std::string t = text;
    t[at] = '#';
    return t;
  };
  const Case cases[] = {
      {"the same", text, true},
      {"first byte differs", flipped(0), false},
      {"byte after the first piece differs", flipped(64 * 1024), false},
      {"last byte differs", flipped(text.size() - 1), false},
      {"one byte longer", text + "x", false},
      {"one byte shorter", text.substr(0, text.size() - 1), false},
      {"empty", "", false},
  };
  std::string buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(file, c.on_disk);
    EXPECT_EQ(io::file_content_equals(file, text, buffer), c.equal);
  }
  spit(file, "");
  EXPECT_TRUE(io::file_content_equals(file, "", buffer));
  EXPECT_FALSE(io::file_content_equals(dir.path() / "missing", "", buffer));
}

TEST(AuditLedger, FailedManifestRewriteDoesNotWedgeTheLedger) {
  LedgerDir d;
  auto log = d.handle();
  ASSERT_TRUE(log->append_blocking(event()));
  // A directory in the manifest's place: it can be neither read nor replaced.
  fs::path manifest = continuity_manifest_path(d.log);
  fs::remove(manifest);
  fs::create_directories(manifest / "blocker");

  auto failed = log->append_blocking(event("task.create"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SecurityAuditError::Kind::Io);
  auto records = retained(d.log);
  ASSERT_EQ(records.back().action, "task.create") << "the line itself was written";
  EXPECT_EQ(log->head(), records.back().record_hash) << "the head moved with the durable line";

  fs::remove_all(manifest);
  auto next = log->append_blocking(event("task.delete"));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->prev_hash, records.back().record_hash);
  EXPECT_TRUE(verify_audit_chain(retained(d.log)));
  EXPECT_TRUE(load_continuity_manifest(d.log, kAuditMaxFiles));
}

TEST(AuditLedger, FaultTableThroughTheSeam) {
  using test::FsFault;
  using test::FsOp;
  struct Case {
    std::string name;
    FsFault fault;
    // Whether the new line is durable afterwards (else the ledger is as it
    // was); a durable line with a failed manifest rewrite still fails the
    // append, and the next append records the repair.
    bool line_written;
  };
  const Case cases[] = {
      {"line write: I/O error", {FsOp::write, 1, EIO}, false},
      {"line write: short, then disk full", {FsOp::write, 1, ENOSPC, true}, false},
      {"line flush", {FsOp::flush, 1, EIO}, false},
      {"manifest write", {FsOp::write, 2, ENOSPC}, true},
      {"manifest flush", {FsOp::flush, 2, EIO}, true},
      {"manifest rename", {FsOp::rename, 1, EIO}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerDir d;
    auto log = d.handle();
    ASSERT_TRUE(log->append_blocking(event("task.create")));
    const std::string ledger_before = slurp(d.log);
    const std::string manifest_before = slurp(continuity_manifest_path(d.log));
    const std::string head_before = log->head();

    test::FaultyFileSystem faulty;
    faulty.add(c.fault);
    AuditResult<AuditRecord> r;
    {
      test::ScopedFileSystem seam(faulty);
      r = log->append_blocking(event("task.update"));
    }
    EXPECT_TRUE(faulty.all_fired());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SecurityAuditError::Kind::Io) << r.error().text();
    auto records = retained(d.log);
    if (c.line_written) {
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records.back().action, "task.update");
      EXPECT_EQ(log->head(), records.back().record_hash) << "the head moved with the durable line";
      EXPECT_EQ(slurp(continuity_manifest_path(d.log)), manifest_before) << "the old manifest, whole";
    } else {
      EXPECT_EQ(slurp(d.log), ledger_before) << "the ledger is back to where it was";
      EXPECT_EQ(log->head(), head_before);
      EXPECT_TRUE(load_continuity_manifest(d.log, kAuditMaxFiles));
    }
    for (const auto& entry : fs::directory_iterator(d.log.parent_path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }

    // The ledger goes on: the next append succeeds and everything verifies.
    auto next = log->append_blocking(event("task.delete"));
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE(verify_audit_chain(retained(d.log)));
    EXPECT_TRUE(load_continuity_manifest(d.log, kAuditMaxFiles));
    const auto after = retained(d.log);
    if (c.line_written) {
      ASSERT_EQ(after.size(), 4u) << "the repair record precedes the new one";
      EXPECT_EQ(after[2].action, kContinuitySelfHealAction);
    } else {
      ASSERT_EQ(after.size(), 2u);
    }
  }
}

TEST(AuditLedger, UnmeasurableLiveFileFailsTheAppend) {
  LedgerDir d;
  fs::create_directories(d.log.parent_path());
  fs::create_symlink(d.log.filename(), d.log);  // a link to itself: ELOOP
  auto log = d.handle();
  auto r = log->append_blocking(event());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecurityAuditError::Kind::Io);
  EXPECT_TRUE(fs::is_symlink(d.log));
  EXPECT_FALSE(fs::exists(rotated_segment_path(d.log, 1)));
}

TEST(AuditLedger, ConcurrentAppendsNeverInterleaveOrBreakTheChain) {
  LedgerDir d;
  SecurityAuditLog::Options options;
  options.bytes_per_file = 64 * 1024;  // several rotations on the way
  auto log = d.handle(options);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  std::vector<std::unique_ptr<test::ContextThread>> threads;
  std::vector<std::future<AuditResult<AuditRecord>>> results;
  for (int t = 0; t < kThreads; ++t) threads.push_back(std::make_unique<test::ContextThread>());
  for (int i = 0; i < kPerThread; ++i) {
    for (int t = 0; t < kThreads; ++t) {
      std::string id = "req-" + std::to_string(t) + "-" + std::to_string(i);
      results.push_back(threads[t]->spawn(append_security_audit_record(log, event("task.update", "x", id))));
    }
  }
  // Blocking appends from a plain thread join the same queue of writers.
  auto direct = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < 20; ++i) ok += log->append_blocking(event("task.update", "x", "direct-" + std::to_string(i))) ? 1 : 0;
    return ok;
  });
  std::set<std::string> written;
  for (auto& f : results) {
    auto r = test::get(f);
    ASSERT_TRUE(r) << r.error().text();
    written.insert(r->request_id);
  }
  EXPECT_EQ(test::get(direct), 20);
  EXPECT_EQ(written.size(), static_cast<std::size_t>(kThreads * kPerThread));

  auto records = retained(d.log, kAuditMaxFiles, options.bytes_per_file);
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kThreads * kPerThread + 20));
  EXPECT_TRUE(verify_audit_chain(records));
  EXPECT_EQ(records.back().record_hash, log->head());
  EXPECT_TRUE(load_continuity_manifest(d.log, kAuditMaxFiles));
  std::set<std::string> events;
  for (const auto& r : records) events.insert(r.event_id);
  EXPECT_EQ(events.size(), records.size());
}

// Appends that queue while a batch is being written go out together in the
// next batch: chained in arrival order, one flush of the live file for all of
// them, and one outcome for all of them when that batch cannot be written.
TEST(AuditLedger, AppendsQueuedBehindABatchShareItsFateAndItsFlush) {
  using test::FsFault;
  using test::FsOp;
  struct Case {
    std::string name;
    std::optional<FsFault> fault;
    // Under the seam the batch in progress writes and flushes first (its
    // line, then the manifest): the queued batch's line is write 3 and
    // flush 3, its manifest write 4 and flush 4.
    bool lines_written;
    bool appends_succeed;
  };
  const Case cases[] = {
      {"written together", std::nullopt, true, true},
      {"their line write runs out of space half-way", FsFault{FsOp::write, 3, ENOSPC, true}, false, false},
      {"their line flush fails", FsFault{FsOp::flush, 3, EIO}, false, false},
      {"their manifest flush fails", FsFault{FsOp::flush, 4, EIO}, true, false},
  };
  constexpr int kQueued = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerDir d;
    auto log = d.handle();
    ASSERT_TRUE(log->append_blocking(event("task.create")));
    test::ContextThread thread;

    test::FlushGate gate;
    if (c.fault) gate.add(*c.fault);
    std::vector<std::future<AuditResult<AuditRecord>>> queued;
    AuditResult<AuditRecord> first;
    std::string ledger_after_first;
    {
      test::ScopedFileSystem seam(gate);
      auto in_progress = thread.spawn(append_security_audit_record(log, event("task.update", "x", "first")));
      test::get(gate.entered());
      for (int i = 0; i < kQueued; ++i) {
        queued.push_back(thread.spawn(append_security_audit_record(log, event("task.update", "x", "q" + std::to_string(i)))));
      }
      thread.call([] {});  // every queued append has reached the queue
      gate.release();
      first = test::get(in_progress);
      ASSERT_TRUE(first) << first.error().text();
      std::vector<AuditResult<AuditRecord>> results;
      for (auto& f : queued) results.push_back(test::get(f));
      if (c.fault) {
        EXPECT_TRUE(gate.all_fired());
      } else {
        EXPECT_EQ(gate.count(FsOp::flush), 4) << "one flush of the live file and one of the manifest per batch";
      }

      const AuditRecord* previous = &*first;
      for (int i = 0; i < kQueued; ++i) {
        SCOPED_TRACE(i);
        if (!c.appends_succeed) {
          ASSERT_FALSE(results[i]) << "every waiter of the batch hears of its failure";
          EXPECT_EQ(results[i].error().kind, SecurityAuditError::Kind::Io);
          continue;
        }
        ASSERT_TRUE(results[i]) << results[i].error().text();
        EXPECT_EQ(results[i]->request_id, "q" + std::to_string(i));
        EXPECT_EQ(results[i]->prev_hash, previous->record_hash) << "chained in arrival order";
        previous = &*results[i];
      }
    }

    auto records = retained(d.log);
    ASSERT_EQ(records.size(), 2u + (c.lines_written ? kQueued : 0)) << "all of the batch or none of it";
    EXPECT_EQ(records[1].record_hash, first->record_hash);
    for (std::size_t i = 2; i < records.size(); ++i) EXPECT_EQ(records[i].request_id, "q" + std::to_string(i - 2));
    EXPECT_EQ(slurp(d.log).back(), '\n') << "no line half-written";
    for (const auto& entry : fs::directory_iterator(d.log.parent_path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }

    // Nothing after the batch is lost: the next append lands, after the
    // repair record when the batch's lines outlived its manifest.
    auto next = log->append_blocking(event("task.delete", "x", "next"));
    ASSERT_TRUE(next) << next.error().text();
    const auto after = retained(d.log);
    ASSERT_EQ(after.size(), records.size() + (c.lines_written && !c.appends_succeed ? 2 : 1));
    EXPECT_EQ(after.back().request_id, "next");
    EXPECT_TRUE(verify_audit_chain(after));
    EXPECT_TRUE(load_continuity_manifest(d.log, kAuditMaxFiles));
  }
}

// Records that may wait are held for company; one that may not wait ends the
// hold at once, and everything queued goes out in its batch, in arrival
// order. The hold here is far longer than any test runs: only the record that
// may not wait can end it.
TEST(AuditLedger, HeldRecordsGoOutWithTheFirstThatMayNotWait) {
  constexpr int kHeld = 6;
  LedgerDir d;
  SecurityAuditLog::Options options;
  options.hold_wait = std::chrono::hours(1);
  auto log = d.handle(options);
  ASSERT_TRUE(log->append_blocking(event("task.create")));
  test::ContextThread thread;
  test::FaultyFileSystem counting;
  test::ScopedFileSystem seam(counting);

  std::vector<std::future<AuditResult<AuditRecord>>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(thread.spawn(
        append_security_audit_record(log, event("task.update", "x", "h" + std::to_string(i)), AppendWait::may_wait)));
  }
  thread.call([] {});  // every held append has reached the queue
  EXPECT_EQ(retained(d.log).size(), 1u) << "nothing held is written before the hold ends";
  for (auto& f : held) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  auto urgent = test::get(thread.spawn(append_security_audit_record(log, event("task.delete", "x", "u"))));
  ASSERT_TRUE(urgent) << urgent.error().text();
  std::string previous = retained(d.log).front().record_hash;
  for (int i = 0; i < kHeld; ++i) {
    auto r = test::get(held[i]);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->request_id, "h" + std::to_string(i));
    EXPECT_EQ(r->prev_hash, previous) << "chained in arrival order";
    previous = r->record_hash;
  }
  EXPECT_EQ(urgent->prev_hash, previous);
  EXPECT_EQ(counting.count(test::FsOp::flush), 2) << "one batch: one flush of the live file, one of the manifest";
  EXPECT_EQ(retained(d.log).size(), 2u + kHeld);
  EXPECT_TRUE(load_continuity_manifest(d.log, kAuditMaxFiles));
}

// Without a record that may not wait, held records are written once their
// hold is over (or at once with no hold), durable and checked like any other.
TEST(AuditLedger, HeldRecordsAreWrittenWhenTheHoldEnds) {
  for (auto hold : {std::chrono::microseconds(0), std::chrono::microseconds(2000)}) {
    SCOPED_TRACE(hold.count());
    LedgerDir d;
    SecurityAuditLog::Options options;
    options.hold_wait = hold;
    auto log = d.handle(options);
    test::ContextThread thread;
    std::vector<std::future<AuditResult<AuditRecord>>> held;
    for (int i = 0; i < 20; ++i) {
      held.push_back(thread.spawn(
          append_security_audit_record(log, event("task.update", "x", "h" + std::to_string(i)), AppendWait::may_wait)));
    }
    for (auto& f : held) {
      auto r = test::get(f);
      ASSERT_TRUE(r) << r.error().text();
    }
    auto records = retained(d.log);
    ASSERT_EQ(records.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(records[i].request_id, "h" + std::to_string(i));
    EXPECT_TRUE(verify_audit_chain(records));
    EXPECT_EQ(records.back().record_hash, log->head());
    EXPECT_TRUE(load_continuity_manifest(d.log, kAuditMaxFiles));
  }
}

}  // namespace
}  // namespace ombrel::audit
