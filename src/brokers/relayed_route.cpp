#include "brokers/relayed_route.hpp"

#include "brokers/contract/route_match.hpp"
#include "core/text/text.hpp"
#include "tovrin/gateways/gateways.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace ombrel::brokers {

namespace {

// The bytes the scan of a relayed target stops at.
constexpr std::array<bool, 256> kTargetMarks = [] {
  std::array<bool, 256> marks{};
  marks['/'] = marks['?'] = marks['#'] = true;
  return marks;
}();

bool row_accepts_query(const AccountContractRoute& row, std::string_view query) {
  const auto keys = row.query_keys();
  unsigned seen = 0;  // by the key's place in the row's list
  std::string key_scratch;
  std::string value_scratch;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    auto key = percent_decode_view(pair.substr(0, eq), PlusSign::literal, key_scratch);
    if (!key || key->empty()) return false;
    const auto known = std::find(keys.begin(), keys.end(), *key);
    if (known == keys.end()) return false;
    const unsigned bit = 1u << static_cast<unsigned>(known - keys.begin());
    if (seen & bit) return false;
    seen |= bit;
    auto value = percent_decode_view(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                                     PlusSign::literal, value_scratch);
    if (!value || core::contains_control(*value)) return false;
    if (!query_value_fits_key(*key, *value)) return false;
    if (amp == std::string_view::npos) return true;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::vector<std::string_view> split_path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  return percent_decode_with(text, PlusSign::literal);
}

bool is_safe_path_value(std::string_view text) {
  std::string scratch;
  auto decoded = percent_decode_view(text, PlusSign::literal, scratch);
  return decoded && is_safe_decoded_value(*decoded);
}

bool is_fleet_identifier(std::string_view text) { return tovrin::is_fleet_identifier_text(text); }

const AccountContractRoute* match_relayed_route(std::string_view method, std::string_view target) {
  if (target.empty() || target.front() != '/') return nullptr;
  // One pass: "#" anywhere refuses, the first "?" ends the path, and the
  // path is cut at every "/" on the way.
  PathPieces request;
  std::size_t question = target.size();
  std::size_t start = 1;
  for (std::size_t i = 1; i < target.size(); ++i) {
    while (i < target.size() && !kTargetMarks[static_cast<unsigned char>(target[i])]) ++i;
    if (i == target.size()) break;
    const auto b = static_cast<unsigned char>(target[i]);
    if (b == '#') return nullptr;
    if (question != target.size()) continue;
    if (!add_path_piece(request, target.substr(start, i - start))) return nullptr;
    start = i + 1;
    if (b == '?') question = i;
  }
  if (question == target.size() && !add_path_piece(request, target.substr(start))) return nullptr;
  const std::string_view query = question < target.size() ? target.substr(question + 1) : std::string_view();
  static const RowShapes shapes = [] {
    RowShapes out;
    for (const AccountContractRoute& row : account_contract_routes()) out.add(row.method, row.path);
    return out;
  }();
  const std::uint16_t key = shape_key(method_code(method), request.count);
  const auto rows = account_contract_routes();
  const auto candidates = shapes.with_key(key);
  for (std::size_t word = 0; word < candidates.size(); ++word) {
    for (std::uint64_t bits = candidates[word]; bits != 0; bits &= bits - 1) {
      const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      if (!shape_takes(shapes.shapes[i], request, &is_safe_path_value)) continue;
      if (query.empty() || row_accepts_query(rows[i], query)) return &rows[i];
    }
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
