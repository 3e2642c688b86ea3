#pragma once

// The platform's name the plugin doctor's preparation looks for: the folder
// its runtime is installed in.

#include <string_view>

namespace ombrel::tovrin {

// The folder the platform's installer puts its runtime (and executable) in.
inline constexpr std::string_view kAgentRuntimeFolderName = "tovrin-agent";

}  // namespace ombrel::tovrin
