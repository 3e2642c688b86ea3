#pragma once

// The short, safe summary of text that came out of the agent's child (its
// output or an error text): the agent command line's own banner and resume
// lines dropped, secrets redacted, inline image data replaced, bounded.

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::runs {

inline constexpr std::size_t kFailureSummaryChars = 600;
inline constexpr std::size_t kFailureSummaryLineChars = 300;
inline constexpr std::size_t kStoredFailureSummaryChars = 500;

// A short display-safe copy of text from the agent or about it: at most 600
// characters, each line at most 300, a line holding image data replaced
// whole. Failure summaries and task activity texts both go through it.
// Never fails.
std::string display_safe_excerpt(std::string_view text);

// The summary a run keeps: display_safe_excerpt cut to 500 characters
// with "…" when longer.
std::string truncated_failure_summary(std::string_view text);

}  // namespace ombrel::runs
