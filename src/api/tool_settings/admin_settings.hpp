#pragma once

// What the administration pages take from the environment, read once at
// start-up.

#include "admin/service.hpp"
#include "core/env/env_lookup.hpp"

namespace ombrel::api {

// TOVRIN_PROFILE's raw value and which provider key variables
// (records::kEnvHealthKeys) are set, from `env`; nothing without one.
admin::AdminSettings read_admin_settings(const core::EnvLookup& env);

}  // namespace ombrel::api
