#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/settings/audit_settings.hpp"
#include "audit/startup.hpp"
#include "fixture.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"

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

std::shared_ptr<SecurityAuditLog> open_ok(const fs::path& log) {
  auto opened = open_security_audit_log(log, core::real_clock());
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
  return opened ? *opened : nullptr;
}

// A ledger written through a handle, with `n` records.
void write_records(const fs::path& log, int n, std::uint64_t bytes_per_file = kAuditBytesPerFile) {
  auto records = read_retained_audit_records(log, kAuditMaxFiles, bytes_per_file);
  SecurityAuditLog::Options options;
  options.bytes_per_file = bytes_per_file;
  auto handle = SecurityAuditLog::create(
      log, records && !records->empty() ? records->back().record_hash : std::string(kAuditGenesisHash),
      core::real_clock(), options);
  for (int i = 0; i < n; ++i) ASSERT_TRUE(handle->append_blocking(event()));
}

TEST(AuditStartup, FirstStartCreatesAnEmptyLedger) {
  LedgerDir d;
  auto log = open_ok(d.log);
  ASSERT_TRUE(log);
  EXPECT_TRUE(fs::is_directory(d.log.parent_path()));
  EXPECT_EQ(slurp(continuity_manifest_path(d.log)), R"({"version":1,"max_files":10,"segments":[]})");
  EXPECT_FALSE(fs::exists(d.log)) << "no repair record on a fresh ledger";
  EXPECT_EQ(log->head(), kAuditGenesisHash);
  EXPECT_EQ(log->bytes_per_file(), 1'048'576u);
  EXPECT_EQ(log->max_files(), 10u);

  // The handle continues the chain; the next start verifies it.
  ASSERT_TRUE(log->append_blocking(event()));
  auto again = open_ok(d.log);
  EXPECT_EQ(again->head(), log->head());
  auto c = verify_audit_continuity_at_start(d.log, retained(d.log));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ContinuityOutcome::Verified);
}

TEST(AuditStartup, MissingManifest) {
  // Never rotated: the oldest record links to genesis, so nothing can be missing.
  {
    LedgerDir d;
    write_records(d.log, 3);
    fs::remove(continuity_manifest_path(d.log));
    auto c = verify_audit_continuity_at_start(d.log, retained(d.log));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, ContinuityOutcome::Created);
    fs::remove(continuity_manifest_path(d.log));
    auto log = open_ok(d.log);
    EXPECT_EQ(retained(d.log).size(), 3u) << "no repair record";
    EXPECT_EQ(log->head(), retained(d.log).back().record_hash);
  }
  // After a rotation dropped the oldest file, a missing manifest hides what
  // was dropped: refuse to start.
  {
    LedgerDir d;
    write_records(d.log, 30, 1400);
    auto all = retained(d.log, kAuditMaxFiles, 1400);
    // Fold the small files into a ledger of the real size: keep only the
    // newest records in the live file and drop the rest.
    std::string text;
    for (std::size_t i = all.size() - 5; i < all.size(); ++i) text += serialize_audit_record(all[i]) + "\n";
    for (std::uint64_t g = 1; g < kAuditMaxFiles; ++g) fs::remove(rotated_segment_path(d.log, g));
    spit(d.log, text);
    fs::remove(continuity_manifest_path(d.log));
    auto opened = open_security_audit_log(d.log, core::real_clock());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(),
              "security audit chain verification failed: continuity manifest is missing and the first retained record "
              "does not link to genesis (first_prev_hash=" +
                  all[all.size() - 5].prev_hash + ")");
    EXPECT_FALSE(fs::exists(continuity_manifest_path(d.log))) << "nothing is written";
    EXPECT_EQ(security_audit_startup_failure(opened.error()),
              "Ombrel security audit is not configured safely: " + opened.error().text());
  }
}

TEST(AuditStartup, StaleOrInvalidManifestIsRepairedAndRecorded) {
  using Spoil = void (*)(const fs::path& log);
  Spoil spoils[] = {
      [](const fs::path& log) { edit_file(log, "\"source\":", "\"source\" :"); },
      [](const fs::path& log) { spit(continuity_manifest_path(log), "{not json"); },
  };
  for (Spoil spoil : spoils) {
    LedgerDir d;
    write_records(d.log, 3);
    spoil(d.log);
    auto c = verify_audit_continuity_at_start(d.log, retained(d.log));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, ContinuityOutcome::Rederived);
    spoil(d.log);  // again, for the full start
    auto log = open_ok(d.log);
    auto records = retained(d.log);
    ASSERT_EQ(records.size(), 4u);
    const AuditRecord& heal = records.back();
    EXPECT_EQ(heal.request_id, "startup");
    EXPECT_EQ(heal.action, "audit.continuity_self_heal");
    EXPECT_EQ(heal.actor.sub, "system:ombrel");
    EXPECT_EQ(heal.actor.provider, "system");
    EXPECT_TRUE(validate_audit_actor(heal.actor)) << "the placeholder address passes the actor checks";
    EXPECT_EQ(heal.target, "manifest");
    EXPECT_EQ(heal.result, "healed");
    EXPECT_EQ(heal.source, "system");
    EXPECT_FALSE(heal.before_digest);
    EXPECT_EQ(heal.after_digest, *audit_metadata_digest(nlohmann::json{{"reason", std::string(kDegradedBootReason)}}));
    EXPECT_EQ(heal.prev_hash, records[2].record_hash);
    EXPECT_EQ(log->head(), heal.record_hash);
    // The next start finds everything in order and writes nothing.
    auto size = fs::file_size(d.log);
    open_ok(d.log);
    EXPECT_EQ(fs::file_size(d.log), size);
  }
}

TEST(AuditStartup, BrokenChainStopsTheStart) {
  LedgerDir d;
  write_records(d.log, 3);
  edit_file(d.log, "\"result\":\"authorized\"", "\"result\":\"AUTHORIZED\"");
  auto opened = open_security_audit_log(d.log, core::real_clock());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, SecurityAuditError::Kind::ChainBroken);
  EXPECT_NE(opened.error().message.find("does not match its recorded hash"), std::string::npos);
}

TEST(AuditStartup, TidiesTheFolder) {
  LedgerDir d;
  write_records(d.log, 2);
  std::string base = d.log.string();
  fs::path leftover = d.log.parent_path() / "..ombrel-security-audit.jsonl.continuity.json.tmp-1234";
  spit(leftover, "{}");
  spit(base + ".12", "x");
  spit(base + ".3", "");
  ::chmod((base + ".3").c_str(), 0644);
  ::chmod(base.c_str(), 0640);
  open_ok(d.log);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(base + ".12"));
  EXPECT_EQ(mode_of(base + ".3"), 0600u);
  EXPECT_EQ(mode_of(base), 0600u);
}

TEST(AuditStartup, FullLiveFileRotatesBeforeTheRepairRecord) {
  LedgerDir d;
  write_records(d.log, 1);
  std::string text = slurp(d.log);
  text.append(kAuditBytesPerFile - text.size(), '\n');
  spit(d.log, text);  // exactly full, and the manifest is now stale
  auto log = open_ok(d.log);
  EXPECT_EQ(fs::file_size(rotated_segment_path(d.log, 1)), kAuditBytesPerFile);
  auto live = lines_of(slurp(d.log));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live[0].find("audit.continuity_self_heal"), std::string::npos);
}

TEST(AuditStartup, RepairThatCannotBeWrittenStopsTheStart) {
  LedgerDir d;
  write_records(d.log, 3);
  edit_file(d.log, "\"source\":", "\"source\" :");
  // The manifest (small) can still be written, the repair line cannot.
  auto size = fs::file_size(d.log);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit limit = old_limit;
  limit.rlim_cur = size + 10;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto opened = open_security_audit_log(d.log, core::real_clock());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, SecurityAuditError::Kind::Io);
  EXPECT_EQ(fs::file_size(d.log), size);
}

// An append killed in the middle of its write: the live file ends in part
// of the next record's line, and the manifest still describes the file
// before it.
TEST(AuditStartup, TornTailIsCutBackAndRecorded) {
  for (std::size_t keep : {std::size_t{1}, std::size_t{100}, std::size_t{0} /* the whole line, only its newline lost */}) {
    LedgerDir d;
    write_records(d.log, 4);
    std::string whole = slurp(d.log);
    std::string manifest = slurp(continuity_manifest_path(d.log));
    write_records(d.log, 1);
    std::string next = lines_of(slurp(d.log)).back();
    std::string torn = keep == 0 ? next : next.substr(0, keep);
    spit(d.log, whole + torn);
    spit(continuity_manifest_path(d.log), manifest);

    auto log = open_ok(d.log);
    ASSERT_TRUE(log);
    auto records = retained(d.log);
    ASSERT_EQ(records.size(), 5u) << "four whole records and the repair";
    EXPECT_TRUE(verify_audit_chain(records));
    const AuditRecord& heal = records.back();
    EXPECT_EQ(heal.action, "audit.continuity_self_heal");
    EXPECT_EQ(heal.request_id, "startup");
    EXPECT_EQ(heal.prev_hash, records[3].record_hash);
    EXPECT_EQ(heal.after_digest, *audit_metadata_digest(nlohmann::json{{"reason", std::string(kTornTailReason)},
                                                                         {"bytes_cut", torn.size()},
                                                                         {"cut_sha256", sha256_hex(torn)}}));
    EXPECT_EQ(slurp(d.log).substr(0, whole.size()), whole);
    EXPECT_EQ(log->head(), heal.record_hash);
    ASSERT_TRUE(log->append_blocking(event())) << "the handle continues the healed chain";
    auto c = verify_audit_continuity_at_start(d.log, retained(d.log));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, ContinuityOutcome::Verified);
  }
}

TEST(AuditStartup, TornTailAfterARotationIsCutBack) {
  LedgerDir d;
  write_records(d.log, 30, 1400);
  std::string manifest = slurp(continuity_manifest_path(d.log));
  auto before = retained(d.log);
  // The interrupted append had rotated the live file away, then died
  // writing the first line of the new one.
  ASSERT_TRUE(rotate_audit_segments(d.log, kAuditMaxFiles));
  spit(d.log, "{\"version\":1,\"event_id\":\"");
  auto log = open_ok(d.log);
  ASSERT_TRUE(log);
  auto records = retained(d.log);
  EXPECT_TRUE(verify_audit_chain(records));
  EXPECT_EQ(records.back().action, "audit.continuity_self_heal");
  EXPECT_EQ(records[records.size() - 2].record_hash, before.back().record_hash);
  EXPECT_EQ(lines_of(slurp(d.log)).size(), 1u);
}

TEST(AuditStartup, TornTailIsLeftWhenAnythingElseChanged) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& log);
  };
  Case cases[] = {
      {"a kept line edited", [](const fs::path& log) { edit_file(log, "\"source\":", "\"source\" :"); }},
      {"a rotated file edited",
       [](const fs::path& log) { edit_file(rotated_segment_path(log, 1), "\"source\":", "\"source\" :"); }},
      {"the manifest unreadable", [](const fs::path& log) { spit(continuity_manifest_path(log), "{not json"); }},
      {"a broken line before the last",
       [](const fs::path& log) { edit_file(log, "\"version\":1", "\"version\":1,\"version\":1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerDir d;
    write_records(d.log, 12, 2000);  // several files
    c.spoil(d.log);
    spit(d.log, slurp(d.log) + "{\"version\":1,\"ev");
    std::string live = slurp(d.log);
    auto opened = open_security_audit_log(d.log, core::real_clock());
    EXPECT_FALSE(opened);
    EXPECT_EQ(slurp(d.log), live) << "nothing was cut";
  }
}

TEST(AuditStartup, LogPath) {
  test::LayoutEnv env{{"OMBREL_SECURITY_AUDIT_LOG", "   "}};
  EXPECT_EQ(api::resolve_security_audit_log_path(test::lookup_of(env), "/home/op"),
            "/home/op/.tovrin/logs/ombrel-security-audit.jsonl");
  env["TOVRIN_HOME"] = "/srv/agent";
  EXPECT_EQ(api::resolve_security_audit_log_path(test::lookup_of(env), "/home/op"),
            "/srv/agent/logs/ombrel-security-audit.jsonl");
  env["OMBREL_SECURITY_AUDIT_LOG"] = " /var/audit/ledger.jsonl \n";
  EXPECT_EQ(api::resolve_security_audit_log_path(test::lookup_of(env), "/home/op"), "/var/audit/ledger.jsonl");
}

}  // namespace
}  // namespace ombrel::audit
