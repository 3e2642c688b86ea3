#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ombrel::core {

// A failure carried as a value. Routes turn it into a reply with a status of
// their choosing; `message` is what an operator may see (after redaction).
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace ombrel::core
