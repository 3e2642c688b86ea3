#pragma once

// Where the terminals keep their tab file, read from the environment once at
// start-up.

#include <string>
#include <string_view>

#include "core/env/env_lookup.hpp"

namespace ombrel::api {

// OMBREL_TERMINAL_TABS_PATH trimmed when set, valid UTF-8 and not blank
// (a relative path stays relative); else terminal-tabs.json in the data
// folder.
std::string terminal_tabs_path(const core::EnvLookup& env, std::string_view data_dir);

}  // namespace ombrel::api
