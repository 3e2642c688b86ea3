#pragma once

// How the call routes answer a failure reported below them.

#include "http/error_status.hpp"

namespace ombrel::calls {

// A chat turn started for a call and stopped on request answers 408, as the
// chat does.
inline constexpr http::ErrorStatuses kCallErrors{{core::ErrorCode::cancelled, 408}};

}  // namespace ombrel::calls
