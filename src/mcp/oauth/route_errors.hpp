#pragma once

// The statuses the MCP sign-in routes answer the failures below them with.

#include "http/error_status.hpp"

namespace ombrel::mcp {

inline constexpr http::ErrorStatuses kMcpOauthErrors{};

}  // namespace ombrel::mcp
