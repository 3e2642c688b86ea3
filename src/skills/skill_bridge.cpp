#include "skills/skill_bridge.hpp"

#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "embedded/scripts.hpp"
#include "json/record.hpp"
#include "store/app_store.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/runners/script_run.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::skills {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kConfigReadCap = 4 * 1024 * 1024;

core::Error api_error(core::ErrorCode code, std::string_view message) {
  return core::Error{std::string(message), code};
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> process_cwd() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

struct Prepared {
  std::string profile_home;
  std::string cwd;
  std::string python;
};

// Steps after the store check: the profile folder, the working folder and
// the interpreter, all file work.
core::Result<Prepared> prepare(const tovrin::Layout& layout, const std::string& profile) {
  Prepared out;
  out.profile_home = layout.profile_home(profile).first;
  if (!is_directory(out.profile_home))
    return std::unexpected(api_error(core::ErrorCode::not_found, kSelectedProfileUnavailable));
  if (auto configured = configured_skill_cwd(out.profile_home, layout.home())) {
    out.cwd = std::move(*configured);
  } else if (auto own = process_cwd()) {
    out.cwd = std::move(*own);
  } else {
    return std::unexpected(api_error(core::ErrorCode::unavailable, kProfileCwdUnavailable));
  }
  auto python = resolve_skill_bridge_python(layout.home());
  if (!python) return std::unexpected(std::move(python.error()));
  out.python = std::move(*python);
  return out;
}

tovrin::ScriptRun bridge_script(const tovrin::Layout& layout, const std::string& profile, Prepared prepared) {
  tovrin::ScriptRun script;
  script.interpreter = std::move(prepared.python);
  script.inline_source = std::string(embedded::skill_surface_script());
  script.cwd = std::move(prepared.cwd);
  script.clear_env = true;
  script.env("HOME", layout.home())
      .env("TOVRIN_HOME", std::move(prepared.profile_home))
      .env("TVO_BROKER_PROFILE", profile)
      .env("PYTHONPATH", tovrin::install_dir_in(tovrin::platform_root_in(layout.home())))
      .env("PATH", "/usr/bin:/bin");
  return script;
}

}  // namespace

core::Result<std::string> resolve_skill_bridge_python(std::string_view home) {
  if (auto python = tovrin::skills_interpreter_in(home)) return std::move(*python);
  return std::unexpected(api_error(core::ErrorCode::unavailable, kInterpreterUnavailable));
}

std::optional<std::string> configured_skill_cwd(std::string_view profile_home, std::string_view home) {
  auto text = core::read_file(tovrin::ProfileHome(std::string(profile_home)).config_yaml(), kConfigReadCap);
  if (!text) return std::nullopt;
  std::optional<std::string> value;
  try {
    const YAML::Node root = YAML::Load(*text);
    if (!root.IsMap()) return std::nullopt;
    const YAML::Node terminal = root["terminal"];
    if (!terminal || !terminal.IsMap()) return std::nullopt;
    const YAML::Node cwd = terminal["cwd"];
    if (!cwd) return std::nullopt;
    value = tovrin::yaml_string(cwd);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  std::string path = std::move(*value);
  if (path.starts_with("~/")) path = std::string(home) + "/" + path.substr(2);
  if (path.empty() || path.front() != '/' || !is_directory(path)) return std::nullopt;
  return path;
}

core::Result<std::vector<EffectiveSkillSummary>> read_skill_bridge_output(std::string_view output) {
  auto list = json::from_text<std::vector<EffectiveSkillSummary>>(output);
  if (!list) return std::unexpected(api_error(core::ErrorCode::upstream, kResolverInvalidContract));
  return std::move(*list);
}

asio::awaitable<core::Result<std::vector<EffectiveSkillSummary>>> run_skill_surface_bridge(
    std::optional<std::string> agent_id, const SkillBridge& bridge) {
  const std::string profile = agent_id ? *agent_id : std::string(tovrin::kDefaultAgentId);
  if (!tovrin::is_valid_agent_profile_id(profile)) {
    co_return std::unexpected(api_error(core::ErrorCode::invalid_input, tovrin::kInvalidAgentProfileIdMessage));
  }
  if (profile != tovrin::kDefaultAgentId) {
    bool known = false;
    {
      auto locked = co_await bridge.store->store()->read();
      known = locked->agents.contains(profile);
    }
    if (!known) co_return std::unexpected(api_error(core::ErrorCode::not_found, kSelectedProfileUnavailable));
  }
  std::shared_ptr<const tovrin::Layout> layout = bridge.layout;
  auto prepared = co_await core::blocking(*bridge.pool, [layout, profile] { return prepare(*layout, profile); });
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kSkillBridgeTimeout) * bridge.duration_scale);
  tovrin::ScriptRun script = bridge_script(*layout, profile, std::move(*prepared));
  script.deadline = timeout;
  script.deadline_clock = bridge.clock;
  script.max_output = kSkillBridgeOutputLimit;
  script.end_past_capture_limit = true;
  auto ran = co_await tovrin::run_script(std::move(script));
  if (!ran) {
    const bool timed_out = ran.error().kind == core::process::RunError::Kind::kTimedOut;
    co_return std::unexpected(
        api_error(timed_out ? core::ErrorCode::timeout : core::ErrorCode::upstream, kResolverUnavailable));
  }
  // More than the bound is no answer.
  if (ran->stdout_truncated || ran->stderr_truncated)
    co_return std::unexpected(api_error(core::ErrorCode::upstream, kResolverUnavailable));
  tovrin::count_redactions(*ran);
  if (ran->status.raw != 0) co_return std::unexpected(api_error(core::ErrorCode::unavailable, kResolverUnavailable));
  co_return read_skill_bridge_output(ran->stdout_bytes);
}

}  // namespace ombrel::skills

template <>
struct ombrel::json::Record<ombrel::skills::EffectiveSkillSummary> {
  using T = ombrel::skills::EffectiveSkillSummary;
  static constexpr std::string_view name = "EffectiveSkillSummary";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),         field<&T::description>("description"), field<&T::category>("category"),
      field<&T::source>("source"),     field<&T::profile>("profile"),         field<&T::precedence>("precedence"),
      field<&T::availability>("availability"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::skills::EffectiveSkillSummary);
