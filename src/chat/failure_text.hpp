#pragma once

// Pure text tests and helpers for a failed chat run's output: the provider
// HTTP status named in it, the phrases that tell the agent's own retries
// were exhausted after a lost connection or a timeout, and the short
// excerpts kept as the run's evidence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::chat {

// The first status of 400..599 after "error code:", "status code:",
// "http status:" or "http " (tried in that order, first occurrence each).
std::optional<std::uint16_t> http_status_in_text(std::string_view text);

bool output_says_retries_exhausted(std::string_view text);
bool output_says_connection_lost(std::string_view text);
bool output_says_timeout(std::string_view text);

// Words split at Unicode white space and joined by single spaces; none when
// there are none.
std::optional<std::string> collapse_whitespace(std::string text);

inline constexpr std::size_t kExcerptChars = 300;

// Appends the collapsed text, cut to 299 characters and "…" when longer than
// 300; nothing for a blank text.
void push_excerpt(std::vector<std::string>& excerpts, std::string text);

}  // namespace ombrel::chat
