// The text redaction engine under every path policy. Its promises: it never
// fails (past its limits it gives the fixed limit text), its output is valid
// UTF-8 within the size limit, what it gives back has nothing left to redact
// (a second pass changes nothing), and a credential written after the input
// never comes out.

#include <cstdint>
#include <string>

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "redaction/registry.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  using redaction::PathPolicy;
  const std::string_view text = fuzz::as_text(data, size);

  for (PathPolicy policy : {PathPolicy::None, PathPolicy::Label, PathPolicy::Basename}) {
    const redaction::RedactionOutcome once = redaction::redact_text(text, policy, true);
    FUZZ_CHECK(core::is_valid_utf8(once.text));
    FUZZ_CHECK(once.input_bytes == size);
    FUZZ_CHECK(once.output_bytes == once.text.size());
    FUZZ_CHECK(once.text.size() <= redaction::kMaxRedactionBytes);
    if (once.truncated) {
      FUZZ_CHECK(once.text == redaction::kLimitExceededText);
      continue;
    }
    const redaction::RedactionOutcome twice = redaction::redact_text(once.text, policy, true);
    FUZZ_CHECK(twice.text == once.text);
    FUZZ_CHECK(twice.matches == 0);

    const std::string token = fuzz::planted_token(text);
    std::string planted(text);
    planted.append("\nAuthorization: Bearer ").append(token).append("\n");
    const redaction::RedactionOutcome hidden = redaction::redact_text(planted, policy, true);
    FUZZ_CHECK(hidden.truncated || hidden.text.find(token) == std::string::npos);
  }
  return 0;
}
