#pragma once

// A failed turn written by the status the chat answers it with, for tables
// of cases that read best by status.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "chat/route_errors.hpp"
#include "core/error.hpp"

namespace ombrel::chat::test_support {

// The first kind the chat answers with `status`; unspecified when none is
// (a 422, say).
inline core::Error chat_failure(std::uint16_t status, std::string message) {
  for (std::size_t i = 0; i < core::kErrorCodeCount; ++i) {
    const auto code = static_cast<core::ErrorCode>(i);
    if (kChatErrors.status(code) == status) return core::Error{std::move(message), code};
  }
  return core::Error{std::move(message)};
}

}  // namespace ombrel::chat::test_support
