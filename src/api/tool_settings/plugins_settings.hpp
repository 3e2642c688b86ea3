#pragma once

// What the plugin doctor takes from the environment, read once at start-up.

#include "core/env/env_lookup.hpp"
#include "plugins/doctor/doctor_run.hpp"

namespace ombrel::api {

// PATH, TOVRIN_HOME and TMPDIR as given (an empty TOVRIN_HOME or TMPDIR
// counts as unset), and the account's home (HOME, else the account record);
// the sandbox's PATH and /proc stay the fixed ones.
plugins::DoctorSettings read_plugin_doctor_settings(const core::EnvLookup& env);

}  // namespace ombrel::api
