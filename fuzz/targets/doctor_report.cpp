// The plugin doctor's report as its contract reads it from the doctor's
// standard output. Beyond "no crash" it checks that
// - only an output over the limit is refused as too large;
// - an accepted report holds what the contract allows (hexadecimal digests
//   of their lengths, every plugin with the eight stages once each, the
//   statuses derived from the stages, the worst of them the report's);
// - an accepted document, written back as objects with their keys in
//   another order or as arrays of values, reads as the same report, and so
//   does the report written by its own codec; anything but white space
//   after it refuses it.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "plugins/doctor/doctor_contract.hpp"

namespace {

using namespace ombrel;
using records::PluginHealthStatus;

const core::Clock::WallTime kNow = core::Clock::WallTime(std::chrono::seconds(1'760'000'000));

void text(std::string& out, std::string_view value) { json::append_quoted(out, value); }

void texts(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    text(out, values[i]);
  }
  out += ']';
}

// One record written as an object, its members last to first, or as the
// array of its values in field order.
struct Fields {
  std::vector<std::pair<std::string_view, std::string>> members;
  void add(std::string_view key, std::string value) { members.emplace_back(key, std::move(value)); }
  std::string written(bool as_array) const {
    std::string out(1, as_array ? '[' : '{');
    for (std::size_t n = 0; n < members.size(); ++n) {
      const auto& [key, value] = as_array ? members[n] : members[members.size() - 1 - n];
      if (n > 0) out += ',';
      if (!as_array) {
        text(out, key);
        out += ':';
      }
      out += value;
    }
    out += as_array ? ']' : '}';
    return out;
  }
};

std::string quoted(std::string_view value) {
  std::string out;
  text(out, value);
  return out;
}

std::string plugin_text(const records::PluginHealthEntry& p, bool as_array) {
  Fields f;
  f.add("id", quoted(p.id));
  f.add("digest", quoted(p.digest));
  f.add("source", quoted(p.source));
  f.add("version", quoted(p.version));
  f.add("enabled", p.enabled ? "true" : "false");
  std::string list;
  texts(list, p.declared_capabilities);
  f.add("declared_capabilities", list);
  f.add("consent_state", quoted(p.consent_state));
  f.add("dependency_state", quoted(p.dependency_state));
  list.clear();
  texts(list, p.actual_registrations);
  f.add("actual_registrations", list);
  std::string stages = "[";
  for (std::size_t i = 0; i < p.stages.size(); ++i) {
    if (i > 0) stages += ',';
    Fields s;
    s.add("stage", quoted(p.stages[i].stage));
    s.add("status", quoted(p.stages[i].status));
    s.add("duration_ms", std::to_string(p.stages[i].duration_ms));
    stages += s.written(as_array);
  }
  f.add("stages", stages + "]");
  return f.written(as_array);
}

std::string document_text(const records::PluginHealthReport& report, bool as_array) {
  Fields f;
  f.add("schema_version", "1");
  f.add("runtime_sha", quoted(report.runtime_sha));
  f.add("profile_config_generation", quoted(report.profile_config_generation));
  std::string plugins = "[";
  for (std::size_t i = 0; i < report.plugins.size(); ++i) {
    if (i > 0) plugins += ',';
    plugins += plugin_text(report.plugins[i], as_array);
  }
  f.add("plugins", plugins + "]");
  return f.written(as_array);
}

bool is_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

int rank(PluginHealthStatus s) {
  return s == PluginHealthStatus::failed ? 2 : s == PluginHealthStatus::warning ? 1 : 0;
}

void check_report(const records::PluginHealthReport& report) {
  FUZZ_CHECK(report.schema_version == 1 && report.diagnostic_code == "ok" && !report.refresh_in_progress);
  FUZZ_CHECK((report.runtime_sha.size() == 40 || report.runtime_sha.size() == 64) && is_hex(report.runtime_sha));
  FUZZ_CHECK(report.profile_config_generation.size() == 64 && is_hex(report.profile_config_generation));
  FUZZ_CHECK(report.plugin_digest.empty() && report.cache_key.empty());
  int worst = 0;
  for (const auto& p : report.plugins) {
    FUZZ_CHECK(p.digest.size() == 64 && is_hex(p.digest) && p.stages.size() == 8);
    FUZZ_CHECK(p.status == plugins::plugin_status_from_stages(p.stages));
    for (const auto& c : p.declared_capabilities) FUZZ_CHECK(!plugins::is_rejected_capability_text(c));
    for (const auto& c : p.actual_registrations) FUZZ_CHECK(!plugins::is_rejected_capability_text(c));
    for (std::size_t i = 0; i < p.stages.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(p.stages[i].stage != p.stages[j].stage);
    }
    worst = std::max(worst, rank(p.status));
  }
  FUZZ_CHECK(rank(report.status) == worst);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view output = fuzz::as_text(data, size);
  const auto report = plugins::parse_doctor_report(output, kNow);
  if (!report) {
    FUZZ_CHECK((report.error() == plugins::DoctorRefusal::too_large) == (size > plugins::kDoctorOutputLimit));
    return 0;
  }
  check_report(*report);
  const std::string expected = json::to_text(*report);
  for (bool as_array : {false, true}) {
    const auto again = plugins::parse_doctor_report(document_text(*report, as_array), kNow);
    FUZZ_CHECK(again.has_value() && json::to_text(*again) == expected);
  }
  const auto decoded = json::from_text<records::PluginHealthReport>(expected);
  FUZZ_CHECK(decoded.has_value() && json::to_text(*decoded) == expected);
  if (size + 2 <= plugins::kDoctorOutputLimit) {
    FUZZ_CHECK(plugins::parse_doctor_report(std::string(output) + " \n", kNow).has_value());
    const auto trailing = plugins::parse_doctor_report(std::string(output) + "0", kNow);
    FUZZ_CHECK(!trailing && trailing.error() == plugins::DoctorRefusal::invalid);
  }
  return 0;
}
