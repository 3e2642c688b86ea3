#include "fleet/updates/update_status.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "fleet/updates/evidence_timestamp.hpp"
#include "fleet/updates/update_evidence.hpp"

namespace ombrel::fleet {

namespace {

using records::RestartImpact;
using records::RestartMechanism;
using records::UpdateCapability;
using records::UpdateReceiptOutcome;
using records::UpdateStatus;
using Row = records::UpdateObservabilityRow;

// Every sentence a row can carry, in one place.
enum class Warning : std::uint8_t {
  status_unsupported,
  status_unavailable,
  status_unreachable,
  status_malformed,
  status_oversized,
  plan_not_named,
  plan_unsupported,
  plan_unavailable,
  plan_unreachable,
  plan_malformed,
  plan_oversized,
  receipt_not_named,
  receipt_unsupported_local,
  receipt_unsupported_remote,
  receipt_unavailable_local,
  receipt_unavailable_remote,
  receipt_unreachable,
  receipt_malformed,
  receipt_oversized,
  receipt_stale,
  receipt_failed,
};

constexpr std::array<std::string_view, 21> kWarnings = {
    "Current update-status capability is unsupported; current fields remain unknown.",
    "Authenticated current update-status evidence is unavailable; current fields remain unknown.",
    "Current update-status source is unreachable; current fields remain unknown.",
    "Current update-status evidence is malformed and was rejected.",
    "Current update-status evidence exceeded the 64 KiB boundary and was rejected.",
    "Current update plan does not name this exact gateway/profile identity; planned restart fields remain unknown.",
    "Current update-plan capability is unsupported; planned restart fields remain unknown.",
    "Current update-plan evidence is unavailable; planned restart fields remain unknown.",
    "Current update-plan source is unreachable; planned restart fields remain unknown.",
    "Current update-plan evidence is malformed; planned restart fields remain unknown.",
    "Current update-plan evidence exceeded the 64 KiB boundary; planned restart fields remain unknown.",
    "Latest receipt does not name this exact gateway/profile identity and was not associated.",
    "Latest-receipt capability is unsupported; no receipt is inferred.",
    "Remote latest-receipt capability is explicitly unsupported by this gateway.",
    "No bounded local latest receipt is available.",
    "Remote latest-receipt capability is unavailable; no receipt is inferred.",
    "Latest-receipt source is unreachable; no receipt is inferred.",
    "Latest-receipt evidence is malformed and was rejected.",
    "Latest-receipt evidence exceeded the 64 KiB boundary and was rejected.",
    "Latest update receipt is older than the 30-day freshness window; current fields are unchanged.",
    "Latest receipt records a failed attempt; current status and plan evidence are unchanged.",
};

void warn(Row& row, Warning w) { row.warnings.emplace_back(kWarnings[static_cast<std::size_t>(w)]); }

// The capability of a source that is not valid (a valid one is available,
// or unavailable when it does not apply to the profile).
UpdateCapability capability_of(EvidenceState state, bool applies) {
  switch (state) {
    case EvidenceState::valid:
      return applies ? UpdateCapability::available : UpdateCapability::unavailable;
    case EvidenceState::absent:
    case EvidenceState::unauthorized:
      return UpdateCapability::unavailable;
    case EvidenceState::unsupported:
      return UpdateCapability::unsupported;
    case EvidenceState::unreachable:
      return UpdateCapability::unreachable;
    case EvidenceState::malformed:
      return UpdateCapability::malformed;
    case EvidenceState::oversized:
      break;
  }
  return UpdateCapability::oversized;
}

// Offsets of the five non-available capabilities (unsupported,
// unavailable, unreachable, malformed, oversized) from a source's first
// sentence.
std::optional<std::size_t> capability_offset(UpdateCapability c) {
  switch (c) {
    case UpdateCapability::available:
      return std::nullopt;
    case UpdateCapability::unsupported:
      return 0;
    case UpdateCapability::unavailable:
      return 1;
    case UpdateCapability::unreachable:
      return 2;
    case UpdateCapability::malformed:
      return 3;
    case UpdateCapability::oversized:
      break;
  }
  return 4;
}

Warning shifted(Warning first, std::size_t by) { return static_cast<Warning>(static_cast<std::size_t>(first) + by); }

// What one call classifies once for all its rows.
struct Evidence {
  EvidenceState check_state = EvidenceState::unreachable;
  const UpdateStatusPayload* check = nullptr;
  EvidenceState plan_state = EvidenceState::unreachable;
  const UpdatePlanPayload* plan = nullptr;
  EvidenceState receipt_state = EvidenceState::unreachable;
  const UpdateReceiptPayload* receipt = nullptr;
  bool receipt_stale = false;
  std::string receipt_id;
};

bool receipt_is_stale(const UpdateReceiptPayload& r, core::DateTime observed_at) {
  const std::string& reference = r.finished_at ? *r.finished_at : *r.started_at;
  const auto at = parse_evidence_timestamp(reference);
  if (!at) return true;
  return core::time_between(*at, observed_at) > kReceiptFreshness;
}

std::string receipt_identifier(const UpdateReceiptPayload& r) {
  const std::optional<std::string>& given = r.attempt_id ? r.attempt_id : r.action_id;
  if (auto normal = normalize_version_text(given)) return std::move(*normal);
  return derived_receipt_identifier(r.started_at.value_or(""), r.finished_at.value_or(""), r.outcome.value_or(""));
}

UpdateStatus status_of_invalid(EvidenceState state) {
  switch (state) {
    case EvidenceState::absent:
    case EvidenceState::unauthorized:
      return UpdateStatus::unavailable;
    case EvidenceState::unsupported:
      return UpdateStatus::unsupported;
    case EvidenceState::unreachable:
      return UpdateStatus::unreachable;
    case EvidenceState::malformed:
      return UpdateStatus::malformed;
    case EvidenceState::oversized:
    case EvidenceState::valid:
      break;
  }
  return UpdateStatus::oversized;
}

UpdateStatus status_of(const Evidence& e, const CurrentProfilePayload* entry) {
  if (!e.check) return status_of_invalid(e.check_state);
  if (entry && entry->state == "stale") return UpdateStatus::stale_serving;
  if (e.check->update_available == true) return UpdateStatus::update_available;
  if (e.check->behind) return *e.check->behind != 0 ? UpdateStatus::update_available : UpdateStatus::current;
  if (e.check->update_available == false) return UpdateStatus::current;
  return UpdateStatus::unknown;
}

RestartMechanism mechanism_of(const std::optional<std::string>& supervisor) {
  if (supervisor == "systemd" || supervisor == "launchd" || supervisor == "service") {
    return RestartMechanism::service_manager;
  }
  if (supervisor == "desktop") return RestartMechanism::desktop_supervisor;
  if (supervisor == "manual") return RestartMechanism::manual_relaunch;
  return RestartMechanism::unknown;
}

UpdateReceiptOutcome outcome_of(const std::optional<std::string>& outcome) {
  static constexpr std::array<std::pair<std::string_view, UpdateReceiptOutcome>, 5> kOutcomes = {{
      {"success", UpdateReceiptOutcome::success},
      {"partial", UpdateReceiptOutcome::partial},
      {"failed", UpdateReceiptOutcome::failed},
      {"refused", UpdateReceiptOutcome::refused},
      {"running", UpdateReceiptOutcome::running},
  }};
  for (const auto& [text, value] : kOutcomes) {
    if (outcome == text) return value;
  }
  return UpdateReceiptOutcome::unknown;
}

template <class Payload>
const Payload* valid_record(const UpdateEvidence& evidence) {
  return evidence.state == EvidenceState::valid ? std::get_if<Payload>(&evidence.record) : nullptr;
}

// Per profile: which parts of the evidence are about it.
struct ProfileEvidence {
  const CurrentProfilePayload* entry = nullptr;
  bool plan_applies = false;
  const RuntimePayload* runtime = nullptr;
  bool receipt_applies = false;
};

ProfileEvidence evidence_for(const Evidence& e, const std::string& profile, std::size_t profile_count) {
  ProfileEvidence p;
  if (e.check) {
    const auto& entries = e.check->profiles;
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& c) { return c.profile == profile; });
    if (it != entries.end()) p.entry = &*it;
  }
  if (e.plan && std::find(e.plan->profiles.begin(), e.plan->profiles.end(), profile) != e.plan->profiles.end()) {
    p.plan_applies = true;
    const auto& runtimes = e.plan->runtimes;
    const auto it = std::find_if(runtimes.begin(), runtimes.end(), [&](const auto& r) { return r.profile == profile; });
    if (it != runtimes.end()) p.runtime = &*it;
  }
  if (e.receipt) {
    const auto& fleet = e.receipt->fleet;
    p.receipt_applies = (fleet.empty() && profile_count == 1) ||
                        std::any_of(fleet.begin(), fleet.end(), [&](const auto& f) { return f.profile == profile; });
  }
  return p;
}

void fill_versions(Row& row, const Evidence& e, const ProfileEvidence& p) {
  if (p.entry) row.current_version = normalize_version_text(p.entry->code_version);
  if (!row.current_version && e.check) row.current_version = normalize_version_text(e.check->current_version);
  if (e.check) row.target_version = normalize_version_text(e.check->target_version);
  if (!row.target_version && p.plan_applies) row.target_version = normalize_version_text(e.plan->expected_version);
  if (e.check) {
    row.install_kind = normalize_version_text(e.check->install_method);
  } else if (p.plan_applies) {
    row.install_kind = normalize_version_text(e.plan->install_method);
  }
}

void fill_restart(Row& row, const ProfileEvidence& p) {
  if (!p.plan_applies) {
    row.restart_impact = RestartImpact::unknown;
    row.restart_mechanism = RestartMechanism::unknown;
  } else if (!p.runtime) {
    row.restart_impact = RestartImpact::none;
    row.restart_mechanism = RestartMechanism::none;
  } else {
    row.restart_impact = p.runtime->kind == "gateway" ? RestartImpact::gateway_restart : RestartImpact::process_restart;
    row.restart_mechanism = mechanism_of(p.runtime->supervisor);
  }
}

records::UpdateReceiptSummary receipt_summary(const Evidence& e) {
  records::UpdateReceiptSummary s;
  s.outcome = outcome_of(e.receipt->outcome);
  s.attempt_id = e.receipt_id;
  s.started_at = normalize_version_text(e.receipt->started_at);
  s.ended_at = normalize_version_text(e.receipt->finished_at);
  s.stale = e.receipt_stale;
  return s;
}

void add_warnings(Row& row, const Evidence& e, bool local) {
  if (auto at = capability_offset(row.status_capability)) warn(row, shifted(Warning::status_unsupported, *at));
  if (e.plan && row.plan_capability != UpdateCapability::available) {
    warn(row, Warning::plan_not_named);
  } else if (auto at = capability_offset(row.plan_capability)) {
    warn(row, shifted(Warning::plan_unsupported, *at));
  }
  if (e.receipt && row.receipt_capability != UpdateCapability::available) {
    warn(row, Warning::receipt_not_named);
  } else if (row.receipt_capability == UpdateCapability::unsupported) {
    warn(row, local ? Warning::receipt_unsupported_local : Warning::receipt_unsupported_remote);
  } else if (row.receipt_capability == UpdateCapability::unavailable) {
    warn(row, local ? Warning::receipt_unavailable_local : Warning::receipt_unavailable_remote);
  } else if (auto at = capability_offset(row.receipt_capability)) {
    // unreachable, malformed, oversized: worded alike for every kind.
    warn(row, shifted(Warning::receipt_unreachable, *at - 2));
  }
  if (row.latest_receipt && row.latest_receipt->stale) warn(row, Warning::receipt_stale);
  if (row.latest_receipt && row.latest_receipt->outcome == UpdateReceiptOutcome::failed) {
    warn(row, Warning::receipt_failed);
  }
}

Row build_row(const UpdateTarget& target, const Evidence& e, const std::string& profile, const std::string& observed) {
  const ProfileEvidence p = evidence_for(e, profile, target.profile_names.size());
  Row row;
  row.gateway_id = target.gateway_id;
  row.profile_name = profile;
  row.gateway_label = target.gateway_label;
  row.gateway_kind = target.kind;
  row.target_machine = target.gateway_label;
  row.reachable = target.reachable;
  row.status_capability = capability_of(e.check_state, true);
  row.plan_capability = capability_of(e.plan_state, p.plan_applies);
  row.receipt_capability = capability_of(e.receipt_state, p.receipt_applies);
  row.status = status_of(e, p.entry);
  if (p.entry && p.entry->state == "stale") row.stale_serving_process = true;
  if (p.entry && p.entry->state == "current") row.stale_serving_process = false;
  fill_versions(row, e, p);
  fill_restart(row, p);
  if (p.receipt_applies) row.latest_receipt = receipt_summary(e);
  row.observed_at = observed;
  add_warnings(row, e, target.kind == records::GatewayKind::local);
  return row;
}

}  // namespace

std::string derived_receipt_identifier(std::string_view started_at, std::string_view finished_at,
                                       std::string_view outcome) {
  std::string text;
  text.reserve(started_at.size() + finished_at.size() + outcome.size() + 2);
  text.append(started_at).append("\n").append(finished_at).append("\n").append(outcome);
  const core::Sha256Digest digest = core::sha256(text);
  return "receipt-" + core::hex_encode(core::digest_bytes(digest).substr(0, 8));
}

std::vector<Row> build_update_status(const UpdateTarget& target, const UpdateFetchOutcome& check,
                                     const UpdateFetchOutcome& plan, const UpdateFetchOutcome& receipt,
                                     core::DateTime observed_at) {
  const UpdateEvidence check_evidence = classify_update_evidence(check, UpdateEvidenceSource::status);
  const UpdateEvidence plan_evidence = classify_update_evidence(plan, UpdateEvidenceSource::plan);
  const UpdateEvidence receipt_evidence = classify_update_evidence(receipt, UpdateEvidenceSource::receipt);
  Evidence e;
  e.check_state = check_evidence.state;
  e.check = valid_record<UpdateStatusPayload>(check_evidence);
  e.plan_state = plan_evidence.state;
  e.plan = valid_record<UpdatePlanPayload>(plan_evidence);
  e.receipt_state = receipt_evidence.state;
  e.receipt = valid_record<UpdateReceiptPayload>(receipt_evidence);
  if (e.receipt) {
    e.receipt_stale = receipt_is_stale(*e.receipt, observed_at);
    e.receipt_id = receipt_identifier(*e.receipt);
  }
  const std::string observed = core::format_time_text(observed_at);
  std::vector<Row> rows;
  rows.reserve(target.profile_names.size());
  for (const std::string& profile : target.profile_names) rows.push_back(build_row(target, e, profile, observed));
  return rows;
}

}  // namespace ombrel::fleet
