#pragma once

// Python scripts the service carries as text and hands to the agent
// platform's interpreter. Each is compiled in from src/embedded/<name>.py.

#include <string_view>

namespace ombrel::embedded {

// One JSON request on standard input, one reply line on standard output:
// connectors, plugin settings, the configuration editor and the
// environment catalogue of the installed platform.
std::string_view ops_bridge_script();

}  // namespace ombrel::embedded
