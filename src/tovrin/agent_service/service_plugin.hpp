#pragma once

// The "ombrel-service" plugin that the server keeps in every profile home it
// serves through the Tovrin service: per-turn request settings and the
// voice-call session tool.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrel::tovrin {

inline constexpr std::string_view kServicePluginName = "ombrel-service";

// "plugin.yaml", five lines.
std::string_view service_plugin_manifest();
// "__init__.py": the shared plugin texts, then the service plugin's own code.
const std::string& service_plugin_module();

// Writes <home>/plugins/ombrel-service/{plugin.yaml,__init__.py} where their
// bytes differ from the embedded texts; files already equal are left alone.
// Returns whether a file was written, or the first error.
core::Result<bool> write_service_plugin_files(const std::filesystem::path& home);

}  // namespace ombrel::tovrin
