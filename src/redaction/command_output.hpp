#pragma once

// Line-wise cleaning of command output and configuration text before an
// operator sees it: a line that names a credential keeps only what stands
// before its ":" or "=" and gets a fixed mask; paths under home, system and
// agent directories are replaced; then (for command output) every line still
// passes `redact_text`. Nothing here fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace ombrel::redaction {

inline constexpr std::size_t kCommandOutputLineLimit = 220;

// Lines of a text: split at "\n", a "\r" right before it goes too, a final
// line ending does not start an empty line, an empty text has no lines.
// Stops after `max_lines`.
std::vector<std::string_view> split_output_lines(std::string_view text,
                                                 std::size_t max_lines = static_cast<std::size_t>(-1));

// One line (without its ending) through the credential-line and path masks.
std::string redact_sensitive_text(std::string_view line);

// `redact_sensitive_text`, then `redact_text` (basename paths, extension
// rules) over everything but a trailing mask, which is kept as is.
std::string redact_output_line(std::string_view line);

// The first 220 lines, each through `redact_output_line`, joined with "\n".
std::string redact_text_lines(std::string_view text);

}  // namespace ombrel::redaction
