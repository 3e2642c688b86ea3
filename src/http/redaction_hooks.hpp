#pragma once

// Connects the redaction registry to the two writers that send text out of
// the process on their own: the diagnostic line writer (standard error) and
// the error reply of the HTTP layer. Called once at start-up, before the
// first line is written or the first request is served; calling it again is
// harmless.
//
// - Diagnostic lines: `redact_text` without path masking (paths in the
//   operator's own log are what they need to act on) and with extension
//   rules.
// - Error replies: `redact_text` with the `Basename` policy and extension
//   rules, as for every message shown to a client.

namespace ombrel::http {

void install_redaction_hooks();

}  // namespace ombrel::http
