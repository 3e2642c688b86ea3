#pragma once

// Opening the security audit ledger at start-up: tighten the files, remove
// leftovers, verify the whole retained chain and the continuity manifest,
// repair (and record the repair of) a stale manifest, and hand out the one
// handle whose head the appends continue from. A ledger that cannot be
// trusted stops the start: the service never serves requests with an audit
// trail it cannot continue.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "audit/error.hpp"
#include "audit/ledger/ledger.hpp"
#include "audit/ledger/record.hpp"

namespace ombrel::audit {

// Why the repair record exists; also the text of the start-up warning.
inline constexpr std::string_view kDegradedBootReason =
    "security audit continuity manifest was stale or unreadable; re-derived from the hash-verified retained ledger "
    "(degraded boot)";

enum class ContinuityOutcome {
  Verified,   // the stored manifest matches the files
  Created,    // there was none (and the ledger starts at genesis); written now
  Rederived,  // it was stale or unreadable; rewritten from the verified files
};

// The continuity check of a start: `records` are the verified retained
// records, oldest first. A missing manifest is acceptable only when the oldest
// retained record links to genesis (nothing was rotated away).
AuditResult<ContinuityOutcome> verify_audit_continuity_at_start(const std::filesystem::path& log,
                                                                std::span<const AuditRecord> records);
// The same with the manifest the files imply already derived from the read
// that gave `records` (read_retained_ledger).
AuditResult<ContinuityOutcome> verify_audit_continuity_at_start(const std::filesystem::path& log,
                                                                std::span<const AuditRecord> records,
                                                                const ContinuityManifest& derived);

// Appends the "audit.continuity_self_heal" record and rewrites the manifest
// under `continuity`, the lock the ledger's handle will take. Runs before the
// handle exists; no other writer may be active. The record's digest covers
// `details` (by default {"reason": the degraded-boot reason}); `clock`
// stamps it.
AuditResult<AuditRecord> self_heal_audit_continuity(const std::filesystem::path& log, ContinuityLock& continuity,
                                                    const core::Clock& clock);
AuditResult<AuditRecord> self_heal_audit_continuity(const std::filesystem::path& log, ContinuityLock& continuity,
                                                    const nlohmann::json& details, const core::Clock& clock);

// Why the repair record of a cut-back live file exists.
inline constexpr std::string_view kTornTailReason =
    "the live ledger file ended in a line cut short by an interrupted write; cut back to its last whole line";

// What a start-up cut from the end of the live file.
struct TornAuditTail {
  std::uint64_t bytes_cut = 0;
  // Hex SHA-256 of the bytes cut.
  std::string sha256;
};

// An append killed in the middle of its write leaves a final line without
// its newline, which no later start could read or continue. When the live
// file ends so, the whole lines before it verify as a chain, and the newest
// record the continuity manifest knows is among them (nothing but that
// interrupted write happened since the manifest was written), the partial
// line is cut off and described. Anything else is left as it is for the
// normal checks to refuse.
AuditResult<std::optional<TornAuditTail>> cut_torn_audit_tail(const std::filesystem::path& log);

// The whole start-up procedure (blocking; run it before serving, on the
// blocking pool when called from a coroutine). Any failure means the server
// must not start. The handle and its repair records are stamped on `clock`,
// which outlives the handle.
AuditResult<std::shared_ptr<SecurityAuditLog>> open_security_audit_log(const std::filesystem::path& log,
                                                                       core::Clock& clock);

// The line the start-up writes before stopping:
// "Ombrel security audit is not configured safely: <error text>".
std::string security_audit_startup_failure(const SecurityAuditError& error);

}  // namespace ombrel::audit
