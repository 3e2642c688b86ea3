#pragma once

// The owner side's view of a relayed request: which contract row it is
// (matched again on the relayed text rather than trusted), and how large its
// body may be. Its rules differ from the account side's matcher in places
// ("+" stays a plus sign, "#" refuses the request), so it has its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/contract/contract.hpp"

namespace ombrel::brokers {

// The first row, in contract order, that accepts the method and the path
// with its query; null when none does.
const AccountContractRoute* match_relayed_route(std::string_view method, std::string_view target);

// The pieces of a path without its query: cut at every "/", the first
// (empty) piece dropped, every other piece kept, empty ones included.
std::vector<std::string_view> split_path_segments(std::string_view path);

// "%" and two hex digits (either case) become that byte; everything else,
// "+" included, stays. Nothing on a bad escape or a result that is not valid
// UTF-8.
std::optional<std::string> percent_decode_strict(std::string_view text);

// A path value that may stand in for a parameter: it decodes strictly, and
// the result is not empty, not "." or "..", and holds no "%", "/", "\" or
// control character.
bool is_safe_path_value(std::string_view text);

// 1 to 64 characters: the first a to z or 0 to 9, the rest those or "_" or
// "-". Not trimmed.
bool is_fleet_identifier(std::string_view text);

inline constexpr std::size_t kDefaultRelayedBodyBudget = 1'048'576;
inline constexpr std::size_t kVoiceRelayedBodyBudget = 2'097'152;
inline constexpr std::size_t kMessageRelayedBodyBudget = 62'914'560;

// The largest decoded body a relayed request of this row may carry.
std::size_t request_body_budget(std::string_view method, std::string_view path_pattern);

// The longest Base64 text a body of `budget` bytes may arrive as: the padded
// length of a body of exactly the budget, 4 * ceil(budget / 3).
std::size_t base64_text_allowance(std::size_t budget);

}  // namespace ombrel::brokers
