#pragma once

// How the session routes answer a failure reported below them.

#include "http/error_status.hpp"

namespace ombrel::sessions {

// A chat turn the routes wait on (a title, a summary) stopped on request
// answers 408, as the chat does.
inline constexpr http::ErrorStatuses kSessionErrors{{core::ErrorCode::cancelled, 408}};

}  // namespace ombrel::sessions
