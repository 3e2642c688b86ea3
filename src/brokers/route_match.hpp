#pragma once

// The account side's matcher: which contract route an incoming request is,
// from its method and its target as received (still percent-encoded). The
// owner side repeats the match on the relayed text with rules of its own
// (relayed_route.hpp); the two differ on purpose, so they are kept apart and
// share only the value rules of the query keys below.

#include <optional>
#include <string>
#include <string_view>

#include "brokers/contract.hpp"

namespace ombrel::brokers {

// Percent-decoding of one path piece or query component: "%" and two hex
// digits (either case) become that byte, "+" becomes a blank, anything else
// is copied. A "%" without two hex digits after it, or a result that is not
// valid UTF-8, gives nothing.
std::optional<std::string> percent_decode_component(std::string_view text);

// A path piece that may stand in for a parameter: it decodes, and the result
// is not empty, not "." or "..", and holds no "%", "/", "\" or control
// character.
bool is_safe_path_segment(std::string_view text);

// The contract route of the request, or null. `target` is the path with its
// query, as received.
const Route* match_contract_route(std::string_view method, std::string_view target);

// ---------------------------------------------------------------------------
// Shared by both matchers.

// Whether to treat "+" as an encoded blank while percent-decoding.
enum class PlusSign { blank, literal };

// Percent-decoding with the given treatment of "+": nothing on a bad escape
// or a result that is not valid UTF-8.
std::optional<std::string> percent_decode_with(std::string_view text, PlusSign plus);

// An already decoded path value or query value that is safe to hand on: not
// empty, not "." or "..", no "%", "/", "\" or control character.
bool is_safe_decoded_value(std::string_view decoded);

// Whether the decoded `value` is acceptable for the query key `key`, by the
// key's own rule (limits, counters, identifiers, names, switches). A key
// without a rule accepts nothing; so does an empty value.
bool query_value_fits_key(std::string_view key, std::string_view value);

}  // namespace ombrel::brokers
