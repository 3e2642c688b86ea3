#pragma once

// The skills hub's two structured answers for the Skills page: a search and
// a paged browse, each a short script of ours run with the platform's
// interpreter against its hub module (tools.skills_hub), the one JSON value
// it prints passed on.
//
// The child: <home>/.tovrin/tovrin-agent/venv/bin/python (not looked for,
// no other tried), "-c", the script, its arguments; the service's
// environment through the spawner (its secrets left out) with HOME and
// TOVRIN_HOME set; no PYTHONPATH and no working folder of ours. It runs in
// a process group of its own, under the same bound as the platform's skills
// commands (600 seconds times the duration scale, then the group stopped),
// and dies with its request. Each stream keeps at most 8 MiB.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/process/run.hpp"
#include "core/error.hpp"
#include "records/platform/skills.hpp"
#include "tovrin/runners/cli_run.hpp"

namespace ombrel::skills {

enum class HubScript { search, browse };

// The browse script's arguments: page and size as decimal text after the
// request's defaults and limits, then the source filter ("all" when none).
std::vector<std::string> hub_browse_arguments(const records::SkillHubBrowseRequest& request);

// The answer of one finished run:
//   500 "Failed to search skills hub: {e}"   could not run (also "timed out after 600 seconds")
//   502 "Skills hub search failed: {stderr}" any end but exit status 0; the whole standard error
//   500 "Failed to decode hub search JSON: {e}"  standard output not one JSON value, or cut
// ("browse" in place of "search" for the browse script).
core::Result<nlohmann::json> read_hub_run(HubScript script,
                                          const std::expected<core::process::RunOutput, core::process::RunError>& run);

// Runs `script` with `args` under `interpreter` (the layout's
// skills_hub_interpreter()) for the user whose home is `home`.
boost::asio::awaitable<core::Result<nlohmann::json>> run_hub_script(HubScript script, std::vector<std::string> args,
                                                                    std::string interpreter, std::string home,
                                                                    tovrin::CliTiming timing);

}  // namespace ombrel::skills
