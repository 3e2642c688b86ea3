#pragma once

// The statuses the skills routes answer the failures below them with.

#include "http/error_status.hpp"

namespace ombrel::skills {

inline constexpr http::ErrorStatuses kSkillsErrors{};

}  // namespace ombrel::skills
