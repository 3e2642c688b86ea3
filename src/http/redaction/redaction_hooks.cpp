#include "http/redaction/redaction_hooks.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <thread>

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
  // request or while a fatal line is being written; on a thread of its own,
  // so the rest of the start (settings, store, services, routes) runs beside
  // the compilation. A use before it is done (a diagnostic line, a request)
  // waits for it in the registry's one-time initialisation. The registry is
  // never destroyed and a refused start ends with _Exit, so an exit cannot
  // pull anything from under the thread.
  try {
    std::thread([] { (void)redaction::RedactionRegistry::global(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: compile here, as before.
    (void)redaction::RedactionRegistry::global();
  }
  core::set_diag_redactor(&redact_diag_line);
}

}  // namespace ombrel::http
