#include "plugins/doctor/doctor_contract.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "plugins/doctor/doctor_report.hpp"

namespace ombrel::plugins {

using records::PluginHealthStatus;

namespace {

constexpr std::size_t kMaxPlugins = 256;
constexpr std::size_t kMaxDeclared = 64;
constexpr std::size_t kMaxRegistrations = 256;
constexpr std::size_t kStageCount = 8;
constexpr std::uint64_t kMaxStageMillis = 60'000;
constexpr std::size_t kMaxCapabilityChars = 160;

constexpr std::array<std::string_view, kStageCount> kStageNames = {
    "manifest", "import", "resolve", "register", "dependencies", "capability_consent", "contract_checks", "teardown"};
constexpr std::array<std::string_view, 8> kStageStatuses = {"ok",     "warning", "error",   "crash",
                                                            "denied", "missing", "timeout", "undeclared_registration"};
constexpr std::array<std::string_view, 5> kConsentStates = {"granted", "pending", "unsupported", "denied", "legacy"};
constexpr std::array<std::string_view, 4> kDependencyStates = {"satisfied", "missing", "conflict", "unsupported"};
constexpr std::array<std::string_view, 5> kCapabilityWords = {"token", "secret", "password", "authorization", ".env"};

// The document breaks the contract's shape.
struct ShapeError {};

struct RawDoctorContract {
  std::uint64_t schema_version = 0;
  std::string runtime_sha;
  std::string profile_config_generation;
  std::vector<records::PluginHealthEntry> plugins;
};

void read_text(json::Reader& r, std::string& out) {
  if (r.peek() != '"') throw ShapeError{};
  r.read_string(out);
}

std::uint64_t read_unsigned(json::Reader& r, std::uint64_t max) {
  const int c = r.peek();
  if (c < '0' || c > '9') throw ShapeError{};
  const json::Number n = r.read_number();
  if (n.kind != json::Number::Kind::unsigned_integer || n.u > max) throw ShapeError{};
  return n.u;
}

bool read_bool(json::Reader& r) {
  const int c = r.peek();
  if (c != 't' && c != 'f') throw ShapeError{};
  return r.read_true_false();
}

void read_texts(json::Reader& r, std::vector<std::string>& out) {
  if (r.peek() != '[') throw ShapeError{};
  r.enter_array();
  for (bool first = true; r.next_element(first); first = false) read_text(r, out.emplace_back());
  r.leave_array();
}

template <class F>
void read_list(json::Reader& r, F&& read_one) {
  if (r.peek() != '[') throw ShapeError{};
  r.enter_array();
  for (bool first = true; r.next_element(first); first = false) read_one();
  r.leave_array();
}

// One record: an object with exactly `keys` in any order, or an array of
// its values in the order of `keys`.
template <std::size_t N>
void read_record(json::Reader& r, const std::array<std::string_view, N>& keys,
                 const std::function<void(std::size_t)>& read_field) {
  if (r.peek() == '[') {
    r.enter_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (!r.next_element(i == 0)) throw ShapeError{};
      read_field(i);
    }
    r.expect_array_end();
    r.leave_array();
    return;
  }
  if (r.peek() != '{') throw ShapeError{};
  std::array<bool, N> seen{};
  r.enter_object();
  std::string key;
  for (bool first = true; r.next_member(first); first = false) {
    r.read_string(key);
    r.read_colon();
    const auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end() || seen[static_cast<std::size_t>(at - keys.begin())]) throw ShapeError{};
    const auto index = static_cast<std::size_t>(at - keys.begin());
    seen[index] = true;
    read_field(index);
  }
  r.leave_object();
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) throw ShapeError{};
}

void read_stage(json::Reader& r, records::PluginHealthStage& stage) {
  static constexpr std::array<std::string_view, 3> keys = {"stage", "status", "duration_ms"};
  read_record(r, keys, [&](std::size_t i) {
    if (i == 0) read_text(r, stage.stage);
    if (i == 1) read_text(r, stage.status);
    if (i == 2) stage.duration_ms = read_unsigned(r, std::numeric_limits<std::uint64_t>::max());
  });
}

void read_plugin(json::Reader& r, records::PluginHealthEntry& plugin) {
  static constexpr std::array<std::string_view, 10> keys = {
      "id",          "digest",           "source", "version", "enabled", "declared_capabilities", "consent_state",
      "dependency_state", "actual_registrations", "stages"};
  read_record(r, keys, [&](std::size_t i) {
    switch (i) {
      case 0: read_text(r, plugin.id); break;
      case 1: read_text(r, plugin.digest); break;
      case 2: read_text(r, plugin.source); break;
      case 3: read_text(r, plugin.version); break;
      case 4: plugin.enabled = read_bool(r); break;
      case 5: read_texts(r, plugin.declared_capabilities); break;
      case 6: read_text(r, plugin.consent_state); break;
      case 7: read_text(r, plugin.dependency_state); break;
      case 8: read_texts(r, plugin.actual_registrations); break;
      default: read_list(r, [&] { read_stage(r, plugin.stages.emplace_back()); }); break;
    }
  });
}

RawDoctorContract read_contract(std::string_view output) {
  static constexpr std::array<std::string_view, 4> keys = {"schema_version", "runtime_sha",
                                                           "profile_config_generation", "plugins"};
  RawDoctorContract contract;
  json::Reader r(output);
  try {
    read_record(r, keys, [&](std::size_t i) {
      if (i == 0) contract.schema_version = read_unsigned(r, std::numeric_limits<std::uint32_t>::max());
      if (i == 1) read_text(r, contract.runtime_sha);
      if (i == 2) read_text(r, contract.profile_config_generation);
      if (i == 3) read_list(r, [&] { read_plugin(r, contract.plugins.emplace_back()); });
    });
    r.finish();
  } catch (const json::detail::Failure&) {
    throw ShapeError{};
  }
  return contract;
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_plugin_text(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '@' || c == '_';
  });
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool stages_hold(const std::vector<records::PluginHealthStage>& stages) {
  if (stages.size() != kStageCount) return false;
  std::array<bool, kStageCount> seen{};
  for (const auto& stage : stages) {
    const auto at = std::find(kStageNames.begin(), kStageNames.end(), stage.stage);
    if (at == kStageNames.end()) return false;
    bool& once = seen[static_cast<std::size_t>(at - kStageNames.begin())];
    if (once || !is_one_of(stage.status, kStageStatuses) || stage.duration_ms > kMaxStageMillis) return false;
    once = true;
  }
  return true;
}

bool plugin_holds(const records::PluginHealthEntry& p) {
  const auto capability_ok = [](const std::string& c) { return !is_rejected_capability_text(c); };
  return is_plugin_text(p.id, 128) && p.digest.size() == 64 && is_hex(p.digest) && is_plugin_text(p.source, 64) &&
         is_plugin_text(p.version, 64) && is_one_of(p.consent_state, kConsentStates) &&
         is_one_of(p.dependency_state, kDependencyStates) && p.declared_capabilities.size() <= kMaxDeclared &&
         p.actual_registrations.size() <= kMaxRegistrations &&
         std::all_of(p.declared_capabilities.begin(), p.declared_capabilities.end(), capability_ok) &&
         std::all_of(p.actual_registrations.begin(), p.actual_registrations.end(), capability_ok) &&
         stages_hold(p.stages);
}

bool contract_holds(const RawDoctorContract& c) {
  const std::size_t sha = c.runtime_sha.size();
  return (sha == 40 || sha == 64) && is_hex(c.runtime_sha) && c.profile_config_generation.size() == 64 &&
         is_hex(c.profile_config_generation) && c.plugins.size() <= kMaxPlugins &&
         std::all_of(c.plugins.begin(), c.plugins.end(), plugin_holds);
}

}  // namespace

bool is_rejected_capability_text(std::string_view text) {
  if (!is_plugin_text(text, kMaxCapabilityChars)) return true;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::any_of(kCapabilityWords.begin(), kCapabilityWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

PluginHealthStatus plugin_status_from_stages(std::span<const records::PluginHealthStage> stages) {
  bool warned = false;
  for (const auto& stage : stages) {
    if (stage.status == "warning") {
      warned = true;
    } else if (stage.status != "ok") {
      return PluginHealthStatus::failed;
    }
  }
  return warned ? PluginHealthStatus::warning : PluginHealthStatus::healthy;
}

std::expected<records::PluginHealthReport, DoctorRefusal> parse_doctor_report(std::string_view output,
                                                                              core::Clock::WallTime now) {
  if (output.size() > kDoctorOutputLimit) return std::unexpected(DoctorRefusal::too_large);
  RawDoctorContract contract;
  try {
    contract = read_contract(output);
  } catch (const ShapeError&) {
    return std::unexpected(DoctorRefusal::invalid);
  }
  if (contract.schema_version != 1) return std::unexpected(DoctorRefusal::unsupported_version);
  if (!contract_holds(contract)) return std::unexpected(DoctorRefusal::invalid);
  records::PluginHealthReport report;
  report.schema_version = 1;
  report.status = PluginHealthStatus::healthy;
  for (auto& plugin : contract.plugins) {
    plugin.status = plugin_status_from_stages(plugin.stages);
    if (plugin.status == PluginHealthStatus::failed) {
      report.status = PluginHealthStatus::failed;
    } else if (plugin.status == PluginHealthStatus::warning && report.status != PluginHealthStatus::failed) {
      report.status = PluginHealthStatus::warning;
    }
  }
  report.generated_at = report_time_text(now);
  report.stale_at = report_time_text(now + kReportFreshFor);
  report.runtime_sha = std::move(contract.runtime_sha);
  report.profile_config_generation = std::move(contract.profile_config_generation);
  report.diagnostic_code = std::string(kDiagnosticOk);
  report.refresh_in_progress = false;
  report.plugins = std::move(contract.plugins);
  report.isolation_note = std::string(kDoctorRanNote);
  return report;
}

}  // namespace ombrel::plugins
