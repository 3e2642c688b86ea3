#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audit/ledger/record.hpp"
#include "core/text/text.hpp"
#include "fixture.hpp"

namespace ombrel::audit {
namespace {

using testing::spit;

AuditRecord golden_record() {
  AuditRecord r;
  r.event_id = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";
  r.request_id = "req-1";
  r.timestamp = *core::parse_rfc3339("2026-03-01T08:15:30.250Z");
  r.actor = {"user-1", "op@example.com", "password"};
  r.action = "task.update";
  r.target = "kanban-task:t\"1\\/\x01\x7f\n";
  r.result = "succeeded";
  r.source = "api";
  r.after_digest = "sha256:" + std::string(64, 'a');
  r.prev_hash = std::string(kAuditGenesisHash);
  return r;
}

// Hash and line worked out by hand (sha256sum over the line written with an
// empty record_hash).
constexpr std::string_view kGoldenHash = "65ae68f6e1ccb5ccdc9b5fc55464531dac6fd92ac9def2fa39e40f4fbb7c8611";

TEST(AuditRecord, GoldenLineAndHash) {
  AuditRecord r = golden_record();
  EXPECT_EQ(audit_record_hash(r), kGoldenHash);
  r.record_hash = std::string(kGoldenHash);
  std::string expected =
      "{\"version\":1,\"event_id\":\"3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b\",\"request_id\":\"req-1\","
      "\"timestamp\":\"2026-03-01T08:15:30.250Z\",\"actor\":{\"sub\":\"user-1\",\"email\":\"op@example.com\","
      "\"provider\":\"password\"},\"action\":\"task.update\",\"target\":\"kanban-task:t\\\"1\\\\/\\u0001\x7f\\n\","
      "\"result\":\"succeeded\",\"source\":\"api\",\"after_digest\":\"sha256:" +
      std::string(64, 'a') + "\",\"prev_hash\":\"" + std::string(64, '0') + "\",\"record_hash\":\"" +
      std::string(kGoldenHash) + "\"}";
  EXPECT_EQ(serialize_audit_record(r), expected);
  // The line reads back to the same record, and so verifies.
  auto parsed = parse_audit_lines(expected);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0], r);
}

TEST(AuditRecord, AbsentDigestsAreLeftOutAndChangeTheHash) {
  AuditRecord r = golden_record();
  r.after_digest.reset();
  std::string line = serialize_audit_record(r);
  EXPECT_EQ(line.find("digest"), std::string::npos);
  std::string without = audit_record_hash(r);
  r.before_digest = "sha256:" + std::string(64, 'b');
  EXPECT_NE(audit_record_hash(r), without);
}

TEST(AuditRecord, HashedLineIsTheLineWithItsHash) {
  AuditRecord with_after = golden_record();
  AuditRecord without = golden_record();
  without.after_digest.reset();
  AuditRecord with_both = golden_record();
  with_both.before_digest = "sha256:" + std::string(64, 'b');
  with_both.record_hash = "stale";
  for (AuditRecord r : {with_after, without, with_both}) {
    const std::string hash = audit_record_hash(r);
    std::string out = "kept";
    append_hashed_audit_record_line(out, r);
    EXPECT_EQ(r.record_hash, hash);
    EXPECT_EQ(out, "kept" + serialize_audit_record(r));
  }
  AuditRecord golden = golden_record();
  std::string out;
  append_hashed_audit_record_line(out, golden);
  EXPECT_EQ(golden.record_hash, kGoldenHash);
}

TEST(AuditRecord, TimestampFractionWidths) {
  struct Case {
    const char* in;
    const char* written;
  } cases[] = {
      {"2026-03-01T08:15:30Z", "\"2026-03-01T08:15:30Z\""},
      {"2026-03-01T08:15:30.5Z", "\"2026-03-01T08:15:30.500Z\""},
      {"2026-03-01T08:15:30.000001Z", "\"2026-03-01T08:15:30.000001Z\""},
      {"2026-03-01T08:15:30.000000001Z", "\"2026-03-01T08:15:30.000000001Z\""},
      {"2026-03-01T10:15:30+02:00", "\"2026-03-01T08:15:30Z\""},
  };
  for (const auto& c : cases) {
    AuditRecord r = golden_record();
    r.timestamp = *core::parse_rfc3339(c.in);
    EXPECT_NE(serialize_audit_record(r).find(c.written), std::string::npos) << c.in;
  }
}

// Builds a valid chain of `n` records.
std::vector<AuditRecord> chain(int n) {
  std::vector<AuditRecord> out;
  std::string prev(kAuditGenesisHash);
  for (int i = 0; i < n; ++i) {
    AuditRecord r = golden_record();
    r.event_id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    r.target = "kanban-task:t" + std::to_string(i);
    r.prev_hash = prev;
    r.record_hash = audit_record_hash(r);
    prev = r.record_hash;
    out.push_back(r);
  }
  return out;
}

TEST(AuditChain, VerifiesAndNamesTheFirstFault) {
  EXPECT_TRUE(verify_audit_chain({}));
  auto one = chain(1);
  one[0].prev_hash = "whatever";
  one[0].record_hash = audit_record_hash(one[0]);
  EXPECT_TRUE(verify_audit_chain(one)) << "the first record's link is not checked";
  EXPECT_TRUE(verify_audit_chain(chain(4)));

  // Every value of a retained record is covered by its hash.
  using Edit = void (*)(AuditRecord&);
  Edit edits[] = {
      [](AuditRecord& r) { r.version = 2; },
      [](AuditRecord& r) { r.request_id += "x"; },
      [](AuditRecord& r) { r.timestamp.nanos += 1; },
      [](AuditRecord& r) { r.actor.sub += "x"; },
      [](AuditRecord& r) { r.actor.email += "x"; },
      [](AuditRecord& r) { r.actor.provider += "x"; },
      [](AuditRecord& r) { r.action += "x"; },
      [](AuditRecord& r) { r.target += "x"; },
      [](AuditRecord& r) { r.result += "x"; },
      [](AuditRecord& r) { r.source += "x"; },
      [](AuditRecord& r) { r.before_digest = "sha256:" + std::string(64, 'c'); },
      [](AuditRecord& r) { r.after_digest.reset(); },
      [](AuditRecord& r) { r.record_hash[0] = r.record_hash[0] == 'a' ? 'b' : 'a'; },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    auto records = chain(4);
    edits[i](records[2]);
    auto v = verify_audit_chain(records);
    ASSERT_FALSE(v) << "edit " << i;
    EXPECT_EQ(v.error().kind, SecurityAuditError::Kind::ChainBroken);
    EXPECT_EQ(v.error().message, "record 2 (event " + records[2].event_id + ") does not match its recorded hash")
        << "edit " << i;
  }

  // Removing a record from the middle breaks the link of the next one.
  auto gap = chain(4);
  gap.erase(gap.begin() + 1);
  auto v = verify_audit_chain(gap);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "security audit chain verification failed: record 1 (event " + gap[1].event_id +
                                  ") prev_hash does not link to record 0");
  // Removing the oldest ones is invisible to the chain alone.
  auto cut = chain(4);
  cut.erase(cut.begin(), cut.begin() + 2);
  EXPECT_TRUE(verify_audit_chain(cut));
}

TEST(AuditLines, LayoutDoesNotMatterButValuesDo) {
  auto records = chain(3);
  std::string text;
  for (const auto& r : records) text += serialize_audit_record(r) + "\n";

  // Spaces between tokens, another key order, an unknown key, blank lines
  // and CRLF line ends all read and verify the same.
  nlohmann::json reordered = nlohmann::json::parse(serialize_audit_record(records[1]));
  reordered["extra"] = {1, 2};
  std::string variant = serialize_audit_record(records[0]);
  variant.insert(1, "  ");
  std::string relaxed = variant + "\r\n\n   \n" + reordered.dump() + "\r\n" +
                        serialize_audit_record(records[2]);
  auto parsed = parse_audit_lines(relaxed);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, records);
  EXPECT_TRUE(verify_audit_chain(*parsed));

  // Null digests read as absent.
  nlohmann::json with_null = nlohmann::json::parse(serialize_audit_record(records[0]));
  with_null["before_digest"] = nullptr;
  auto n = parse_audit_lines(with_null.dump());
  ASSERT_TRUE(n);
  EXPECT_FALSE((*n)[0].before_digest);
}

TEST(AuditLines, RejectsWhatIsNotARecord) {
  std::string good = serialize_audit_record(chain(1)[0]);
  nlohmann::json missing = nlohmann::json::parse(good);
  missing.erase("source");
  nlohmann::json wide = nlohmann::json::parse(good);
  wide["version"] = 256;
  nlohmann::json wrong = nlohmann::json::parse(good);
  wrong["actor"] = "me";
  std::string duplicate = good;
  duplicate.insert(1, "\"source\":\"x\",");
  for (const std::string& bad : {missing.dump(), wide.dump(), wrong.dump(), duplicate, std::string("{\"version\":1")}) {
    auto r = parse_audit_lines(good + "\n" + bad + "\n");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, SecurityAuditError::Kind::InvalidRecord);
    EXPECT_TRUE(r.error().message.starts_with("invalid JSONL: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
  }
}

TEST(AuditFields, LimitsAndCharacters) {
  EXPECT_EQ(*validate_audit_field(std::string(160, 'r'), "request", 160), std::string(160, 'r'));
  struct Bad {
    std::string value;
    std::size_t limit;
  } bad[] = {
      {std::string(161, 'r'), 160}, {"   ", 160}, {"", 160}, {"a\tb", 160}, {"a\x7f" "b", 160},
      {"a\u0085b", 160},  // a C1 control
      {std::string(257, 'x'), 256},
  };
  for (const auto& b : bad) {
    auto r = validate_audit_field(b.value, "request", b.limit);
    ASSERT_FALSE(r) << b.value;
    EXPECT_EQ(r.error().text(), "security audit record is invalid: invalid request");
  }
  // Trimmed first (Unicode white space), and a non-breaking space inside is fine.
  EXPECT_EQ(*validate_audit_field("\u3000 a\u00a0b \n", "action", 256), "a\u00a0b");
  // The limit applies before trimming's result, not to the surrounding space.
  EXPECT_TRUE(validate_audit_field("  " + std::string(160, 'r') + "  ", "request", 160));

  auto actor = validate_audit_actor(AuditActor{" s ", std::string(257, 'e'), "p"});
  ASSERT_FALSE(actor);
  EXPECT_EQ(actor.error().message, "invalid actor email");
  EXPECT_EQ(validate_audit_actor(AuditActor{"s", "e", ""}).error().message, "invalid actor provider");
  EXPECT_EQ(validate_audit_actor(AuditActor{"", "e", "p"}).error().message, "invalid actor subject");
}

TEST(AuditFields, Denylist) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"token: abc, state='x y'", "token=[redacted], state=[redacted]"},
      {"password=\"two words\" end", "password=[redacted] end"},
      {"TOKEN=abc", "TOKEN=[redacted]"},
      {"mytoken=abc", "mytoken=abc"},
      {"access_token=abc", "access_token=[redacted]"},
      {"code_verifier = v1;rest", "code_verifier=[redacted];rest"},
      {"Authorization: Bearer", "Authorization=[redacted]"},
      {"body:x cookie=y", "body=[redacted] cookie=[redacted]"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_audit_denylist(c.in), c.out) << c.in;
  // Text the regex never sees is still made valid UTF-8.
  for (std::string in : {"plain \xff text", "token=\xff"}) {
    std::string masked = apply_audit_denylist(in);
    EXPECT_TRUE(core::is_valid_utf8(masked)) << masked;
  }
  EXPECT_EQ(apply_audit_denylist("plain \xff text"), core::utf8_lossy("plain \xff text"));
  // The scheme word goes with the key; what follows it is left to the
  // service's text redaction, which must not leave it in clear.
  std::string credential = "ghp_" + std::string(36, 'A');
  EXPECT_EQ(apply_audit_denylist("authorization: Bearer " + credential), "authorization=[redacted] " + credential);
  std::string out = redact_audit_text("authorization: Bearer " + credential);
  EXPECT_TRUE(out.starts_with("authorization=[redacted] ")) << out;
  EXPECT_EQ(out.find(credential), std::string::npos) << out;
  // The text redaction runs after the denylist and sees what it left.
  EXPECT_EQ(redact_audit_text("state='x y' rest"), "state=[redacted] rest");
  EXPECT_EQ(redact_audit_text("note mytoken=abc"), "note my[REDACTED]");
}

TEST(AuditFields, DigestNormalisation) {
  std::string hex(64, 'f');
  EXPECT_EQ(normalize_audit_digest("sha256:" + hex), "sha256:" + hex);
  EXPECT_EQ(normalize_audit_digest("sha256:" + std::string(64, 'F')), "sha256:" + std::string(64, 'F'));
  for (std::string bad : {"sha256:" + std::string(63, 'f'), "sha256:" + std::string(65, 'f'), "sha512:" + hex,
                          " sha256:" + hex, "sha256:" + std::string(63, 'f') + "g", std::string()}) {
    EXPECT_FALSE(normalize_audit_digest(bad)) << bad;
  }
  EXPECT_FALSE(normalize_audit_digest(std::nullopt));
}

TEST(AuditDigest, CanonicalJsonGolden) {
  auto value = nlohmann::json::parse(R"({"b":1,"a":{"d":true,"c":null},"ab":[1.5,"x\u0001"],"B":0})");
  EXPECT_EQ(canonical_json(value), R"({"B":0,"a":{"c":null,"d":true},"ab":[1.5,"x\u0001"],"b":1})");
  auto simple = nlohmann::json::parse(R"({"b":1,"a":{"d":true,"c":null}})");
  EXPECT_EQ(*audit_metadata_digest(simple),
            "sha256:c6bcd213f27729acf865ace85779165d187ed34a6b109ec0d251a86115a3c587");
  auto nan = audit_metadata_digest(nlohmann::json{{"x", std::nan("")}});
  ASSERT_FALSE(nan);
  EXPECT_TRUE(nan.error().message.starts_with("audit metadata serialization failed: "));
}

TEST(AuditGeneration, ReadsWithinItsBound) {
  test::TempDir dir;
  auto records = chain(2);
  std::string text = serialize_audit_record(records[0]) + "\n" + serialize_audit_record(records[1]) + "\n";
  auto path = dir.path() / "live";
  std::vector<AuditRecord> out;
  EXPECT_TRUE(read_audit_generation(path, 100, out)) << "a missing file adds nothing";
  EXPECT_TRUE(out.empty());

  spit(path, text);
  EXPECT_TRUE(read_audit_generation(path, text.size(), out));
  EXPECT_EQ(out, records);
  auto over = read_audit_generation(path, text.size() - 1, out);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "security audit record is invalid: audit generation exceeds configured bound");

  spit(path, text + "\xff\n");
  auto bad = read_audit_generation(path, 1 << 20, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SecurityAuditError::Kind::Io);

  auto not_file = read_audit_generation(dir.path(), 1 << 20, out);
  ASSERT_FALSE(not_file);
  EXPECT_EQ(not_file.error().kind, SecurityAuditError::Kind::Io);
}

}  // namespace
}  // namespace ombrel::audit
