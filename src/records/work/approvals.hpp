#pragma once

// Approval, command and small listing records that several routes send:
// tool approvals, fixed-command outcomes, the secrets directory entry, the
// gateway topology parts and a scheduled job's notepad listing. The service
// only writes these; their readers exist because every record has one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/time.hpp"
#include "json/codec.hpp"

namespace ombrel::records {

// ---------------------------------------------------------------------------
// Tool approvals.

enum class ApprovalStatus : std::uint8_t { pending, approved, denied, expired, cancelled };

inline constexpr std::string_view kApprovalProtocol = "tovrin.approval.v1";
inline constexpr std::uint64_t kApprovalProtocolVersion = 1;

struct ApprovalRecord {
  std::string approval_id;
  std::string protocol{kApprovalProtocol};
  std::uint64_t version = kApprovalProtocolVersion;
  std::string profile;
  std::string session_id;
  std::string run_id;
  std::uint32_t child_pid = 0;
  std::string label;
  std::string description;
  std::vector<std::string> choices;
  core::DateTime created_at;
  core::DateTime expires_at;
  std::string approval_class;
  ApprovalStatus status = ApprovalStatus::pending;
  std::optional<core::DateTime> resolved_at;  // null while pending
};

// ---------------------------------------------------------------------------
// Outcomes of the agent platform's fixed commands.

struct CommandResult {
  bool ok = false;
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // null: signal, not started, timed out
};

inline constexpr std::string_view kCommandStartFailurePrefix = "failed to run fixed Tovrin command: ";
// "fixed Tovrin command timed out after {}s"
std::string command_timeout_text(std::uint64_t limit_seconds);

struct CliProbeResult {
  bool ok = false;
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
};

inline constexpr std::size_t kCliProbeOutputMaxBytes = 12000;
inline constexpr std::string_view kCliProbeTruncationNote = "\n\u2026 output truncated by Ombrel \u2026";
inline constexpr std::string_view kCliProbeStartFailurePrefix = "Failed to run tovrin: ";
inline constexpr std::string_view kCliProbeTimeoutText = "Timed out after 10 seconds";

// Bounds one already-redacted probe output: a text over the byte limit keeps
// its longest prefix within the limit that ends on a character boundary, then
// the truncation note. Shorter texts are returned unchanged.
std::string bound_cli_probe_output(std::string text);

// ---------------------------------------------------------------------------
// One entry of the agent's secrets directory. It never carries the value.

struct SecretCatalogView {
  std::string key;
  std::string name;
  std::string label;
  std::string service;
  std::string purpose;
  std::string usage_notes;
  std::string scope;
  bool available = false;
  bool present = false;
  std::string path_label;
  std::optional<std::string> updated_at;
  std::optional<std::string> category;
  std::optional<std::string> signup_url;
  std::optional<std::string> description;
};

// ---------------------------------------------------------------------------
// Gateway topology parts.

struct GatewayListener {
  std::string host;
  std::uint16_t port = 0;
  std::string base_url;
  std::vector<std::string> platforms;
};

struct GatewayCallbackUrl {
  std::string platform;
  std::string url_masked;
};

struct GatewayTopologyProfile {
  std::string profile;
  bool served = false;
  std::string serving;  // "default-multiplexer", "own-process" or "not-served"
  std::optional<std::string> ingress_path;
  std::vector<GatewayCallbackUrl> callback_urls;
};

// ---------------------------------------------------------------------------
// A scheduled job's key-value notepad.

inline constexpr std::uint64_t kNotepadMaxTotalBytes = 65536;
inline constexpr std::uint64_t kNotepadMaxValueBytes = 16384;
inline constexpr std::uint64_t kNotepadMaxKeyChars = 128;

struct CronNotepadEntry {
  std::string key;
  std::optional<std::string> value;  // null when the listing withholds values
  std::uint64_t value_bytes = 0;
  std::uint64_t entry_bytes = 0;
  std::string updated_at;  // as the notepad database holds it
};

struct CronNotepadListing {
  std::vector<CronNotepadEntry> entries;
  std::uint64_t used_bytes = 0;
  std::uint64_t max_total_bytes = kNotepadMaxTotalBytes;
  std::uint64_t max_value_bytes = kNotepadMaxValueBytes;
  std::uint64_t max_key_chars = kNotepadMaxKeyChars;
  bool values_redacted = false;
};

// One row of the notepad database.
struct CronNotepadItem {
  std::string key;
  std::string value;
  std::string updated_at;
};

// The listing of a job's notepad: entries ascending by key (byte order), the
// byte counts filled in, and every value withheld when `with_values` is false
// (the counts stay).
CronNotepadListing make_cron_notepad_listing(std::vector<CronNotepadItem> items, bool with_values);

}  // namespace ombrel::records

namespace ombrel::json {

template <>
struct Choice<records::ApprovalStatus> {
  static constexpr Spelling<records::ApprovalStatus> spellings[] = {
      {records::ApprovalStatus::pending, "pending"},   {records::ApprovalStatus::approved, "approved"},
      {records::ApprovalStatus::denied, "denied"},     {records::ApprovalStatus::expired, "expired"},
      {records::ApprovalStatus::cancelled, "cancelled"},
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DECLARE_CODEC(ombrel::records::ApprovalRecord);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CommandResult);

namespace ombrel::records {

// The result of a command that could not start or ran out of time, its
// label and message redacted for display.
CommandResult failed_command_result(std::string_view command_label, std::string_view message);

}  // namespace ombrel::records
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CliProbeResult);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SecretCatalogView);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayListener);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayCallbackUrl);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayTopologyProfile);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CronNotepadEntry);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CronNotepadListing);
