#include "audit/error.hpp"

#include <cerrno>
#include <system_error>


namespace ombrel::audit {

SecurityAuditError SecurityAuditError::io_errno(int error_number, std::string_view what) {
  std::string text = std::error_code(error_number, std::generic_category()).message() + " (os error " +
                     std::to_string(error_number) + ")";
  if (!what.empty()) text = std::string(what) + ": " + text;
  // Only a missing file is "not found" here: a path through something that is
  // not a folder means the ledger's place is wrong, not that a file is absent.
  core::ErrorCode code = core::error_code_for_errno(error_number);
  if (code == core::ErrorCode::not_found && error_number != ENOENT) code = core::ErrorCode::io;
  return {Kind::Io, std::move(text), code, error_number};
}

std::string SecurityAuditError::text() const {
  switch (kind) {
    case Kind::Io:
      return "security audit I/O failed: " + message;
    case Kind::InvalidRecord:
      return "security audit record is invalid: " + message;
    case Kind::ChainBroken:
      return "security audit chain verification failed: " + message;
  }
  return message;
}

}  // namespace ombrel::audit
