#include "brokers/relayed_route.hpp"

#include "brokers/route_match.hpp"
#include "core/text.hpp"
#include "tovrin/gateways.hpp"

#include <algorithm>
#include <array>

namespace ombrel::brokers {

namespace {

// More pieces than any contract path has: such a path matches nothing.
constexpr std::size_t kMaxSegments = 16;

struct Segments {
  std::array<std::string_view, kMaxSegments> items;
  std::size_t count = 0;
  bool overflow = false;
};

// Calls `take` with each piece of `path` (after its leading "/") in order,
// until it returns false.
template <class Take>
void for_each_segment(std::string_view path, Take take) {
  if (path.empty() || path.front() != '/') return;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (!take(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start))) return;
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

// The pieces without an allocation, for the per-request match.
Segments segments_of(std::string_view path) {
  Segments out;
  for_each_segment(path, [&](std::string_view piece) {
    if (out.count == kMaxSegments) {
      out.overflow = true;
      return false;
    }
    out.items[out.count++] = piece;
    return true;
  });
  return out;
}

bool segments_match(std::string_view pattern, const Segments& request) {
  const Segments wanted = segments_of(pattern);
  if (wanted.count != request.count) return false;
  for (std::size_t i = 0; i < wanted.count; ++i) {
    const std::string_view want = wanted.items[i];
    if (!want.empty() && want.front() == ':') {
      if (!is_safe_path_value(request.items[i])) return false;
    } else if (want != request.items[i]) {
      return false;
    }
  }
  return true;
}

bool row_accepts_query(const AccountContractRoute& row, std::string_view query) {
  const auto keys = row.query_keys();
  std::array<std::string, kMaxContractQueryKeys> seen;
  std::size_t seen_count = 0;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    auto key = percent_decode_strict(pair.substr(0, eq));
    if (!key || key->empty()) return false;
    if (std::find(keys.begin(), keys.end(), *key) == keys.end()) return false;
    const auto seen_end = seen.begin() + static_cast<std::ptrdiff_t>(seen_count);
    if (std::find(seen.begin(), seen_end, *key) != seen_end) return false;
    auto value = percent_decode_strict(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value || core::contains_control(*value)) return false;
    if (!query_value_fits_key(*key, *value)) return false;
    seen[seen_count++] = std::move(*key);
    if (amp == std::string_view::npos) return true;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::vector<std::string_view> split_path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  for_each_segment(path, [&](std::string_view piece) {
    out.push_back(piece);
    return true;
  });
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  return percent_decode_with(text, PlusSign::literal);
}

bool is_safe_path_value(std::string_view text) {
  auto decoded = percent_decode_strict(text);
  return decoded && is_safe_decoded_value(*decoded);
}

bool is_fleet_identifier(std::string_view text) { return tovrin::is_fleet_identifier_text(text); }

const AccountContractRoute* match_relayed_route(std::string_view method, std::string_view target) {
  if (target.empty() || target.front() != '/' || target.find('#') != std::string_view::npos) return nullptr;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const Segments request = segments_of(path);
  if (request.overflow) return nullptr;
  for (const AccountContractRoute& row : account_contract_routes()) {
    if (row.method != method || !segments_match(row.path, request)) continue;
    if (query.empty() || row_accepts_query(row, query)) return &row;
  }
  return nullptr;
}

std::size_t request_body_budget(std::string_view method, std::string_view path_pattern) {
  if (method == "POST" &&
      (path_pattern == "/api/messages" || path_pattern == "/api/messages/steer" || path_pattern == "/api/messages/stream")) {
    return kMessageRelayedBodyBudget;
  }
  if (path_pattern.starts_with("/api/collection/voice/")) return kVoiceRelayedBodyBudget;
  return kDefaultRelayedBodyBudget;
}

std::size_t base64_text_allowance(std::size_t budget) { return 4 * ((budget + 2) / 3); }

}  // namespace ombrel::brokers
