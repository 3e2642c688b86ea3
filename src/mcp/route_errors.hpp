#pragma once

// The statuses the mcp routes answer the failures below them with.

#include "http/error_status.hpp"

namespace ombrel::mcp {

inline constexpr http::ErrorStatuses kMcpErrors{};

}  // namespace ombrel::mcp
