#pragma once

// The one error type of every security audit ledger operation.

#include <expected>
#include <string>
#include <string_view>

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
  // For Io: the file that was asked for does not exist. Callers tell a missing
  // continuity manifest apart by it.
  bool not_found = false;

  static SecurityAuditError io(std::string message, bool not_found = false) {
    return {Kind::Io, std::move(message), not_found};
  }
  // From an errno value, with the system's text for it.
  static SecurityAuditError io_errno(int error_number, std::string_view what = {});
  static SecurityAuditError invalid(std::string message) { return {Kind::InvalidRecord, std::move(message), false}; }
  static SecurityAuditError broken(std::string message) { return {Kind::ChainBroken, std::move(message), false}; }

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
