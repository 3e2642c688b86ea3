// JSON redaction: the reply boundary's one-pass sanitiser gives exactly the
// text of parsing, sanitising the value and writing it compactly, refuses
// exactly what the parser refuses, and writes valid JSON in UTF-8 that a
// second pass leaves as it is. The other value passes and the stream form
// never fail.

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/stream_text.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);

  auto value = redaction::parse_json_text(text);
  auto one_pass = redaction::sanitize_json_text_for_display(text);
  FUZZ_CHECK(value.has_value() == one_pass.has_value());
  if (value) {
    const std::string expected = redaction::write_compact_json(redaction::sanitize_json_for_display(*value));
    FUZZ_CHECK(*one_pass == expected);
    FUZZ_CHECK(core::is_valid_utf8(*one_pass));
    FUZZ_CHECK(redaction::parse_json_text(*one_pass).has_value());
    FUZZ_CHECK(redaction::sanitize_json_text_for_display(*one_pass) == one_pass);
    (void)redaction::redact_json_strings(*value, redaction::PathPolicy::Basename);
    (void)redaction::redact_sensitive_json_keys(*value);
  }
  FUZZ_CHECK(core::is_valid_utf8(redaction::redact_stream_json_text(text).text()));
  return 0;
}
