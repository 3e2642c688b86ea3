#include "tovrin/gateways/gateway_probe_helpers.hpp"

#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "redaction/command_output.hpp"
#include "redaction/registry.hpp"
#include "store/paths.hpp"
#include "tovrin/files/yaml_values.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace ombrel::tovrin {

namespace {

constexpr std::string_view kCheck = "\u2713";
constexpr std::string_view kBallot = "\u2717";
constexpr std::string_view kEmDash = "\u2014";
constexpr std::size_t kProfileYamlLimit = 1024 * 1024;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string redact_output_word(std::string_view word) {
  std::size_t begin = 0;
  std::size_t end = word.size();
  while (begin < end && !is_ascii_alnum(word[begin])) ++begin;
  while (end > begin && !is_ascii_alnum(word[end - 1])) --end;
  std::string_view core_part = word.substr(begin, end - begin);
  const bool token_like = core_part.size() >= 32 && std::all_of(core_part.begin(), core_part.end(), [](char c) {
                            return is_ascii_alnum(c) || c == '-' || c == '_';
                          });
  if (!token_like) return std::string(word);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = word.find(core_part, pos);
    if (at == std::string_view::npos) break;
    out.append(word.substr(pos, at - pos));
    out.append("[REDACTED]");
    pos = at + core_part.size();
  }
  out.append(word.substr(pos));
  return out;
}

std::string redact_output_line(std::string_view line) {
  std::string upper(line);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "API_KEY", "BOT_TOKEN", "ACCESS_TOKEN"}) {
    if (upper.find(word) != std::string::npos) return "[REDACTED]";
  }
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    // Skip a run of white space, then take a word up to the next.
    while (i < line.size()) {
      auto step = core::utf8_decode_at(line, i);
      if (!step.valid || !core::is_white_space(step.scalar)) break;
      i += step.length;
    }
    std::size_t start = i;
    while (i < line.size()) {
      auto step = core::utf8_decode_at(line, i);
      if (step.valid && core::is_white_space(step.scalar)) break;
      i += step.length;
    }
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(redact_output_word(line.substr(start, i - start)));
    }
  }
  return out;
}

std::string strip_prefixes(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

// One pass from the left: removing a marker never forms a new one that is
// then removed too.
std::string remove_all(std::string_view text, std::string_view marker) {
  std::string out;
  for (std::size_t at; (at = text.find(marker)) != std::string_view::npos;) {
    out.append(text.substr(0, at));
    text.remove_prefix(at + marker.size());
  }
  out.append(text);
  return out;
}

std::optional<std::uint32_t> parse_pid(std::string_view detail) {
  if (detail.size() < 4 || !detail.starts_with("PID ")) return std::nullopt;
  std::string_view digits = core::trim(detail.substr(4));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Stable by profile name, then the first of each name kept.
void sort_unique_profiles(std::vector<FleetProfileRow>& rows) {
  std::vector<std::pair<std::size_t, FleetProfileRow*>> order;
  for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(i, &rows[i]);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second->profile_name != b.second->profile_name ? a.second->profile_name < b.second->profile_name
                                                              : a.first < b.first;
  });
  std::vector<FleetProfileRow> out;
  out.reserve(rows.size());
  for (auto& [index, row] : order) {
    if (!out.empty() && out.back().profile_name == row->profile_name) continue;
    out.push_back(std::move(*row));
  }
  rows = std::move(out);
}

}  // namespace

boost::asio::awaitable<std::expected<CommandCapture, core::process::RunError>> run_tovrin_cli(
    std::vector<std::string> args, std::chrono::steady_clock::duration deadline) {
  core::process::Command command("tovrin");
  command.args = std::move(args);
  core::process::RunOptions options;
  options.deadline = deadline;
  auto outcome = co_await core::process::run(std::move(command), std::move(options));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return CommandCapture{outcome->status, std::move(outcome->stdout_bytes), std::move(outcome->stderr_bytes)};
}

std::string sanitize_command_output(std::string_view bytes) {
  const std::string text = core::utf8_lossy(bytes);
  std::string joined;
  bool first = true;
  for (std::string_view line : redaction::split_output_lines(text)) {
    if (!first) joined.push_back('\n');
    first = false;
    joined.append(redact_output_line(line));
  }
  return redaction::redact_owned_text(std::move(joined), redaction::PathPolicy::Basename, true).text;
}

std::vector<GatewayListEntry> parse_gateway_list(std::string_view text) {
  std::vector<GatewayListEntry> out;
  for (std::string_view raw : redaction::split_output_lines(text)) {
    std::string_view line = core::trim(raw);
    if (line.size() < 3 || !(line.starts_with(kCheck) || line.starts_with(kBallot))) continue;
    GatewayListEntry entry;
    entry.running = line.starts_with(kCheck);
    std::string rest = strip_prefixes(strip_prefixes(line, kCheck), kBallot);
    std::string_view trimmed = core::trim(rest);
    std::string_view name_part = trimmed;
    if (auto dash = trimmed.find(kEmDash); dash != std::string_view::npos) {
      name_part = core::trim(trimmed.substr(0, dash));
      entry.detail = std::string(core::trim(trimmed.substr(dash + kEmDash.size())));
    }
    entry.current = name_part.find("(current)") != std::string_view::npos;
    entry.name = std::string(core::trim(remove_all(name_part, "(current)")));
    if (entry.name.empty()) continue;
    entry.pid = parse_pid(entry.detail);
    out.push_back(std::move(entry));
  }
  return out;
}

TovrinFleetProfilePayload read_profile_yaml(const Layout& layout, std::string_view profile_name) {
  TovrinFleetProfilePayload out;
  out.name = std::string(profile_name);
  const std::string& home = layout.profiles_root();
  std::string dir =
      profile_name == "default" ? home : store::join_path(store::join_path(home, "profiles"), profile_name);
  std::string text = core::read_file(store::join_path(dir, "profile.yaml"), kProfileYamlLimit).value_or("");
  YAML::Node root;
  try {
    root = YAML::Load(text);
    if (!root.IsMap()) return out;
    out.display_name = std::string(core::trim(yaml_string(root["display_name"]).value_or("")));
    out.description = std::string(core::trim(yaml_string(root["description"]).value_or("")));
    out.description_auto = yaml_bool(root["description_auto"]).value_or(false);
  } catch (const std::exception&) {
    return {std::string(profile_name), {}, {}, false, std::nullopt, std::nullopt};
  }
  return out;
}

FleetProfileRow build_profile_row(std::string_view profile_name, const std::optional<TovrinFleetProfilePayload>& metadata,
                                  bool running, const std::optional<std::string>& gateway_state) {
  FleetProfileRow row;
  row.profile_name = std::string(profile_name);
  row.running = (metadata && metadata->gateway_running) ? *metadata->gateway_running : running;
  std::string_view display = metadata ? core::trim(metadata->display_name) : std::string_view();
  row.display_name = display.empty() ? std::string(profile_name) : std::string(display);
  row.description = metadata ? std::string(core::trim(metadata->description)) : std::string();
  row.description_auto = metadata ? metadata->description_auto : false;
  row.current = (metadata && metadata->is_default) ? *metadata->is_default : profile_name == "default";
  if (row.running) {
    row.summary = "Gateway running";
  } else if (gateway_state && !gateway_state->empty()) {
    row.summary = "Gateway " + *gateway_state;
  } else {
    row.summary = "Gateway stopped";
  }
  return row;
}

std::vector<FleetProfileRow> build_profile_rows(const TovrinFleetStatusPayload& status,
                                                const std::optional<TovrinFleetProfilesPayload>& profiles) {
  std::map<std::string, const TovrinFleetProfilePayload*> index;
  if (profiles) {
    for (const auto& p : profiles->profiles) {
      if (auto name = validate_fleet_identifier(p.name, "profile name")) index[*name] = &p;
    }
  }
  std::vector<std::string> names;
  for (const auto& n : status.profiles) {
    if (auto name = validate_fleet_identifier(n, "profile name")) names.push_back(*name);
  }
  for (const auto& [name, entry] : index) names.push_back(name);
  if (names.empty()) names.emplace_back("default");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<FleetProfileRow> rows;
  for (const auto& name : names) {
    std::optional<TovrinFleetProfilePayload> metadata;
    if (auto found = index.find(name); found != index.end()) metadata = *found->second;
    rows.push_back(build_profile_row(name, metadata, status.gateway_running, status.gateway_state));
  }
  return rows;
}

FleetSnapshot assemble_fleet_snapshot(LastKnownInventory& inventory, const std::vector<FleetGatewayProbe>& probes,
                                      std::string_view default_gateway_id, std::string_view refresh_attempted_at) {
  FleetSnapshot snapshot;
  snapshot.refresh_attempted_at = std::string(refresh_attempted_at);
  std::vector<std::pair<std::size_t, FleetGatewayRow>> rows;
  for (const auto& probe : probes) {
    FleetGatewayRow row;
    row.profiles = probe.profiles;
    sort_unique_profiles(row.profiles);
    if (probe.reachable) {
      inventory.entries()[probe.gateway.id] = {row.profiles, std::string(refresh_attempted_at)};
      row.last_successful_refresh_at = std::string(refresh_attempted_at);
    } else if (auto known = inventory.entries().find(probe.gateway.id); known != inventory.entries().end()) {
      row.profiles = known->second.profiles;
      for (auto& p : row.profiles) {
        p.running = false;
        p.current = false;
        p.summary = std::string(kLastKnownSummary);
      }
      row.last_successful_refresh_at = known->second.refreshed_at;
    }
    row.gateway_id = probe.gateway.id;
    row.label = probe.gateway.label;
    row.kind = probe.gateway.kind;
    row.reachable = probe.reachable;
    row.status_summary = probe.status_summary;
    rows.emplace_back(rows.size(), std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.gateway_id != b.second.gateway_id ? a.second.gateway_id < b.second.gateway_id
                                                      : a.first < b.first;
  });
  for (auto& [index, row] : rows) snapshot.gateways.push_back(std::move(row));

  const FleetGatewayRow* chosen = nullptr;
  for (const auto& row : snapshot.gateways) {
    if (row.reachable && row.gateway_id == default_gateway_id) {
      chosen = &row;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& row : snapshot.gateways) {
      if (row.reachable) {
        chosen = &row;
        break;
      }
    }
  }
  if (chosen != nullptr && !chosen->profiles.empty()) {
    auto current = std::find_if(chosen->profiles.begin(), chosen->profiles.end(), [](const auto& p) { return p.current; });
    const auto& profile = current != chosen->profiles.end() ? *current : chosen->profiles.front();
    FleetContext context{chosen->gateway_id, profile.profile_name};
    snapshot.default_context = context;
    snapshot.effective_context = context;
  }
  return snapshot;
}

}  // namespace ombrel::tovrin
