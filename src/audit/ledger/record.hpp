#pragma once

// Security audit records: one ledger entry, its exact line form (which is
// also what is hashed), the hash chain, the checks and redaction applied to
// text fields before a record is built, the digests callers put into records,
// and the reading of one ledger file.
//
// Line form: compact JSON, members in declaration order of AuditRecord, the
// two digests left out when absent, strings escaped only for the quotation
// mark, the backslash and characters below U+0020, the timestamp in UTC with
// "Z" and a 0/3/6/9-digit fraction. `record_hash` is the SHA-256 of the line
// written with an empty `record_hash`, so it covers every other field,
// `prev_hash` included.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audit/error.hpp"
#include "core/time/time.hpp"

namespace ombrel::audit {

// The `prev_hash` of a fresh ledger's first record and the head of an empty one.
inline constexpr std::string_view kAuditGenesisHash = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::uint8_t kAuditRecordVersion = 1;

// Field limits in UTF-8 bytes, before redaction.
inline constexpr std::size_t kRequestIdLimit = 160;
inline constexpr std::size_t kFieldLimit = 256;

struct AuditActor {
  std::string sub;
  std::string email;
  std::string provider;

  friend bool operator==(const AuditActor&, const AuditActor&) = default;
};

struct AuditRecord {
  std::uint8_t version = kAuditRecordVersion;
  std::string event_id;
  std::string request_id;
  core::DateTime timestamp;
  AuditActor actor;
  std::string action;
  std::string target;
  std::string result;
  std::string source;
  std::optional<std::string> before_digest;
  std::optional<std::string> after_digest;
  std::string prev_hash;
  std::string record_hash;

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// What a caller hands to the append operation; the ledger adds the event id,
// timestamp, version and both hashes.
struct AuditEvent {
  std::string request_id;
  AuditActor actor;
  std::string action;
  std::string target;
  std::string result;
  std::string source;
  std::optional<std::string> before_digest;
  std::optional<std::string> after_digest;
};

std::string_view audit_genesis_hash();

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);

// The line form without the final "\n".
std::string serialize_audit_record(const AuditRecord& record);
// Appends the line form (without "\n") to `out`.
void append_audit_record_line(std::string& out, const AuditRecord& record);

std::string audit_record_hash(const AuditRecord& record);

// Sets `record.record_hash` to audit_record_hash(record) and appends the
// line form (without "\n") to `out`, serialising the record once: the hashed
// form differs from the line only in its empty record_hash, the last member.
void append_hashed_audit_record_line(std::string& out, AuditRecord& record);

// Every record's hash, and every record's link to the one before it (the
// first record's `prev_hash` is not checked: after rotation it names a record
// that is no longer retained). The first fault found is returned.
AuditResult<void> verify_audit_chain(std::span<const AuditRecord> records);

// Trims, checks (1..limit bytes, no control characters) and redacts one text
// field; "invalid <name>" otherwise.
AuditResult<std::string> validate_audit_field(std::string_view value, std::string_view name, std::size_t limit);
AuditResult<AuditActor> validate_audit_actor(const AuditActor& actor);

// The denylist step alone: credential assignments ("token: abc",
// "password='x y'") become "<key>=[redacted]", the key keeping its case.
std::string apply_audit_denylist(std::string_view text);
// The denylist, then the service's text redaction (no path masking, with
// extension rules). Its own rules may take a whole "token=[redacted]" into
// their marker.
std::string redact_audit_text(std::string_view text);

// A well-formed "sha256:<64 hex>" is kept byte for byte; anything else is
// dropped.
std::optional<std::string> normalize_audit_digest(const std::optional<std::string>& digest);

// Compact JSON with the members of every object sorted by byte order.
std::string canonical_json(const nlohmann::json& value);
// "sha256:" and the SHA-256 of the value's canonical JSON. Non-finite numbers
// have no JSON form and are refused.
AuditResult<std::string> audit_metadata_digest(const nlohmann::json& value);

// The records of a ledger file's text in line order. Blank lines are skipped
// and "\r\n" line ends accepted.
AuditResult<std::vector<AuditRecord>> parse_audit_lines(std::string_view text);
AuditResult<void> parse_audit_lines_into(std::string_view text, std::vector<AuditRecord>& out);

// Appends the records of one ledger file. A missing file adds nothing; a file
// larger than `bound` bytes, a non-regular file, content that is not UTF-8 or
// a line that is not a record fails.
AuditResult<void> read_audit_generation(const std::filesystem::path& path, std::uint64_t bound,
                                        std::vector<AuditRecord>& records);

// One ledger file as read_audit_generation reads it, before its lines are
// parsed: its size when it was looked at and its bytes (checked UTF-8).
struct AuditGenerationBytes {
  std::uint64_t size = 0;
  std::string bytes;
};
// Nothing for a missing file; the same failures but the parse.
AuditResult<std::optional<AuditGenerationBytes>> read_audit_generation_bytes(const std::filesystem::path& path,
                                                                             std::uint64_t bound);

}  // namespace ombrel::audit
