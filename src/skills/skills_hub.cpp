#include "skills/skills_hub.hpp"

#include <fmt/format.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "embedded/scripts.hpp"
#include "json/codec.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/runners/script_run.hpp"

namespace ombrel::skills {

namespace asio = boost::asio;
namespace process = core::process;

namespace {

std::string_view verb(HubScript script) { return script == HubScript::search ? "search" : "browse"; }

std::string_view script_text(HubScript script) {
  return script == HubScript::search ? embedded::skills_hub_search_script() : embedded::skills_hub_browse_script();
}

}  // namespace

std::vector<std::string> hub_browse_arguments(const records::SkillHubBrowseRequest& request) {
  return {std::to_string(records::effective_hub_page(request)), std::to_string(records::effective_hub_size(request)),
          std::string(records::effective_hub_source(request))};
}

core::Result<nlohmann::json> read_hub_run(HubScript script,
                                          const std::expected<process::RunOutput, process::RunError>& run) {
  if (!run) {
    const std::string reason = run.error().kind == process::RunError::Kind::kTimedOut
                                   ? fmt::format("timed out after {} seconds", tovrin::kSkillsCommandLimit.count())
                                   : run.error().message;
    return std::unexpected(
        core::Error{fmt::format("Failed to {} skills hub: {}", verb(script), reason), core::ErrorCode::unspecified});
  }
  if (!run->status.success()) {
    return std::unexpected(
        core::Error{fmt::format("Skills hub {} failed: {}", verb(script), core::utf8_lossy(run->stderr_bytes)),
                    core::ErrorCode::upstream});
  }
  const auto decode_failure = [&](std::string_view reason) {
    return std::unexpected(core::Error{fmt::format("Failed to decode hub {} JSON: {}", verb(script), reason),
                                       core::ErrorCode::unspecified});
  };
  // What was kept of a longer output is no whole value, whatever it reads as.
  if (run->stdout_truncated) {
    return decode_failure(fmt::format("output longer than {} bytes", process::kDefaultCaptureLimit));
  }
  auto value = json::parse(run->stdout_bytes);
  if (!value) return decode_failure(value.error().text());
  return std::move(*value);
}

asio::awaitable<core::Result<nlohmann::json>> run_hub_script(HubScript script, std::vector<std::string> args,
                                                             std::string interpreter, std::string home,
                                                             tovrin::CliTiming timing) {
  tovrin::ScriptRun run;
  run.interpreter = std::move(interpreter);
  run.inline_source = std::string(script_text(script));
  run.args = std::move(args);
  run.env("HOME", home);
  run.env("TOVRIN_HOME", tovrin::platform_root_in(home));
  run.deadline = timing.scaled(tovrin::kSkillsCommandLimit);
  run.deadline_clock = timing.clock;
  run.terminate_grace = timing.terminate_grace;
  auto ran = co_await tovrin::run_script(std::move(run));
  co_return read_hub_run(script, ran);
}

}  // namespace ombrel::skills
