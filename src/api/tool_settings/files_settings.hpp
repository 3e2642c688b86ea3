#pragma once

// The managed files' settings, read once at start-up: the platform's layout,
// every capability token variable of the environment, the TLS trust file and
// the gateway calls' limit under the application's duration scale.

#include <memory>
#include <string>
#include <vector>

#include "core/env/env_lookup.hpp"
#include "files/service.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::api {

// The token variables among `names` (the environment's variable names, as
// process_environment_names() lists them), with their raw values.
files::FilesTokens read_files_tokens(const core::EnvLookup& env, const std::vector<std::string>& names);

files::FilesSettings read_files_settings(const core::EnvLookup& env, const std::vector<std::string>& names,
                                         std::shared_ptr<const tovrin::Layout> layout, double duration_scale = 1.0);

}  // namespace ombrel::api
