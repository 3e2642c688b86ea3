#include "http/redaction_hooks.hpp"

#include <string>
#include <string_view>

#include "core/diag.hpp"
#include "redaction/registry.hpp"

namespace ombrel::http {
namespace {

using redaction::PathPolicy;
using redaction::redact_text;

std::string redact_diag_line(std::string_view line) { return redact_text(line, PathPolicy::None, true).text; }

}  // namespace

void install_redaction_hooks() {
  // Build the registry and compile its patterns now, not inside the first
  // request or while a fatal line is being written.
  (void)redaction::RedactionRegistry::global();
  core::set_diag_redactor(&redact_diag_line);
}

}  // namespace ombrel::http
