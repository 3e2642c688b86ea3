#pragma once

// What is accepted from the platform's plugin doctor: one JSON document on
// its standard output, read strictly. Each of its three records (the
// document, a plugin, a stage) is either an object with exactly its keys in
// any order or an array of its values in field order; numbers are integers
// within their type; only white space may follow the value. A document that
// breaks any rule is refused whole, never turned into a partial report.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/time/clock.hpp"
#include "records/administration.hpp"

namespace ombrel::plugins {

// The most standard output the doctor may write.
inline constexpr std::size_t kDoctorOutputLimit = 524'288;

enum class DoctorRefusal : std::uint8_t { too_large, unsupported_version, invalid };

// The doctor's output as a report with diagnostic code "ok", made at `now`
// and fresh for 15 minutes. runtime_sha and profile_config_generation are
// the doctor's; plugin_digest and cache_key are left empty for the run to
// fill.
std::expected<records::PluginHealthReport, DoctorRefusal> parse_doctor_report(std::string_view output,
                                                                              core::Clock::WallTime now);

// True unless `text` is 1 to 160 characters of letters, digits and "-.:@_"
// whose lower-cased form names no token, secret, password, authorization or
// .env.
bool is_rejected_capability_text(std::string_view text);

// "failed" when a stage errored, crashed, was denied, missing, timed out or
// registered what it did not declare; else "warning" when one warned; else
// "healthy".
records::PluginHealthStatus plugin_status_from_stages(std::span<const records::PluginHealthStage> stages);

}  // namespace ombrel::plugins
