#include "http/url/query.hpp"

#include "http/url/percent.hpp"

#include <limits>

namespace ombrel::http {

namespace query_detail {

namespace {
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Digits after an optional sign; accumulates with overflow detection in the
// direction of the sign.
template <class Int>
std::expected<Int, std::string> parse_int(std::string_view text, bool allow_minus) {
  if (text.empty()) return std::unexpected(std::string(kEmpty));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || (allow_minus && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string(kInvalidDigit));
  }
  Int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidDigit));
    Int d = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<Int>::min() + d) / 10) return std::unexpected(std::string(kTooSmall));
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<Int>::max() - d) / 10) return std::unexpected(std::string(kTooLarge));
      value = value * 10 + d;
    }
  }
  return value;
}
}  // namespace

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  return parse_int<std::uint64_t>(text, false);
}

std::expected<std::int64_t, std::string> parse_signed(std::string_view text) {
  return parse_int<std::int64_t>(text, true);
}

std::expected<bool, std::string> parse_flag(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::optional<std::string> for_each_pair(std::string_view query, PairVisitor visit, void* context) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string key = to_utf8_lossy(form_decode(piece.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? std::string() : to_utf8_lossy(form_decode(piece.substr(eq + 1)));
    if (auto error = visit(context, key, value)) return error;
  }
  return std::nullopt;
}

}  // namespace query_detail

Reply query_rejection(std::string_view message) {
  return text_reply(400, "Failed to deserialize query string: " + std::string(message));
}

}  // namespace ombrel::http
