#include "runs/output_summary.hpp"

#include "core/text/text.hpp"
#include "redaction/registry.hpp"
#include "tovrin/native_text.hpp"

namespace ombrel::runs {

std::string display_safe_excerpt(std::string_view text) {
  const auto sanitized = tovrin::sanitize_agent_output(text);
  std::string_view chosen = core::trim(sanitized.text).empty() ? text : std::string_view(sanitized.text);
  const std::string redacted = redaction::redact_text(chosen, redaction::PathPolicy::None, true).text;

  std::string joined;
  std::string_view rest = redacted;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) joined.push_back('\n');
    first = false;
    if (line.find("data:image/") != std::string_view::npos) {
      joined += "[redacted inline image data]";
    } else {
      joined += core::truncate_scalars(line, kFailureSummaryLineChars);
    }
    if (core::count_scalars(joined) > kFailureSummaryChars) break;
  }
  return std::string(core::truncate_scalars(joined, kFailureSummaryChars));
}

std::string truncated_failure_summary(std::string_view text) {
  std::string summary = display_safe_excerpt(text);
  if (core::count_scalars(summary) <= kStoredFailureSummaryChars) return summary;
  std::string out(core::truncate_scalars(summary, kStoredFailureSummaryChars));
  out += "\u2026";
  return out;
}

}  // namespace ombrel::runs
