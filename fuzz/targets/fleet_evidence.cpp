// The fleet's evidence readers: the strict time stamps other programs'
// documents carry, a gateway's update status, plan and receipt documents,
// the rows built from the three, and the local dashboard's status document
// as the host-pressure snapshot. The first byte picks the reader; for the
// rows the input is the three documents, one a line. Beyond "no crash" it
// checks that
// - a time stamp reads exactly when it has the strict form, names the same
//   moment as the lenient codec reader, and written back reads the same;
// - a document is valid or malformed (or oversized), a valid one holds a
//   record that passes its rules, and written back by its codec is valid
//   again as the same record;
// - every profile asked for gets one row, observed when asked;
// - a snapshot with a memory sample outside the freshness window (150
//   seconds old, 30 ahead) is stale, whatever year the sample names.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/time/time.hpp"
#include "fleet/updates/evidence_timestamp.hpp"
#include "fleet/pressure.hpp"
#include "fleet/updates/update_evidence.hpp"
#include "fleet/updates/update_status.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"

namespace {

using namespace ombrel;
using fleet::EvidenceState;
using fleet::UpdateEvidenceSource;

const core::DateTime kFetchedAt{std::chrono::sys_seconds(std::chrono::seconds(1'760'000'000)), 250'000'000};

void timestamp(std::string_view text) {
  const auto parsed = fleet::parse_evidence_timestamp(text);
  FUZZ_CHECK(parsed.has_value() == fleet::is_evidence_timestamp(text));
  if (!parsed) return;
  const auto lenient = core::parse_rfc3339(text);
  FUZZ_CHECK(lenient.has_value() && *lenient == *parsed);
  const std::string written = core::format_time_text(*parsed);
  const auto again = fleet::parse_evidence_timestamp(written);
  FUZZ_CHECK(again.has_value() && *again == *parsed);
}

template <class Record>
bool passes(const Record& record) {
  if constexpr (std::is_same_v<Record, fleet::UpdateStatusPayload>) return fleet::validate_update_status(record);
  if constexpr (std::is_same_v<Record, fleet::UpdatePlanPayload>) return fleet::validate_update_plan(record);
  if constexpr (std::is_same_v<Record, fleet::UpdateReceiptPayload>) return fleet::validate_update_receipt(record);
}

template <class Record>
void document(std::string_view text, UpdateEvidenceSource source) {
  const auto evidence = fleet::classify_update_evidence(fleet::UpdateFetchOutcome::of_body(std::string(text)), source);
  if (evidence.state != EvidenceState::valid) {
    FUZZ_CHECK(evidence.state == EvidenceState::malformed || evidence.state == EvidenceState::oversized);
    FUZZ_CHECK(std::holds_alternative<std::monostate>(evidence.record));
    return;
  }
  const auto* record = std::get_if<Record>(&evidence.record);
  FUZZ_CHECK(record != nullptr && passes(*record));
  const std::string written = json::to_text(*record);
  const auto again = fleet::classify_update_evidence(fleet::UpdateFetchOutcome::of_body(written), source);
  FUZZ_CHECK(again.state == EvidenceState::valid);
  const auto* same = std::get_if<Record>(&again.record);
  FUZZ_CHECK(same != nullptr && json::to_text(*same) == written);
}

void rows(std::string_view input) {
  const auto [check, after] = fuzz::split_first_line(input);
  const auto [plan, receipt] = fuzz::split_first_line(after);
  fleet::UpdateTarget target;
  target.gateway_id = "local";
  target.gateway_label = "This device";
  target.profile_names = {"default", "work"};
  target.base_url = "http://127.0.0.1:9119";
  target.reachable = true;
  using Outcome = fleet::UpdateFetchOutcome;
  const auto built = fleet::build_update_status(target, Outcome::of_body(std::string(check)),
                                                Outcome::of_body(std::string(plan)),
                                                Outcome::of_body(std::string(receipt)), kFetchedAt);
  FUZZ_CHECK(built.size() == target.profile_names.size());
  for (std::size_t i = 0; i < built.size(); ++i) {
    FUZZ_CHECK(built[i].profile_name == target.profile_names[i] && built[i].gateway_id == "local");
    FUZZ_CHECK(built[i].observed_at == core::format_time_text(kFetchedAt));
  }
}

void pressure(std::string_view body) {
  const auto snapshot = fleet::compute_system_pressure(body, kFetchedAt);
  FUZZ_CHECK(snapshot.fetched_at == kFetchedAt);
  const auto status = fleet::read_tovrin_status(body);
  if (!status || !status->memory || !status->memory->sampled_at) return;
  const auto sampled = fleet::parse_evidence_timestamp(*status->memory->sampled_at);
  FUZZ_CHECK(sampled.has_value());
  // Whole seconds first: every year a time stamp can name fits them. A
  // leap second counts as the first second of the next minute.
  std::int64_t sampled_seconds = sampled->seconds.time_since_epoch().count();
  std::int64_t sampled_nanos = sampled->nanos;
  if (sampled_nanos >= 1'000'000'000) {
    sampled_seconds += 1;
    sampled_nanos -= 1'000'000'000;
  }
  const std::int64_t seconds = kFetchedAt.seconds.time_since_epoch().count() - sampled_seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(kFetchedAt.nanos) - sampled_nanos;
  const bool too_old = seconds > 150 || (seconds == 150 && nanos > 0);
  const bool too_far_ahead = seconds < -30 || (seconds == -30 && nanos < 0);
  if (too_old || too_far_ahead) FUZZ_CHECK(snapshot.stale);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      timestamp(text);
      break;
    case 1:
      document<fleet::UpdateStatusPayload>(text, UpdateEvidenceSource::status);
      break;
    case 2:
      document<fleet::UpdatePlanPayload>(text, UpdateEvidenceSource::plan);
      break;
    case 3:
      document<fleet::UpdateReceiptPayload>(text, UpdateEvidenceSource::receipt);
      break;
    case 4:
      rows(text);
      break;
    default:
      pressure(text);
      break;
  }
  return 0;
}
