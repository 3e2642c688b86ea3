#pragma once

// How the task routes answer a failure reported below them.

#include "http/error_status.hpp"

namespace ombrel::tasks {

inline constexpr http::ErrorStatuses kTaskErrors{};

}  // namespace ombrel::tasks
