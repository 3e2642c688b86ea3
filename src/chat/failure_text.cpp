#include "chat/failure_text.hpp"

#include <array>

#include "core/text.hpp"

namespace ombrel::chat {

namespace {

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  const std::string lower = core::ascii_lower(text);
  for (const auto phrase : phrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Vertical tab is not skipped.
bool is_status_gap(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::optional<std::uint16_t> http_status_in_text(std::string_view text) {
  const std::string lower = core::ascii_lower(text);
  for (const std::string_view marker : {"error code:", "status code:", "http status:", "http "}) {
    const std::size_t found = lower.find(marker);
    if (found == std::string::npos) continue;
    std::size_t pos = found + marker.size();
    while (pos < lower.size() && is_status_gap(lower[pos])) ++pos;
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < lower.size() && digits < 3 && lower[pos] >= '0' && lower[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(lower[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits > 0 && value >= 400 && value <= 599) return static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

bool output_says_retries_exhausted(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kPhrases = {
      "max_retries_exhausted", "max retries exhausted", "max retries",    "retries exhausted",
      "retry attempts exhausted", "after 3 retries",    "after 2 retries",
  };
  return contains_any(text, kPhrases);
}

bool output_says_connection_lost(std::string_view text) {
  static constexpr std::array<std::string_view, 13> kPhrases = {
      "apiconnectionerror", "api connection error",  "connection error",       "connection reset",
      "connection reset by peer", "connection lost", "connection closed",      "remote disconnected",
      "server disconnected", "transport reset",      "broken pipe",            "network is unreachable",
      "temporary failure in name resolution",
  };
  return contains_any(text, kPhrases);
}

bool output_says_timeout(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kPhrases = {
      "apitimeouterror", "api timeout error", "read timeout", "connect timeout", "request timed out",
  };
  return contains_any(text, kPhrases);
}

std::optional<std::string> collapse_whitespace(std::string text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool gap = false;
  while (pos < text.size()) {
    const auto step = core::utf8_decode_at(text, pos);
    if (core::is_white_space(step.scalar)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(text, pos, step.length);
    }
    pos += step.length;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void push_excerpt(std::vector<std::string>& excerpts, std::string text) {
  auto collapsed = collapse_whitespace(std::move(text));
  if (!collapsed) return;
  if (core::count_scalars(*collapsed) > kExcerptChars) {
    std::string cut(core::truncate_scalars(*collapsed, kExcerptChars - 1));
    cut.append("\u2026");
    excerpts.push_back(std::move(cut));
    return;
  }
  excerpts.push_back(std::move(*collapsed));
}

}  // namespace ombrel::chat
