#pragma once

// The statuses the admin routes answer the failures below them with.

#include "http/error_status.hpp"

namespace ombrel::admin {

inline constexpr http::ErrorStatuses kAdminErrors{};

}  // namespace ombrel::admin
