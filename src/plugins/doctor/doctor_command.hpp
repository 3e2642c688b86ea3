#pragma once

// The plugin doctor's command line: prlimit's resource limits around bwrap's
// sandbox (every namespace new, no network, a cleared environment, read-only
// views of the system folders, the agent's runtime and executable and the
// plugin copy), and in it the platform's `plugins doctor`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::plugins {

inline constexpr std::string_view kProcRoot = "/proc";
// The process limit when the account's tasks cannot be counted.
inline constexpr std::uint64_t kFallbackProcessLimit = 288;
inline constexpr std::size_t kDoctorCommandSize = 63;

// The nearest of the executable and its ancestors named like the platform's
// runtime folder; else the nearest holding a regular "pyvenv.cfg"; else the
// executable's parent (the executable itself when it has none).
std::string agent_runtime_dir(std::string_view executable);

// The tasks of the processes owned by the owner of `<proc_root>/self`
// (at least 1) plus 32; 288 when that folder or the listing cannot be read.
std::uint64_t doctor_process_limit(std::string_view proc_root = kProcRoot);

// The 63 texts, program ("prlimit") first. `proc_root` is for tests.
std::vector<std::string> probe_agent_runtime(std::string_view executable, std::string_view plugin_input_dir,
                                             std::string_view profile_config_generation,
                                             std::string_view proc_root = kProcRoot);

}  // namespace ombrel::plugins
