#pragma once

// The statuses the cron routes answer the failures below them with.

#include "http/error_status.hpp"

namespace ombrel::cron {

inline constexpr http::ErrorStatuses kCronErrors{};

}  // namespace ombrel::cron
