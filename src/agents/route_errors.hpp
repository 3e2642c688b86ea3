#pragma once

// The statuses the agents routes answer the failures below them with.

#include "http/error_status.hpp"

namespace ombrel::agents {

inline constexpr http::ErrorStatuses kAgentsErrors{};

}  // namespace ombrel::agents
