#include "fleet/updates/update_evidence.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/text/text.hpp"
#include "fleet/updates/evidence_timestamp.hpp"
#include "json/record.hpp"
#include "tovrin/gateways/gateways.hpp"

// Every member is optional unless a rule needs it; lists are empty when
// missing (null is refused for a list) and may be left off the end of the
// array form.
template <>
struct ombrel::json::Record<ombrel::fleet::CurrentProfilePayload> {
  using T = ombrel::fleet::CurrentProfilePayload;
  static constexpr std::string_view name = "CurrentProfilePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::profile>("profile"),
      field<&T::code_version>("code_version"),
      field<&T::state>("state"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::CurrentProfilePayload);

template <>
struct ombrel::json::Record<ombrel::fleet::UpdateStatusPayload> {
  using T = ombrel::fleet::UpdateStatusPayload;
  static constexpr std::string_view name = "UpdateStatusPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::install_method>("install_method"),
      field<&T::current_version>("current_version"),
      field<&T::target_version>("target_version"),
      field<&T::behind>("behind"),
      field<&T::update_available>("update_available"),
      field<&T::profiles>("profiles").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::UpdateStatusPayload);

template <>
struct ombrel::json::Record<ombrel::fleet::RuntimePayload> {
  using T = ombrel::fleet::RuntimePayload;
  static constexpr std::string_view name = "RuntimePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::kind>("kind"),
      field<&T::profile>("profile"),
      field<&T::supervisor>("supervisor"),
      field<&T::code_version>("code_version"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::RuntimePayload);

template <>
struct ombrel::json::Record<ombrel::fleet::UpdatePlanPayload> {
  using T = ombrel::fleet::UpdatePlanPayload;
  static constexpr std::string_view name = "UpdatePlanPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::schema>("schema"),
      field<&T::generated_at>("generated_at"),
      field<&T::install_method>("install_method"),
      field<&T::expected_version>("expected_version"),
      field<&T::profiles>("profiles").or_default(),
      field<&T::runtimes>("runtimes").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::UpdatePlanPayload);

template <>
struct ombrel::json::Record<ombrel::fleet::FleetVersionPayload> {
  using T = ombrel::fleet::FleetVersionPayload;
  static constexpr std::string_view name = "FleetVersionPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::profile>("profile"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::FleetVersionPayload);

template <>
struct ombrel::json::Record<ombrel::fleet::UpdateReceiptPayload> {
  using T = ombrel::fleet::UpdateReceiptPayload;
  static constexpr std::string_view name = "UpdateReceiptPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::schema>("schema"),
      field<&T::started_at>("started_at"),
      field<&T::finished_at>("finished_at"),
      field<&T::outcome>("outcome"),
      field<&T::attempt_id>("attempt_id"),
      field<&T::action_id>("action_id"),
      field<&T::fleet>("fleet").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::UpdateReceiptPayload);

namespace ombrel::fleet {

namespace {

template <std::size_t N>
bool one_of(const std::optional<std::string>& value, const std::array<std::string_view, N>& allowed) {
  return value && std::find(allowed.begin(), allowed.end(), *value) != allowed.end();
}

constexpr std::array<std::string_view, 7> kInstallMethods = {"git",    "nix",     "apt",            "docker",
                                                             "nixos", "unknown", "managed-runtime"};
constexpr std::array<std::string_view, 3> kCodeStates = {"current", "unknown", "stale"};
constexpr std::array<std::string_view, 3> kRuntimeKinds = {"gateway", "dashboard", "serve"};
constexpr std::array<std::string_view, 5> kSupervisors = {"systemd", "launchd", "service", "desktop", "manual"};
constexpr std::array<std::string_view, 5> kReceiptOutcomes = {"success", "partial", "failed", "refused", "running"};

constexpr std::size_t kVersionTextLimit = 256;
constexpr std::size_t kReceiptIdentifierLimit = 64;

// core::trim, without a look at Unicode when both ends are visible ASCII
// (most evidence texts).
std::string_view trimmed(std::string_view text) {
  const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
  return core::trim(text);
}

bool is_evidence_identifier(std::string_view text) { return tovrin::is_fleet_identifier_text(trimmed(text)); }

// Marks (in the high bit of its byte) every byte below 0x20, DEL or 0xC2
// (the lead byte of U+0080..U+00BF): the only bytes a control can start
// with. A mark may also fall on a neighbour of such a byte, never on a word
// without one.
std::uint64_t control_marks(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto zero_marks = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((word - kOnes * 0x20) & ~word & kHigh) | zero_marks(word ^ (kOnes * 0x7F)) |
         zero_marks(word ^ (kOnes * 0xC2));
}

bool has_control_bytewise(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// C0 and C1 controls in text that is valid UTF-8 (the JSON reader saw to
// that): a byte below 0x20, DEL, or U+0080..U+009F, which is 0xC2 followed
// by 0x80..0x9F. The whole text is screened eight bytes at a time first;
// only text holding a candidate byte is looked at closely.
bool has_control(std::string_view text) {
  std::uint64_t marks = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    marks |= control_marks(word);
  }
  if (marks == 0) return has_control_bytewise(text.substr(i));
  return has_control_bytewise(text);
}

// The version rule without making the normal form.
std::optional<std::string_view> version_view(std::string_view text) {
  const std::string_view normal = trimmed(text);
  if (normal.empty() || has_control(normal)) return std::nullopt;
  // Up to 256 bytes are at most 256 scalars; only longer text is counted.
  if (normal.size() > kVersionTextLimit && core::count_scalars(normal) > kVersionTextLimit) return std::nullopt;
  return normal;
}

bool optional_version(const std::optional<std::string>& text) { return !text || version_view(*text).has_value(); }

bool validate(const UpdateStatusPayload& r) { return validate_update_status(r); }
bool validate(const UpdatePlanPayload& r) { return validate_update_plan(r); }
bool validate(const UpdateReceiptPayload& r) { return validate_update_receipt(r); }

template <class Record>
UpdateEvidence read_valid(std::string_view body) {
  auto record = json::from_text<Record>(body);
  if (!record || !validate(*record)) return {EvidenceState::malformed, {}};
  return {EvidenceState::valid, std::move(*record)};
}

}  // namespace

std::optional<std::string> normalize_version_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto normal = version_view(*text);
  if (!normal) return std::nullopt;
  return std::string(*normal);
}

bool is_known_install_method(const std::optional<std::string>& method) { return one_of(method, kInstallMethods); }

bool is_receipt_identifier(std::string_view id) {
  if (id.size() > kReceiptIdentifierLimit) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool validate_plan_runtimes(std::span<const RuntimePayload> runtimes) {
  return std::all_of(runtimes.begin(), runtimes.end(), [](const RuntimePayload& r) {
    return is_evidence_identifier(r.profile) && one_of(r.kind, kRuntimeKinds) && one_of(r.supervisor, kSupervisors) &&
           optional_version(r.code_version);
  });
}

bool validate_update_status(const UpdateStatusPayload& s) {
  if (!is_known_install_method(s.install_method) || !s.current_version || !version_view(*s.current_version) ||
      !optional_version(s.target_version) || (!s.update_available && !s.behind) ||
      s.profiles.size() > kUpdateEvidenceListLimit) {
    return false;
  }
  return std::all_of(s.profiles.begin(), s.profiles.end(), [](const CurrentProfilePayload& p) {
    return is_evidence_identifier(p.profile) && one_of(p.state, kCodeStates) && optional_version(p.code_version);
  });
}

bool validate_update_plan(const UpdatePlanPayload& p) {
  if (p.schema != 1 || !p.generated_at || !is_evidence_timestamp(*p.generated_at) ||
      !is_known_install_method(p.install_method) || !optional_version(p.expected_version) || p.profiles.empty() ||
      p.profiles.size() > kUpdateEvidenceListLimit || p.runtimes.size() > kUpdateEvidenceListLimit) {
    return false;
  }
  return std::all_of(p.profiles.begin(), p.profiles.end(), is_evidence_identifier) &&
         validate_plan_runtimes(p.runtimes);
}

bool validate_update_receipt(const UpdateReceiptPayload& r) {
  if (r.schema != 1 || !r.started_at || !is_evidence_timestamp(*r.started_at) ||
      (r.finished_at && !is_evidence_timestamp(*r.finished_at)) || !one_of(r.outcome, kReceiptOutcomes) ||
      r.fleet.size() > kUpdateEvidenceListLimit) {
    return false;
  }
  if (!std::all_of(r.fleet.begin(), r.fleet.end(),
                   [](const FleetVersionPayload& f) { return is_evidence_identifier(f.profile); })) {
    return false;
  }
  const std::optional<std::string>& id = r.attempt_id ? r.attempt_id : r.action_id;
  return !id || is_receipt_identifier(*id);
}

UpdateEvidence classify_update_evidence(const UpdateFetchOutcome& outcome, UpdateEvidenceSource source) {
  using Kind = UpdateFetchOutcome::Kind;
  switch (outcome.kind) {
    case Kind::body:
      break;
    case Kind::absent:
      return {EvidenceState::absent, {}};
    case Kind::unsupported:
      return {EvidenceState::unsupported, {}};
    case Kind::unauthorized:
      return {EvidenceState::unauthorized, {}};
    case Kind::unreachable:
      return {EvidenceState::unreachable, {}};
    case Kind::not_regular_file:
      return {EvidenceState::malformed, {}};
    case Kind::oversized:
      return {EvidenceState::oversized, {}};
  }
  if (outcome.body.size() > kUpdateEvidenceLimit) return {EvidenceState::oversized, {}};
  switch (source) {
    case UpdateEvidenceSource::status:
      return read_valid<UpdateStatusPayload>(outcome.body);
    case UpdateEvidenceSource::plan:
      return read_valid<UpdatePlanPayload>(outcome.body);
    case UpdateEvidenceSource::receipt:
      break;
  }
  return read_valid<UpdateReceiptPayload>(outcome.body);
}

}  // namespace ombrel::fleet
