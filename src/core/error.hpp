#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace ombrel::core {

// What kind of failure an Error is, so callers can branch on it without
// reading the message, and routes can answer it without knowing where below
// them it arose (http/error_status.hpp maps kinds to statuses).
enum class ErrorCode : std::uint8_t {
  unspecified,
  not_found,
  exists,
  permission,
  invalid_input,
  io,
  timeout,
  cancelled,
  unavailable,
  // The task doing the work on the blocking pool failed (threw) rather than
  // reporting a failure of its own.
  task_failed,
  // The request contradicts the current state (a duplicate, a stale
  // revision, a run already going).
  conflict,
  // The operator or peer may not do this, whoever they are.
  forbidden,
  // Who is asking is not known (no or a bad credential).
  unauthenticated,
  // More than the bound allows: a body, a file, an answer.
  too_large,
  // A peer this service depends on (a gateway, a provider, the platform's
  // agent service) failed or answered with something unusable.
  upstream,
};

// How many kinds there are; tables indexed by ErrorCode use it.
inline constexpr std::size_t kErrorCodeCount = static_cast<std::size_t>(ErrorCode::upstream) + 1;

// The code that describes an errno value.
ErrorCode error_code_for_errno(int err);

// A failure carried as a value. Routes turn it into a reply with a status of
// their choosing; `message` is what an operator may see (after redaction).
struct Error {
  std::string message;
  ErrorCode code = ErrorCode::unspecified;
  // The operating system's error number when the failure came from a system
  // call; 0 otherwise.
  int errno_value = 0;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, ErrorCode c, int err = 0) : message(std::move(m)), code(c), errno_value(err) {}
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(std::string message, ErrorCode code, int err = 0) {
  return std::unexpected<Error>(Error{std::move(message), code, err});
}

// A failure of a system call: the code follows from `err`.
inline std::unexpected<Error> fail_errno(std::string message, int err) {
  return std::unexpected<Error>(Error{std::move(message), error_code_for_errno(err), err});
}

}  // namespace ombrel::core
