#pragma once

// The statuses the terminals routes answer the failures below them with.

#include "http/error_status.hpp"

namespace ombrel::terminals {

inline constexpr http::ErrorStatuses kTerminalsErrors{};

}  // namespace ombrel::terminals
