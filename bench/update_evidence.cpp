// Reading and validating one update plan at the 64 KiB bound (256 runtimes,
// long version texts) beside reading the same bytes into a record with the
// same members and no checks at all: what the evidence rules cost on top
// of the codec. Target: at most 1.3 times the plain read.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/updates/update_evidence.hpp"
#include "json/codec.hpp"
#include "json/record.hpp"

namespace {

namespace fleet = ombrel::fleet;
namespace json = ombrel::json;

// The plan's members again, read with no rule applied.
struct PlainRuntime {
  std::optional<std::string> kind;
  std::string profile;
  std::optional<std::string> supervisor;
  std::optional<std::string> code_version;
};

struct PlainPlan {
  std::optional<std::uint8_t> schema;
  std::optional<std::string> generated_at;
  std::optional<std::string> install_method;
  std::optional<std::string> expected_version;
  std::vector<std::string> profiles;
  std::vector<PlainRuntime> runtimes;
};

}  // namespace

OMBREL_JSON_DECLARE_CODEC(PlainRuntime);
OMBREL_JSON_DECLARE_CODEC(PlainPlan);

template <>
struct ombrel::json::Record<PlainRuntime> {
  using T = PlainRuntime;
  static constexpr std::string_view name = "PlainRuntime";
  static constexpr FieldInfo fields[] = {
      field<&T::kind>("kind"),
      field<&T::profile>("profile"),
      field<&T::supervisor>("supervisor"),
      field<&T::code_version>("code_version"),
  };
};
OMBREL_JSON_DEFINE_RECORD_CODEC(PlainRuntime);

template <>
struct ombrel::json::Record<PlainPlan> {
  using T = PlainPlan;
  static constexpr std::string_view name = "PlainPlan";
  static constexpr FieldInfo fields[] = {
      field<&T::schema>("schema"),
      field<&T::generated_at>("generated_at"),
      field<&T::install_method>("install_method"),
      field<&T::expected_version>("expected_version"),
      field<&T::profiles>("profiles").or_default(),
      field<&T::runtimes>("runtimes").or_default(),
  };
};
OMBREL_JSON_DEFINE_RECORD_CODEC(PlainPlan);

namespace {

// A valid plan of exactly 64 KiB: 256 runtimes over 64 profiles, each
// runtime's version text about 160 characters, blanks to the bound.
const std::string& plan_text() {
  static const std::string text = [] {
    nlohmann::json runtimes = nlohmann::json::array();
    nlohmann::json profiles = nlohmann::json::array();
    for (int p = 0; p < 64; ++p) profiles.push_back("profile-" + std::to_string(p));
    const char* kinds[] = {"gateway", "dashboard", "serve"};
    const char* supervisors[] = {"systemd", "launchd", "service", "desktop", "manual"};
    for (int i = 0; i < 256; ++i) {
      runtimes.push_back({{"kind", kinds[i % 3]},
                          {"profile", "profile-" + std::to_string(i % 64)},
                          {"supervisor", supervisors[i % 5]},
                          {"code_version", "1.4." + std::to_string(i) + "+build." + std::string(150, 'a' + i % 26)}});
    }
    nlohmann::json plan = {{"schema", 1},
                           {"generated_at", "2026-03-01T08:15:30.123456Z"},
                           {"install_method", "managed-runtime"},
                           {"expected_version", "1.5.0"},
                           {"profiles", profiles},
                           {"runtimes", runtimes}};
    std::string out = plan.dump();
    if (out.size() > fleet::kUpdateEvidenceLimit) throw std::runtime_error("plan over the bound");
    out.resize(fleet::kUpdateEvidenceLimit, ' ');
    return out;
  }();
  return text;
}

void BM_ReadAndValidatePlan(benchmark::State& state) {
  const fleet::UpdateFetchOutcome outcome = fleet::UpdateFetchOutcome::of_body(plan_text());
  for (auto _ : state) {
    auto evidence = fleet::classify_update_evidence(outcome, fleet::UpdateEvidenceSource::plan);
    if (evidence.state != fleet::EvidenceState::valid) state.SkipWithError("plan not valid");
    benchmark::DoNotOptimize(evidence);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plan_text().size()));
}
BENCHMARK(BM_ReadAndValidatePlan);

void BM_ReadPlainPlan(benchmark::State& state) {
  const std::string& text = plan_text();
  for (auto _ : state) {
    auto plan = json::from_text<PlainPlan>(text);
    if (!plan || plan->runtimes.size() != 256) state.SkipWithError("plan not read");
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPlainPlan);

}  // namespace

BENCHMARK_MAIN();
