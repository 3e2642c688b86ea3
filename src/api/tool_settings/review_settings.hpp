#pragma once

// The review-comment service's settings, read once at start-up: the code
// host's token variables, the TLS trust file and the exchange's time limit
// under the application's duration scale.

#include "core/env/env_lookup.hpp"
#include "review/service.hpp"

namespace ombrel::api {

review::ReviewSettings read_review_settings(const core::EnvLookup& env, double duration_scale);

}  // namespace ombrel::api
