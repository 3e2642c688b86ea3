#pragma once

// Connects the redaction registry to the diagnostic line writer (standard
// error), which core cannot reach on its own, and compiles the registry's
// patterns. Called once at start-up, before the first line is written or the
// first request is served; calling it again is harmless.
//
// Diagnostic lines get `redact_text` without path masking (paths in the
// operator's own log are what they need to act on) and with extension rules.
// Error replies redact their message themselves (error_response).

namespace ombrel::http {

void install_redaction_hooks();

}  // namespace ombrel::http
