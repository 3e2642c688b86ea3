#pragma once

// How kanban's routes answer a failure reported below them.

#include "http/error_status.hpp"

namespace ombrel::kanban {

inline constexpr http::ErrorStatuses kKanbanErrors{};

}  // namespace ombrel::kanban
