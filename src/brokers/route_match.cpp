#include "brokers/route_match.hpp"

#include "brokers/relayed_route.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace ombrel::brokers {

namespace {

// More pieces than any contract path has: such a path matches nothing.
constexpr std::size_t kMaxPieces = 16;

struct Pieces {
  std::array<std::string_view, kMaxPieces> items;
  std::size_t count = 0;
  bool overflow = false;
};

// Cuts at every "/", keeping empty pieces (the one before a leading "/"
// included).
Pieces split_keeping_empty(std::string_view path) {
  Pieces out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (out.count == kMaxPieces) {
      out.overflow = true;
      return out;
    }
    out.items[out.count++] = piece;
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// An unsigned decimal: an optional "+", then one or more ASCII digits, no
// overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool route_accepts_query(const Route& route, std::string_view query) {
  if (query.empty()) return true;
  std::array<std::string, kMaxContractQueryKeys> seen;
  std::size_t seen_count = 0;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    const std::string_view raw_key = piece.substr(0, eq);
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto key = percent_decode_component(raw_key);
    auto value = percent_decode_component(raw_value);
    if (!key || !value || key->empty()) return false;
    const auto& keys = route.query_keys;
    if (std::find(keys.begin(), keys.end(), *key) == keys.end()) return false;
    if (std::find(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen_count), *key) !=
        seen.begin() + static_cast<std::ptrdiff_t>(seen_count)) {
      return false;
    }
    if (!is_safe_decoded_value(*value) || !query_value_fits_key(*key, *value)) return false;
    // A route lists at most kMaxContractQueryKeys keys and each is seen once.
    seen[seen_count++] = std::move(*key);
    if (amp == std::string_view::npos) return true;
    query.remove_prefix(amp + 1);
  }
}

bool path_matches(std::string_view pattern, const Pieces& request) {
  const Pieces wanted = split_keeping_empty(pattern);
  if (wanted.count != request.count) return false;
  for (std::size_t i = 0; i < wanted.count; ++i) {
    const std::string_view want = wanted.items[i];
    if (!want.empty() && want.front() == ':') {
      if (!is_safe_path_segment(request.items[i])) return false;
    } else if (want != request.items[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> percent_decode_with(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = core::hex_digit_value(text[i + 1]);
      const int lo = core::hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus == PlusSign::blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> percent_decode_component(std::string_view text) {
  return percent_decode_with(text, PlusSign::blank);
}

bool is_safe_decoded_value(std::string_view decoded) {
  if (decoded.empty() || decoded == "." || decoded == "..") return false;
  if (decoded.find_first_of("%/\\") != std::string_view::npos) return false;
  return !core::contains_control(decoded);
}

bool is_safe_path_segment(std::string_view text) {
  auto decoded = percent_decode_component(text);
  return decoded && is_safe_decoded_value(*decoded);
}

bool query_value_fits_key(std::string_view key, std::string_view value) {
  if (value.empty()) return false;
  if (key == "board" || key == "profile" || key == "agent_id" || key == "session_id") {
    return is_safe_decoded_value(value);
  }
  if (key == "gateway_id" || key == "profile_name") return is_fleet_identifier(value);
  if (key == "after" || key == "since") return parse_decimal(value).has_value();
  if (key == "limit") {
    auto n = parse_decimal(value);
    return n && *n >= 1 && *n <= 1000;
  }
  if (key == "include_archived") return value == "true" || value == "false";
  return false;
}

const Route* match_contract_route(std::string_view method, std::string_view target) {
  const std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (path.empty()) path = "/";
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (core::contains_control(path)) return nullptr;
  const Pieces request = split_keeping_empty(path);
  if (request.overflow) return nullptr;
  if (path.find('%') != std::string_view::npos) {
    for (std::size_t i = 0; i < request.count; ++i) {
      if (!request.items[i].empty() && !is_safe_path_segment(request.items[i])) return nullptr;
    }
  }
  for (const Route& route : account_contract().routes) {
    if (route.method != method || !path_matches(route.path, request)) continue;
    if (route_accepts_query(route, query)) return &route;
  }
  return nullptr;
}

}  // namespace ombrel::brokers
