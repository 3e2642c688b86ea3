#pragma once

// Finding the agent platform on this host: its home, profile homes, install
// folder, interpreter, the PYTHONPATH our embedded scripts import it under,
// the script files themselves and the command-line executable. Nothing is
// cached: every call reads the environment and the file system again, so a
// changed variable counts from the next request on.
//
// Paths are byte strings (std::string); where one becomes text it is decoded
// with U+FFFD for invalid bytes. Besides write_embedded_script, nothing here
// writes; the only failure is the home-less fatal error of store::home_dir.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace ombrel::tovrin {

// The default agent's id: the platform's root profile, run without a
// profile argument. As a profile name it is "default".
inline constexpr std::string_view kDefaultAgentId = "kivo";
inline constexpr std::string_view kDefaultProfileName = "default";

// The home directory under the discovery rule: HOME when valid UTF-8 (an
// empty HOME stays empty), else HOME's bytes when non-empty, else the user
// database's entry.
std::string discovery_home_dir();

// TOVRIN_HOME when set and valid UTF-8 (even empty), unchanged.
std::string resolve_agent_home();
// TOVRIN_HOME trimmed when set, valid UTF-8 and not blank.
std::string resolve_agent_home_trimmed();

// "kivo" gives the agent root and no profile; any other name
// <root>/profiles/<name> and the name. Names are not checked here.
std::pair<std::string, std::optional<std::string>> resolve_profile_home(std::string_view name);
std::string resolve_agent_profile_home(std::string_view agent_id);

// "default" plus every profile directory's name, sorted by bytes.
std::vector<std::string> list_profile_names(std::string_view agent_home);

std::string profile_config_path(std::string_view profile_name, std::string_view agent_home);
std::string profile_skills_dir(std::string_view profile_name, std::string_view agent_home);

inline constexpr std::size_t kOutputDisplayLimit = 12000;
// Command output for an operator: redacted, then cut to 12,000 characters
// with a marker line.
std::string redact_and_truncate_output(std::string output);

std::optional<std::string> resolve_agent_install_dir();
bool is_agent_install_dir(std::string_view dir);
std::string resolve_agent_venv_python(const std::optional<std::string>& install_dir);
std::optional<std::string> build_agent_pythonpath(const std::optional<std::string>& install_dir);

// Writes `script` to <agent root>/.ombrel-scripts/<first 8 bytes of its
// SHA-256 in hex>.py unless that file already holds it, and returns the
// path. The folder must be ours and private (it is created 0700; a link, a
// foreign owner or group/other write access is refused); the file is
// replaced atomically. Fails when the path does not hold the script after.
core::Result<std::string> write_embedded_script(std::string_view script);

std::string find_agent_executable(std::string_view home);

// TOVRIN_PROFILE when set, valid UTF-8 and not blank; else TOVRIN_HOME's last
// component when its parent is named "profiles"; else "default".
std::string resolve_current_profile_name();

}  // namespace ombrel::tovrin
