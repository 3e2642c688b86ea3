#pragma once

// The plugin health report's vocabulary: the outcomes of a doctor run that
// gave no usable contract, the report each of them becomes, the two
// isolation notes and the time texts every report is stamped with.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "records/administration.hpp"

namespace ombrel::plugins {

enum class DoctorFailureCode : std::uint8_t {
  timeout,
  crash,
  output_flood,
  isolation_unavailable,
  spawn_denied,
  unsupported_contract,
  diagnostic_error,
};

// "timeout", "crash", "output_flood", ...: the report's diagnostic_code.
std::string_view doctor_failure_text(DoctorFailureCode code);

inline constexpr std::string_view kDoctorNotRunNote =
    "Doctor did not run unless the bounded no-network isolation contract was available. Consent is not a sandbox.";
inline constexpr std::string_view kDoctorRanNote =
    "Doctor ran outside Ombrel with no network, read-only plugin input, an allowlisted environment, and bounded "
    "process resources. Consent is not a sandbox.";
inline constexpr std::string_view kDiagnosticOk = "ok";
inline constexpr std::string_view kDiagnosticRefreshPending = "refresh_pending";
// How long a report from the doctor counts as fresh.
inline constexpr std::chrono::minutes kReportFreshFor{15};

// `t` as a report's time text: RFC 3339 in UTC, "+00:00", a fraction only
// when not zero. Report times compare as these texts, byte by byte.
std::string report_time_text(core::Clock::WallTime t);

// Whole Unix seconds of `t`; 0 before 1970.
std::uint64_t unix_seconds(core::Clock::WallTime t);

// The report of a run that ended with `code` at `now`: no digests, no
// plugins, generated_at equal to stale_at, so only the refresh interval
// replaces it.
records::PluginHealthReport build_failure_report(DoctorFailureCode code, core::Clock::WallTime now);

// The report answered while none exists yet.
records::PluginHealthReport placeholder_report(core::Clock::WallTime now);

}  // namespace ombrel::plugins
