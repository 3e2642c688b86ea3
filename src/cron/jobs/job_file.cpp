#include "cron/jobs/job_file.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::cron {

std::string join_cron_path(std::string_view left, std::string_view right) {
  std::string out(left);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(right);
  return out;
}

std::string cron_agent_home(std::string_view home) { return tovrin::platform_root_in(home); }

std::expected<records::TovrinCronFile, std::string> parse_cron_job_file(std::string_view text) {
  auto file = json::from_text<records::TovrinCronFile>(text);
  if (!file) return std::unexpected(file.error().text());
  return std::move(*file);
}

std::optional<std::string> resolve_cron_script_path(std::string_view agent_home,
                                                    const std::optional<std::string>& profile,
                                                    const std::optional<std::string>& script) {
  if (!script) return std::nullopt;
  std::string_view name = core::trim(*script);
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') return std::string(name);
  tovrin::ProfileHome base{std::string(agent_home)};
  if (profile) {
    std::string_view trimmed = core::trim(*profile);
    if (!trimmed.empty()) base = tovrin::ProfileHome::in_profiles(agent_home, trimmed);
  }
  return join_cron_path(base.scripts_dir(), name);
}

std::string cron_schedule_text(const records::TovrinSchedule& schedule) {
  if (const auto* cron = std::get_if<records::TovrinCronSchedule>(&schedule)) return cron->expr;
  if (const auto* every = std::get_if<records::TovrinIntervalSchedule>(&schedule)) {
    return "*/" + std::to_string(every->minutes) + " * * * *";
  }
  const json::Value& value = std::get<records::TovrinOtherSchedule>(schedule).value;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    auto expr = value.find("expr");
    if (expr != value.end() && expr->is_string()) return expr->get<std::string>();
  }
  return "* * * * *";
}

std::vector<std::string> cron_job_skill_list(const std::optional<std::string>& skill,
                                             const std::optional<std::vector<std::string>>& skills) {
  std::vector<std::string> source;
  if (skills) {
    source = *skills;
  } else if (skill) {
    source.push_back(*skill);
  }
  std::vector<std::string> out;
  for (const std::string& entry : source) {
    std::string_view trimmed = core::trim(entry);
    if (trimmed.empty()) continue;
    if (std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

bool is_plain_cron_job_id(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  if (id.find_first_of("/\\") != std::string_view::npos) return false;
  // NUL and every other control character, the C1 range included.
  return !core::contains_control(id);
}

}  // namespace ombrel::cron
