#pragma once

// The account side's matcher: which contract route an incoming request is,
// from its method and its target as received (still percent-encoded). The
// owner side repeats the match on the relayed text with rules of its own
// (relayed_route.hpp); the two differ on purpose, so they are kept apart and
// share only the value rules of the query keys below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/contract/contract.hpp"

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

// The same as a view: `text` itself when nothing in it changes, else the
// decoded bytes held in `scratch`. Matching decodes many short pieces, most
// with nothing to decode, so this spares an allocation each.
std::optional<std::string_view> percent_decode_view(std::string_view text, PlusSign plus, std::string& scratch);

// More pieces than any contract path has: such a path matches no row.
inline constexpr std::size_t kMaxPathPieces = 16;

// The pieces of a path after its leading "/": cut at every "/", empty
// pieces kept. No pieces when the path does not begin with "/"; `overflow`
// when it has more than kMaxPathPieces.
struct PathPieces {
  std::array<std::string_view, kMaxPathPieces> items;  // the first `count` are set
  std::array<std::uint64_t, kMaxPathPieces> heads;     // piece_head of each
  std::size_t count = 0;
  bool overflow = false;
};
PathPieces cut_path_pieces(std::string_view path);

// Up to the first eight bytes of a piece as one number (zeros after a
// shorter piece), so most unequal pieces differ in one comparison.
std::uint64_t piece_head(std::string_view piece);

// Appends a piece to `pieces`; false when it already holds kMaxPathPieces.
bool add_path_piece(PathPieces& pieces, std::string_view piece);

// A row's method and path pattern, cut once, as the matchers compare
// requests against them: the scan over the rows then costs a comparison of
// two small numbers for every row whose method or length differs.
struct RowShape {
  std::uint16_t key = 0;  // shape_key of the row's method and piece count
  std::array<std::string_view, kMaxPathPieces> pieces{};  // views of the pattern
  std::array<std::uint64_t, kMaxPathPieces> heads{};      // piece_head of each
  std::uint32_t parameters = 0;                           // bit i: piece i is a parameter
};

// Every row's shape, and beside them their keys alone, so the scan reads
// one small array.
inline constexpr std::size_t kMaxRows = 128;

struct RowShapes {
  // The rows' keys, then zeros (no request's key is zero) up to kMaxRows.
  std::array<std::uint16_t, kMaxRows> keys{};
  std::vector<RowShape> shapes;
  void add(std::string_view method, std::string_view pattern);
  // The rows whose key is `key`: bit i of word i / 64 for row i. One pass
  // over every row, without a branch, so the scan costs about the same
  // whatever the request.
  std::array<std::uint64_t, 2> with_key(std::uint16_t key) const;
};

// 1 to 5 for the methods rows use (GET, POST, PATCH, PUT, DELETE), byte for
// byte; 0 for any other text.
std::uint8_t method_code(std::string_view method);
std::uint16_t shape_key(std::uint8_t method_code, std::size_t piece_count);
// `pattern` must outlive the shape.
RowShape shape_of(std::string_view method, std::string_view pattern);

// Whether a row of the same key takes the request's pieces: each literal
// piece equal byte for byte, then each parameter's piece accepted by
// `parameter_ok` (checked only once the literals agree).
bool shape_takes(const RowShape& shape, const PathPieces& request, bool (*parameter_ok)(std::string_view));

// An already decoded path value or query value that is safe to hand on: not
// empty, not "." or "..", no "%", "/", "\" or control character.
bool is_safe_decoded_value(std::string_view decoded);

// Whether the decoded `value` is acceptable for the query key `key`, by the
// key's own rule (limits, counters, identifiers, names, switches). A key
// without a rule accepts nothing; so does an empty value.
bool query_value_fits_key(std::string_view key, std::string_view value);

}  // namespace ombrel::brokers
