// Both matchers of relayed requests against the account contract: the
// account side's (match_contract_route, on the request as received) and the
// owner side's (match_relayed_route, on the relayed text), with their
// percent-decoders. The first line of the input is the method, the rest the
// target. Beyond "no crash" it checks each matcher against a plain reading
// of its rules, row by row in contract order: a row is found only when its
// method is the request's, its literal pieces are the request's byte for
// byte and every parameter piece is a safe value; without a query it is the
// first such row; and every query key of a found row is one of the row's
// keys. A decoded text is UTF-8 and encodes back, every byte escaped, to a
// text that decodes the same.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/contract/contract.hpp"
#include "brokers/relayed_route.hpp"
#include "brokers/contract/route_match.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace ombrel;
using brokers::PlusSign;

constexpr std::size_t kMaxPieces = 16;

std::vector<std::string_view> pieces_of(std::string_view path) { return brokers::split_path_segments(path); }

// Whether a row's method and pattern take the request's method and path.
bool row_takes(std::string_view row_method, std::string_view pattern, std::string_view method,
               const std::vector<std::string_view>& request, bool (*parameter_ok)(std::string_view)) {
  if (row_method != method) return false;
  const auto row = pieces_of(pattern);
  if (row.size() != request.size()) return false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i].starts_with(':') ? !parameter_ok(request[i]) : row[i] != request[i]) return false;
  }
  return true;
}

// The query's keys, decoded; nothing when one does not decode.
std::optional<std::vector<std::string>> query_keys(std::string_view query, PlusSign plus) {
  std::vector<std::string> keys;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    auto key = brokers::percent_decode_with(pair.substr(0, pair.find('=')), plus);
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return keys;
}

template <class Keys>
void check_query_keys(std::string_view query, PlusSign plus, const Keys& allowed) {
  const auto keys = query_keys(query, plus);
  FUZZ_CHECK(keys.has_value());
  for (const auto& key : *keys) {
    if (key.empty()) continue;
    FUZZ_CHECK(std::find(allowed.begin(), allowed.end(), key) != allowed.end());
  }
}

void check_decoder(std::string_view text, PlusSign plus) {
  const auto decoded = brokers::percent_decode_with(text, plus);
  if (!decoded) return;
  FUZZ_CHECK(core::is_valid_utf8(*decoded));
  if (text.find('%') == std::string_view::npos && (plus == PlusSign::literal || text.find('+') == std::string_view::npos)) {
    FUZZ_CHECK(*decoded == text);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : *decoded) {
    encoded += '%';
    encoded += kHex[c >> 4];
    encoded += kHex[c & 0xf];
  }
  FUZZ_CHECK(brokers::percent_decode_with(encoded, plus) == decoded);
}

void check_owner_side(std::string_view method, std::string_view target) {
  const auto* found = brokers::match_relayed_route(method, target);
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const auto request = pieces_of(path);
  if (target.find('#') != std::string_view::npos || request.empty() || request.size() > kMaxPieces) {
    FUZZ_CHECK(found == nullptr);
    return;
  }
  if (found) {
    FUZZ_CHECK(row_takes(found->method, found->path, method, request, &brokers::is_safe_path_value));
    if (!query.empty()) check_query_keys(query, PlusSign::literal, found->query_keys());
  }
  if (!query.empty()) return;
  const brokers::AccountContractRoute* first = nullptr;
  for (const auto& row : brokers::account_contract_routes()) {
    if (row_takes(row.method, row.path, method, request, &brokers::is_safe_path_value)) {
      first = &row;
      break;
    }
  }
  FUZZ_CHECK(found == first);
}

bool has_control(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(path[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

void check_account_side(std::string_view method, std::string_view target) {
  const auto* found = brokers::match_contract_route(method, target);
  const std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (path.empty()) path = "/";
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const auto request = pieces_of(path);
  bool refused = request.empty() || request.size() > kMaxPieces || has_control(path);
  if (!refused && path.find('%') != std::string_view::npos) {
    for (auto piece : request) refused = refused || (!piece.empty() && !brokers::is_safe_path_segment(piece));
  }
  if (refused) {
    FUZZ_CHECK(found == nullptr);
    return;
  }
  if (found) {
    FUZZ_CHECK(row_takes(found->method, found->path, method, request, &brokers::is_safe_path_segment));
    if (!query.empty()) check_query_keys(query, PlusSign::blank, found->query_keys);
  }
  if (!query.empty()) return;
  const brokers::Route* first = nullptr;
  for (const auto& route : brokers::account_contract().routes) {
    if (row_takes(route.method, route.path, method, request, &brokers::is_safe_path_segment)) {
      first = &route;
      break;
    }
  }
  FUZZ_CHECK(found == first);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const auto [method, target] = fuzz::split_first_line(fuzz::as_text(data, size));
  check_owner_side(method, target);
  check_account_side(method, target);
  check_decoder(target, PlusSign::literal);
  check_decoder(target, PlusSign::blank);
  if (const auto* row = brokers::match_relayed_route(method, target)) {
    const std::size_t budget = brokers::request_body_budget(row->method, row->path);
    FUZZ_CHECK(budget >= brokers::kDefaultRelayedBodyBudget);
    FUZZ_CHECK(brokers::base64_text_allowance(budget) == 4 * ((budget + 2) / 3));
  }
  return 0;
}
