#pragma once

// How a folder's routes answer the failures the code below them reports.
// Below the routes a failure is a core::Error: a kind and the text an
// operator may see. Each folder's routes keep one ErrorStatuses naming the
// status each kind is answered with; the text passes through unchanged.
//
// The common statuses: invalid_input 400, unauthenticated 401, forbidden
// 403, not_found 404, conflict 409, too_large 413, upstream 502,
// unavailable 503, timeout 504. Every other kind (unspecified, exists,
// permission, io, cancelled, task_failed: what the file system, a database
// or the pool report) is answered 500: a lower failure that reaches a route
// unnamed is the service's own fault, whatever its errno said.
//
// This header is light on purpose: code below the routes includes
// core/error.hpp only, and the route files include this and http/reply.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace ombrel::http {

struct ApiError;
class Reply;

class ErrorStatuses {
 public:
  using Entry = std::pair<core::ErrorCode, std::uint16_t>;

  // The common statuses with `overrides` on top.
  constexpr ErrorStatuses(std::initializer_list<Entry> overrides = {}) {
    statuses_.fill(500);
    set(core::ErrorCode::invalid_input, 400);
    set(core::ErrorCode::unauthenticated, 401);
    set(core::ErrorCode::forbidden, 403);
    set(core::ErrorCode::not_found, 404);
    set(core::ErrorCode::conflict, 409);
    set(core::ErrorCode::too_large, 413);
    set(core::ErrorCode::upstream, 502);
    set(core::ErrorCode::unavailable, 503);
    set(core::ErrorCode::timeout, 504);
    for (const auto& [code, status] : overrides) set(code, status);
  }

  constexpr std::uint16_t status(core::ErrorCode code) const { return statuses_[static_cast<std::size_t>(code)]; }

  // The error as the routes' ApiError: this table's status, the text as is.
  ApiError api_error(const core::Error& error) const;
  // The common error reply: the status and {"error": <text after redaction>}.
  Reply reply(const core::Error& error) const;
  // The error as a diagnostic line shows the ApiError it is answered with:
  // ApiError(<status>, "<text>").
  std::string debug_text(const core::Error& error) const;

 private:
  constexpr void set(core::ErrorCode code, std::uint16_t status) { statuses_[static_cast<std::size_t>(code)] = status; }

  std::array<std::uint16_t, core::kErrorCodeCount> statuses_{};
};

// The common statuses alone, for routes that need no override.
inline constexpr ErrorStatuses common_error_statuses{};

}  // namespace ombrel::http
