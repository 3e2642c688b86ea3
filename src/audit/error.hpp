#pragma once

// The one error type of every security audit ledger operation.

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrel::audit {

struct SecurityAuditError {
  enum class Kind {
    Io,             // an operating-system failure (the message is its text)
    InvalidRecord,  // a record, line, file or manifest that is not acceptable
    ChainBroken,    // the hash chain or the continuity manifest disagrees
  };

  Kind kind = Kind::Io;
  // The error's own message, without the kind's prefix.
  std::string message;
  // For Io: what failed, and the errno where there is one. Callers tell a
  // missing continuity manifest apart by ErrorCode::not_found.
  core::ErrorCode code = core::ErrorCode::io;
  int error_number = 0;

  static SecurityAuditError io(std::string message) { return {Kind::Io, std::move(message)}; }
  // From an errno value, with the system's text for it.
  static SecurityAuditError io_errno(int error_number, std::string_view what = {});
  static SecurityAuditError invalid(std::string message) {
    return {Kind::InvalidRecord, std::move(message), core::ErrorCode::invalid_input};
  }
  static SecurityAuditError broken(std::string message) {
    return {Kind::ChainBroken, std::move(message), core::ErrorCode::invalid_input};
  }

  // An Io failure because the file asked for does not exist.
  bool is_not_found() const { return kind == Kind::Io && code == core::ErrorCode::not_found; }

  // The display form: "security audit I/O failed: ...",
  // "security audit record is invalid: ...",
  // "security audit chain verification failed: ...".
  std::string text() const;
};

template <class T>
using AuditResult = std::expected<T, SecurityAuditError>;

inline std::unexpected<SecurityAuditError> audit_failure(SecurityAuditError e) {
  return std::unexpected<SecurityAuditError>(std::move(e));
}

}  // namespace ombrel::audit
