#pragma once

// A gateway's update evidence as records: the current update status, the
// current update plan and the latest update receipt, how each document is
// read (strictly: one value, no member twice, the declared types, at most
// 127 levels deep; the array form allowed), which rules make it valid, and
// how one fetch outcome becomes an evidence state. Pure: nothing here reads
// a file or makes a request, and a bad document is never an error, only
// `malformed`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/updates/update_client.hpp"
#include "json/codec.hpp"

namespace ombrel::fleet {

struct CurrentProfilePayload {
  std::string profile;
  std::optional<std::string> code_version;
  std::optional<std::string> state;  // "current", "stale" or "unknown"
};

// GET /api/tovrin/update/check.
struct UpdateStatusPayload {
  std::optional<std::string> install_method;
  std::optional<std::string> current_version;
  std::optional<std::string> target_version;
  std::optional<std::int64_t> behind;
  std::optional<bool> update_available;
  std::vector<CurrentProfilePayload> profiles;
};

struct RuntimePayload {
  std::optional<std::string> kind;  // "gateway", "dashboard" or "serve"
  std::string profile;
  std::optional<std::string> supervisor;
  std::optional<std::string> code_version;
};

// GET /api/tovrin/update/plan.
struct UpdatePlanPayload {
  std::optional<std::uint8_t> schema;
  std::optional<std::string> generated_at;
  std::optional<std::string> install_method;
  std::optional<std::string> expected_version;
  std::vector<std::string> profiles;
  std::vector<RuntimePayload> runtimes;
};

struct FleetVersionPayload {
  std::string profile;
};

// GET /api/tovrin/update/receipt/latest, or this device's receipt file.
struct UpdateReceiptPayload {
  std::optional<std::uint8_t> schema;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> outcome;
  std::optional<std::string> attempt_id;
  std::optional<std::string> action_id;
  std::vector<FleetVersionPayload> fleet;
};

// Lists longer than this make a document malformed.
inline constexpr std::size_t kUpdateEvidenceListLimit = 256;

// The trimmed text (valid UTF-8, as every JSON string read here) when it
// is 1 to 256 scalar values without a C0 or C1
// control (U+0000..U+001F, U+007F..U+009F); none otherwise, and for none.
std::optional<std::string> normalize_version_text(std::optional<std::string_view> text);

// One of git, nix, apt, docker, nixos, unknown, managed-runtime.
bool is_known_install_method(const std::optional<std::string>& method);
// 0 to 64 bytes of ASCII letters, digits, "_" and "-".
bool is_receipt_identifier(std::string_view id);
// Each runtime: a fleet identifier as profile, a known kind and supervisor,
// a version text as code_version when given.
bool validate_plan_runtimes(std::span<const RuntimePayload> runtimes);

bool validate_update_status(const UpdateStatusPayload& status);
bool validate_update_plan(const UpdatePlanPayload& plan);
bool validate_update_receipt(const UpdateReceiptPayload& receipt);

enum class UpdateEvidenceSource : std::uint8_t { status, plan, receipt };
enum class EvidenceState : std::uint8_t { valid, absent, unsupported, unauthorized, unreachable, malformed, oversized };

// One source as the status model sees it: the record only when valid.
struct UpdateEvidence {
  EvidenceState state = EvidenceState::unreachable;
  std::variant<std::monostate, UpdateStatusPayload, UpdatePlanPayload, UpdateReceiptPayload> record;
};

UpdateEvidence classify_update_evidence(const UpdateFetchOutcome& outcome, UpdateEvidenceSource source);

}  // namespace ombrel::fleet

OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::CurrentProfilePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::UpdateStatusPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::RuntimePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::UpdatePlanPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::FleetVersionPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::UpdateReceiptPayload);
