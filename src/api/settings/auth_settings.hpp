#pragma once

// Where authentication keeps its files, resolved once at start-up from the
// platform's layout.

#include "auth/config/config.hpp"
#include "core/env/env_lookup.hpp"

namespace ombrel::api {

// The platform root <home>/.tovrin and the private folder
// <home>/.tovrin/ombrel, home being HOME when valid UTF-8, else the account's
// home directory (start-up has refused to run without one).
auth::AuthPlaces read_auth_places(const core::EnvLookup& env);

}  // namespace ombrel::api
