#pragma once

// The statuses the files routes answer the failures below them with.

#include "http/error_status.hpp"

namespace ombrel::files {

inline constexpr http::ErrorStatuses kFilesErrors{};

}  // namespace ombrel::files
