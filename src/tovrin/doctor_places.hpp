#pragma once

// The platform's names the plugin doctor's preparation looks for: the folder
// its runtime is installed in, the second spelling of a profile's
// configuration file, and where plugins live below a platform root.

#include <string_view>

namespace ombrel::tovrin {

// The folder the platform's installer puts its runtime (and executable) in.
inline constexpr std::string_view kAgentRuntimeFolderName = "tovrin-agent";
// config.yaml's second spelling, which the platform also reads.
inline constexpr std::string_view kConfigYmlFileName = "config.yml";
// Below a platform root (and below each of its profiles).
inline constexpr std::string_view kPluginsFolderName = "plugins";
inline constexpr std::string_view kProfilesFolderName = "profiles";

}  // namespace ombrel::tovrin
