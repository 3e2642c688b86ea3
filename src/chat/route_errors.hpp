#pragma once

// How the chat answers a failure reported below its routes, and the status a
// failed turn stores and reports (its rooms derive it from the kind here).

#include "http/error_status.hpp"

namespace ombrel::chat {

// A turn stopped on request answers 408.
inline constexpr http::ErrorStatuses kChatErrors{{core::ErrorCode::cancelled, 408}};

}  // namespace ombrel::chat
