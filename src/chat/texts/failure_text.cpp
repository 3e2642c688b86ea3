#include "chat/texts/failure_text.hpp"

#include <array>

#include "chat/texts/child_texts.hpp"
#include "core/text/text.hpp"

namespace ombrel::chat {

namespace {

template <std::size_t N>
bool lower_contains_any(std::string_view lower, const std::array<std::string_view, N>& phrases) {
  for (const auto phrase : phrases) {
    if (lower.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return lower_contains_any(core::ascii_lower(text), phrases);
}

// Provider refusals that no retry mends: credentials, access, billing, and
// a route or model the provider does not know.
constexpr std::array<std::string_view, 17> kAuthConfigOrBillingPhrases = {
    "unauthorized",         "forbidden",         "authentication",   "invalid api key",
    "permission denied",    "payment required",  "billing",          "insufficient_quota",
    "insufficient quota",   "insufficient credits", "credit balance", "quota exceeded",
    "base_url",             "base url",          "model not found",  "invalid model",
    "provider not found",
};

constexpr std::array<std::string_view, 7> kCrashPhrases = {
    "apiconnectionerror", "max_retries_exhausted", "max retries", "connection error",
    "agent process exited", "panic",               "traceback",
};

bool echoes_query(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (core::trim_start(text.substr(start, end == std::string_view::npos ? end : end - start)).starts_with("Query:")) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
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

ProviderFailureClass classify_provider_failure(std::uint16_t error_status, std::string_view output) {
  // The status is read from the output itself: its quoted streams are asked
  // one by one, which the rendered text would lose.
  const auto status = provider_http_status(output);
  if (status == 401 || status == 402 || status == 403) {
    return ProviderFailureClass::permanent(kProviderAuthConfigOrBilling);
  }
  const std::string lower = core::ascii_lower(child_diagnostics_text(output));
  if (lower_contains_any(lower, kAuthConfigOrBillingPhrases)) {
    return ProviderFailureClass::permanent(kProviderAuthConfigOrBilling);
  }
  if (error_status == 400 || error_status == 404 || error_status == 413 || error_status == 422) {
    return ProviderFailureClass::permanent(kOmbrelPreflight);
  }
  // The phrase tests lower-case the same way; `lower` is their input too.
  if (!output_says_retries_exhausted(lower)) return {};
  if (output_says_connection_lost(lower)) return ProviderFailureClass::transient(kProviderConnectionLost);
  if (output_says_timeout(lower)) return ProviderFailureClass::transient(kProviderTimeout);
  return {};
}

std::string child_diagnostics_text(std::string_view output) {
  if (auto diagnostics = parse_child_diagnostics(output)) {
    return "Agent process exited\n" + diagnostics->stderr_text;
  }
  return std::string(output);
}

std::optional<std::uint16_t> provider_http_status(std::string_view output) {
  const auto diagnostics = parse_child_diagnostics(output);
  if (!diagnostics || diagnostics->stdout_text.empty()) return http_status_in_text(output);
  if (!diagnostics->stderr_text.empty()) {
    if (auto status = http_status_in_text(diagnostics->stderr_text)) return status;
  }
  if (echoes_query(diagnostics->stdout_text)) return std::nullopt;
  return http_status_in_text(diagnostics->stdout_text);
}

bool output_is_agent_crash(std::string_view output) {
  return contains_any(child_diagnostics_text(output), kCrashPhrases);
}

std::optional<std::string> collapse_whitespace(std::string text) {
  std::string out = core::collapse_white_space(text);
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
