#pragma once

// The statuses the fleet routes answer the failures below them with.

#include "http/error_status.hpp"

namespace ombrel::fleet {

inline constexpr http::ErrorStatuses kFleetErrors{};

}  // namespace ombrel::fleet
