#include "plugins/doctor/doctor_report.hpp"

#include "core/time/time.hpp"

namespace ombrel::plugins {

using records::PluginHealthStatus;

std::string_view doctor_failure_text(DoctorFailureCode code) {
  switch (code) {
    case DoctorFailureCode::timeout:
      return "timeout";
    case DoctorFailureCode::crash:
      return "crash";
    case DoctorFailureCode::output_flood:
      return "output_flood";
    case DoctorFailureCode::isolation_unavailable:
      return "isolation_unavailable";
    case DoctorFailureCode::spawn_denied:
      return "spawn_denied";
    case DoctorFailureCode::unsupported_contract:
      return "unsupported_contract";
    case DoctorFailureCode::diagnostic_error:
      break;
  }
  return "diagnostic_error";
}

std::string report_time_text(core::Clock::WallTime t) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  return core::format_time_text(core::DateTime::from_time_point(ns));
}

std::uint64_t unix_seconds(core::Clock::WallTime t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {

records::PluginHealthReport empty_report(PluginHealthStatus status, std::string_view code,
                                         core::Clock::WallTime now) {
  records::PluginHealthReport report;
  report.schema_version = 1;
  report.status = status;
  report.generated_at = report_time_text(now);
  report.stale_at = report.generated_at;
  report.diagnostic_code = std::string(code);
  report.refresh_in_progress = false;
  report.isolation_note = std::string(kDoctorNotRunNote);
  return report;
}

}  // namespace

records::PluginHealthReport build_failure_report(DoctorFailureCode code, core::Clock::WallTime now) {
  const bool unavailable =
      code == DoctorFailureCode::isolation_unavailable || code == DoctorFailureCode::unsupported_contract;
  return empty_report(unavailable ? PluginHealthStatus::unavailable : PluginHealthStatus::diagnostic_error,
                      doctor_failure_text(code), now);
}

records::PluginHealthReport placeholder_report(core::Clock::WallTime now) {
  return empty_report(PluginHealthStatus::pending, kDiagnosticRefreshPending, now);
}

}  // namespace ombrel::plugins
