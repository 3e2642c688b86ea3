// The escaped-assignment pass and the display sanitiser's text passes built
// from it: they never fail, always give valid UTF-8, what the text passes
// give back a second pass leaves as it is, and a credential assignment
// written after the input (plain or JSON-escaped) never comes out (beyond
// the copies the input itself let through).

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "redaction/registry.hpp"

namespace {

constexpr std::string_view kPlanted = "Q7x9Z2k4M8pW3r6T1y5U0";

std::size_t count(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);

  const std::string escaped = redaction::redact_escaped_assignments(text);
  if (core::is_valid_utf8(text)) FUZZ_CHECK(core::is_valid_utf8(escaped));

  const std::string display = redaction::redact_display_text(std::string(text));
  FUZZ_CHECK(core::is_valid_utf8(display));
  FUZZ_CHECK(redaction::redact_display_text(std::string(display)) == display);
  const std::string identifier = redaction::redact_identifier_text(std::string(text));
  FUZZ_CHECK(core::is_valid_utf8(identifier));
  FUZZ_CHECK(redaction::redact_identifier_text(std::string(identifier)) == identifier);
  FUZZ_CHECK(core::is_valid_utf8(redaction::redact_text_keeping_redacted_assignments(text)));

  // The ";" keeps an assignment the input leaves open ("token=" at its end)
  // from taking the planted key as its value: the rules' value may start on
  // the next line, and a key taken that way leaves its escaped value behind.
  for (std::string_view tail : {"\n; password=", "\n; \\\"password\\\": \\\"", "\n; api_key: "}) {
    std::string planted(text);
    planted.append(tail).append(kPlanted).append("\n");
    if (planted.size() > redaction::kMaxRedactionBytes) break;
    // The fuzzer learns the secret and writes it into the input too: only
    // the planted copy has to go.
    FUZZ_CHECK(count(redaction::redact_display_text(std::move(planted)), kPlanted) <= count(display, kPlanted));
  }
  return 0;
}
